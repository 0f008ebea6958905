// The page's half of the commands against the golden list in
// apps/desktop/commands/tests/golden/commands.txt: which calls the page leaves untimed, and for
// every typed command function its module, name, parameters, reply type and the exact message
// it posts. The C++ tests hold the other columns (dispatch, secret replies) to the same file.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { basename, dirname, join } from "node:path";
import { before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import type * as TS from "typescript";
import { UNTIMED_COMMANDS } from "../src/native/bridge";
import * as api from "../src/native/commands/api";
import * as bundles from "../src/native/commands/bundles";
import * as cloud from "../src/native/commands/cloud";
import * as db from "../src/native/commands/db";
import * as environments from "../src/native/commands/environments";
import * as flows from "../src/native/commands/flows";
import * as layout from "../src/native/commands/layout";
import * as shell from "../src/native/commands/shell";
import * as ssh from "../src/native/commands/ssh";
import * as system from "../src/native/commands/system";
import * as variables from "../src/native/commands/variables";
import * as workspace from "../src/native/commands/workspace";

const modules: Record<string, Record<string, unknown>> = {
  api,
  bundles,
  cloud,
  db,
  environments,
  flows,
  layout,
  shell,
  ssh,
  system,
  variables,
  workspace,
};

const root = (() => {
  const marker = join("apps", "desktop", "commands", "tests", "golden", "commands.txt");
  for (const start of [dirname(fileURLToPath(import.meta.url)), process.cwd()]) {
    let dir = start;
    while (!existsSync(join(dir, marker)) && dirname(dir) !== dir) dir = dirname(dir);
    if (existsSync(join(dir, marker))) return dir;
  }
  throw new Error("the golden command list was not found");
})();

interface GoldenRow {
  name: string;
  timed: string;
  wrappers: string;
}

function golden(): GoldenRow[] {
  const text = readFileSync(join(root, "apps", "desktop", "commands", "tests", "golden", "commands.txt"), "utf8");
  return text
    .split("\n")
    .filter((line) => line !== "" && !line.startsWith("#"))
    .map((line) => {
      const [name, , timed, , wrappers] = line.split("\t");
      return { name: name!, timed: timed!, wrappers: wrappers ?? "" };
    });
}

const squeeze = (text: string) =>
  text
    .replace(/\s+/g, " ")
    .replace(/,\s*([}\])])/g, " $1")
    .replace(/([([])\s+/g, "$1")
    .replace(/\s+([)\]])/g, "$1");

interface Wrapper {
  module: string;
  name: string;
  params: string;
  reply: string;
  command: string;
  arity: number;
}

/** Every exported arrow function under ui/src/native/commands that calls invoke with a literal name. */
function wrappers(): Wrapper[] {
  const ts = createRequire(join(root, "ui", "package.json"))("typescript") as typeof TS;
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (name.endsWith(".ts")) files.push(path);
    }
  };
  walk(join(root, "ui", "src", "native", "commands"));
  const out: Wrapper[] = [];
  for (const file of files) {
    const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
    const module = basename(file, ".ts");
    for (const statement of source.statements) {
      if (!ts.isVariableStatement(statement)) continue;
      if (!statement.modifiers?.some((m) => m.kind === ts.SyntaxKind.ExportKeyword)) continue;
      for (const decl of statement.declarationList.declarations) {
        const fn = decl.initializer;
        if (!fn || !ts.isArrowFunction(fn) || !ts.isIdentifier(decl.name)) continue;
        let call: TS.CallExpression | null = null;
        const find = (node: TS.Node) => {
          if (call) return;
          if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && node.expression.text === "invoke") {
            call = node;
            return;
          }
          ts.forEachChild(node, find);
        };
        find(fn.body);
        if (!call) continue;
        const found = call as TS.CallExpression;
        const first = found.arguments[0];
        assert.ok(first && ts.isStringLiteral(first), `${module}.${decl.name.text} names its command literally`);
        out.push({
          module,
          name: decl.name.text,
          params: squeeze(fn.parameters.map((p) => p.getText(source)).join(", ")),
          reply: squeeze(found.typeArguments?.[0]?.getText(source) ?? "unknown"),
          command: first.text,
          arity: fn.parameters.length,
        });
      }
    }
  }
  return out;
}

const posted: { id: number; cmd: string; args: Record<string, unknown> }[] = [];

before(() => {
  (globalThis as unknown as { window: unknown }).window = {
    webkit: { messageHandlers: { ostrel: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } },
  };
});

/** An argument that names itself wherever it lands in the message: `<p1>`, `<p1.cols>`. */
function marker(label: string): unknown {
  return new Proxy(
    {},
    {
      get: (_target, key) => (key === "toJSON" ? () => `<${label}>` : typeof key === "string" ? `<${label}.${key}>` : undefined),
    },
  );
}

/** The message the function posts when each parameter is given a marker. */
function message(w: Wrapper): string {
  const fn = modules[w.module]?.[w.name];
  assert.equal(typeof fn, "function", `${w.module}.${w.name} is exported`);
  const before = posted.length;
  const args = Array.from({ length: w.arity }, (_, i) => marker(`p${i}`));
  void (fn as (...a: unknown[]) => Promise<unknown>)(...args).catch(() => undefined);
  assert.equal(posted.length, before + 1, `${w.module}.${w.name} posts one call`);
  const m = posted[before]!;
  assert.equal(m.cmd, w.command);
  return JSON.stringify(m.args);
}

describe("command golden list", () => {
  it("leaves untimed exactly the calls listed as untimed", () => {
    const rows = golden();
    const names = new Set(rows.map((r) => r.name));
    assert.deepEqual(
      [...UNTIMED_COMMANDS].filter((n) => !names.has(n)),
      [],
      "every untimed call is in the golden list",
    );
    const expected = rows.map((r) => `${r.name} ${r.timed}`);
    const actual = rows.map((r) => `${r.name} ${UNTIMED_COMMANDS.has(r.name) ? "untimed" : "timed"}`);
    assert.deepEqual(actual, expected);
  });

  it("has the typed command functions of the golden list, each posting the same message", () => {
    const rows = golden();
    const byCommand = new Map<string, string[]>();
    for (const w of wrappers()) {
      const line = `${w.module}.${w.name}(${w.params}) -> ${w.reply} ${message(w)}`;
      byCommand.set(w.command, [...(byCommand.get(w.command) ?? []), line]);
    }
    const names = new Set(rows.map((r) => r.name));
    assert.deepEqual(
      [...byCommand.keys()].filter((n) => !names.has(n)),
      [],
      "every command a function calls is in the golden list",
    );
    const expected = rows.map((r) => `${r.name}\t${r.wrappers}`);
    const actual = rows.map((r) => `${r.name}\t${(byCommand.get(r.name) ?? ["-"]).sort().join(" | ")}`);
    assert.deepEqual(actual, expected);
  });
});
