// The page's modules import one another without a circle. In a circle one module is evaluated
// before a module it imports, and reads its values before they are set; a circle of type
// imports ties modules that should stand in layers, and becomes one of values with the first
// value import. Every import counts: static, type-only, re-exports and import().
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative, resolve } from "node:path";
import { describe, it } from "node:test";
import type * as TS from "typescript";

const ui = process.env.OSTREL_UI_ROOT ?? process.cwd();
const ts = createRequire(join(ui, "package.json"))("typescript") as typeof TS;

/** The modules each module imports by a relative path, resolved as the bundler does. */
function importGraph(sources: ReadonlyMap<string, string>): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [path, text] of sources) {
    const deps = ts.preProcessFile(text, true, true).importedFiles.flatMap(({ fileName }) => {
      if (!fileName.startsWith(".")) return [];
      const base = resolve(dirname(path), fileName);
      const found = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"].map((ext) => base + ext).find((p) => sources.has(p));
      return found ? [found] : [];
    });
    graph.set(path, [...new Set(deps)]);
  }
  return graph;
}

/** One circle of each group of modules that reach one another, as the path around it. */
function circles(graph: ReadonlyMap<string, readonly string[]>): string[][] {
  // Tarjan's strongly connected components.
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const groups: string[][] = [];
  const visit = (v: string) => {
    index.set(v, index.size);
    low.set(v, index.get(v)!);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) !== index.get(v)) return;
    const group: string[] = [];
    let w: string;
    do {
      w = stack.pop()!;
      onStack.delete(w);
      group.push(w);
    } while (w !== v);
    if (group.length > 1 || (graph.get(v) ?? []).includes(v)) groups.push(group);
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  // Within a group every module reaches every other: the shortest way back to the first one.
  return groups.map((group) => {
    const members = new Set(group);
    const start = group[0]!;
    const from = new Map<string, string>();
    const queue = [start];
    while (queue.length > 0) {
      const v = queue.shift()!;
      for (const w of graph.get(v) ?? []) {
        if (!members.has(w)) continue;
        if (w === start) {
          const path = [v];
          while (path[0] !== start) path.unshift(from.get(path[0]!)!);
          return [...path, start];
        }
        if (!from.has(w)) {
          from.set(w, v);
          queue.push(w);
        }
      }
    }
    return group;
  });
}

function pageSources(src: string): Map<string, string> {
  const sources = new Map<string, string>();
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.tsx?$/.test(name))
        sources.set(path, readFileSync(path, "utf8"));
    }
  };
  walk(src);
  return sources;
}

describe("import circles", () => {
  it("are found through every kind of import", () => {
    const root = resolve("/page");
    const cases: { name: string; files: Record<string, string>; want: string[] }[] = [
      {
        name: "a type import and a dynamic one",
        files: { "a.ts": 'import type { B } from "./b";', "b.tsx": 'export const load = () => import("./a");' },
        want: ["a.ts", "b.tsx", "a.ts"],
      },
      {
        name: "a re-export and a side-effect import, through a folder's index",
        files: { "a.ts": 'export { c } from "./c";', "c/index.ts": 'import "../a";\nexport const c = 1;' },
        want: ["a.ts", "c/index.ts", "a.ts"],
      },
      {
        name: "the shortest way round a larger group",
        files: { "a.ts": 'import "./b";\nimport "./c";', "b.ts": 'import "./c";', "c.ts": 'import { a } from "./a";' },
        want: ["a.ts", "c.ts", "a.ts"],
      },
      {
        name: "commented out, in a text or a package: no circle",
        files: { "a.ts": '// import "./b";\nconst s = \'import "./b"\';\nimport "preact";', "b.ts": 'import "./a";' },
        want: [],
      },
    ];
    for (const c of cases) {
      const sources = new Map(Object.entries(c.files).map(([name, text]) => [join(root, name), text]));
      const found = circles(importGraph(sources)).map((circle) => circle.map((p) => relative(root, p)));
      // A circle may be told from any of its modules: start at the first of the expected one.
      const turned = found.map((circle) => {
        const at = circle.indexOf(c.want[0] ?? "");
        return at <= 0 ? circle : [...circle.slice(at, -1), ...circle.slice(0, at), circle[at]!];
      });
      assert.deepEqual(turned, c.want.length > 0 ? [c.want] : [], c.name);
    }
  });

  it("are none among the page's modules", () => {
    const src = join(ui, "src");
    assert.ok(existsSync(join(src, "main.tsx")), `the page's sources were not found under ${src}`);
    const found = circles(importGraph(pageSources(src))).map((circle) => circle.map((p) => relative(src, p)).join(" -> "));
    assert.deepEqual(found, []);
  });
});
