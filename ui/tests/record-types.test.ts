// The page's record types (every exported interface and type of the native command and record
// modules),
// compared with a golden file so that a change of how they are written leaves them as they
// are. To write the file again on purpose, run the tests with OSTREL_WRITE_GOLDENS=1 and
// review the diff of tests/golden/record-types.txt.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";

// The page's folder: the first folder above the compiled test, or above the folder the tests
// run in, that holds the command modules.
const marker = join("src", "native", "commands", "types.ts");
const uiAbove = (start: string) => {
  let dir = start;
  while (!existsSync(join(dir, marker)) && dirname(dir) !== dir) dir = dirname(dir);
  return existsSync(join(dir, marker)) ? dir : null;
};

// The exported interface and type declarations of one module, in file order: from the
// `export` line to the line that closes it (a "}" at the start of a line, or the ";" that
// ends a one-statement type).
function declarations(text: string): string[] {
  const lines = text.split("\n");
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    if (!/^export (interface|type) \w/.test(line)) continue;  // not a re-export list
    const block = [line];
    const isBlock = line.trimEnd().endsWith("{");
    let j = i;
    while (isBlock ? !lines[j]!.startsWith("}") : !lines[j]!.trimEnd().endsWith(";")) {
      j++;
      if (j >= lines.length) break;
      block.push(lines[j]!);
    }
    out.push(block.join("\n"));
    i = j;
  }
  return out;
}

describe("record types", () => {
  it("are written as the golden file says", () => {
    const root = uiAbove(dirname(fileURLToPath(import.meta.url))) ?? uiAbove(process.env.OSTREL_UI_ROOT ?? process.cwd());
    assert.ok(root, "the page's sources were not found");
    // Where a type is declared does not matter, only how: sections go by the type's name.
    const found: [string, string][] = [];
    for (const folder of ["commands", "records"]) {
      const dir = join(root, "src", "native", folder);
      if (!existsSync(dir)) continue;
      for (const name of readdirSync(dir).filter((n) => n.endsWith(".ts")).sort()) {
        for (const d of declarations(readFileSync(join(dir, name), "utf8"))) {
          found.push([/^export (?:interface|type) (\w+)/.exec(d)![1]!, d]);
        }
      }
    }
    // Two modules may give one name two shapes (ExportResult): those go by their text.
    const order = (x: string, y: string) => (x < y ? -1 : x > y ? 1 : 0);
    found.sort((a, b) => order(a[0], b[0]) || order(a[1], b[1]));
    let text = "";
    for (const [name, d] of found) text += `## ${name}\n${d}\n`;
    const golden = join(root, "tests", "golden", "record-types.txt");
    if (process.env.OSTREL_WRITE_GOLDENS === "1") {
      writeFileSync(golden, text);
      return;
    }
    assert.ok(existsSync(golden), `missing ${golden} (write it with OSTREL_WRITE_GOLDENS=1)`);
    const want = readFileSync(golden, "utf8").split("\n");
    const got = text.split("\n");
    let i = 0;
    while (i < want.length && i < got.length && want[i] === got[i]) i++;
    if (i === want.length && i === got.length) return;
    let section = "(none)";
    for (let j = 0; j <= i && j < want.length; j++) if (want[j]!.startsWith("## ")) section = want[j]!.slice(3);
    assert.fail(
      `record-types.txt differs at line ${i + 1}, in ${section}\n  golden: ${want[i] ?? "<end>"}\n  actual: ${got[i] ?? "<end>"}` +
        "\n(rewrite on purpose with OSTREL_WRITE_GOLDENS=1)",
    );
  });
});
