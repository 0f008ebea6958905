// The page's native layer imports round no circle: the generated records declare what they
// name, the generated command functions import their types from the files that declare them,
// and the modules that re-export both import neither back. Type-only imports count too.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative, resolve } from "node:path";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import type * as TS from "typescript";

const ui = (() => {
  for (const start of [dirname(fileURLToPath(import.meta.url)), process.cwd()]) {
    let dir = start;
    while (!existsSync(join(dir, "src", "native", "index.ts")) && dirname(dir) !== dir) dir = dirname(dir);
    if (existsSync(join(dir, "src", "native", "index.ts"))) return dir;
  }
  throw new Error("the page's folder was not found");
})();

/** Each .ts file under `dir` with the files of this folder it imports or re-exports from. */
function importGraph(dir: string): Map<string, string[]> {
  const ts = createRequire(join(ui, "package.json"))("typescript") as typeof TS;
  const files: string[] = [];
  const walk = (d: string) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (name.endsWith(".ts")) files.push(path);
    }
  };
  walk(dir);
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, false);
    const targets: string[] = [];
    for (const statement of source.statements) {
      const specifier =
        ts.isImportDeclaration(statement) || ts.isExportDeclaration(statement) ? statement.moduleSpecifier : undefined;
      if (!specifier || !ts.isStringLiteral(specifier) || !specifier.text.startsWith(".")) continue;
      const base = resolve(dirname(file), specifier.text);
      const target = [`${base}.ts`, join(base, "index.ts"), base].find((p) => existsSync(p) && statSync(p).isFile());
      if (target && target.startsWith(dir)) targets.push(target);
    }
    graph.set(file, targets);
  }
  return graph;
}

/** The first circle found, as the files round it, or null. */
function circle(graph: Map<string, string[]>): string[] | null {
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (file: string): string[] | null => {
    state.set(file, "open");
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === "open") return [...path.slice(path.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    path.pop();
    state.set(file, "done");
    return null;
  };
  for (const file of [...graph.keys()].sort()) {
    if (state.has(file)) continue;
    const found = visit(file);
    if (found) return found;
  }
  return null;
}

describe("the native layer's imports", () => {
  it("finds a circle where there is one", () => {
    const graph = new Map([
      ["a", ["b"]],
      ["b", ["c"]],
      ["c", ["a"]],
      ["d", ["a"]],
    ]);
    assert.deepEqual(circle(graph), ["a", "b", "c", "a"]);
    assert.equal(circle(new Map([["a", ["b"]], ["b", []]])), null);
  });

  it("go round no circle", () => {
    const native = join(ui, "src", "native");
    const found = circle(importGraph(native));
    assert.equal(found && found.map((f) => relative(native, f)).join(" -> "), null);
  });
});
