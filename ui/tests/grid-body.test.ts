// The results grid's drawn rows against a small stand-in for the document: whatever window came
// before, each drawn cell shows its own value at its own column's width, after a gap as wide as
// the columns left of the first drawn one.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import type { Cell } from "../src/native/commands/db";
import { GridBody } from "../src/areas/db/grid-body";
import { columnLayout, type GridWindow } from "../src/areas/db/grid-window";

class FakeNode {
  children: FakeNode[] = [];
  parent: FakeNode | null = null;
  className = "";
  style: Record<string, string> = {};
  private attrs = new Map<string, string>();
  private text = "";
  constructor(readonly fragment = false) {}
  setAttribute(name: string, value: string) {
    this.attrs.set(name, value);
  }
  getAttribute(name: string) {
    return this.attrs.get(name) ?? null;
  }
  get classList() {
    return {
      toggle: (name: string, on: boolean) => {
        const names = new Set(this.className.split(" ").filter(Boolean));
        if (on) names.add(name);
        else names.delete(name);
        this.className = [...names].join(" ");
      },
    };
  }
  get textContent(): string {
    return this.text + this.children.map((c) => c.textContent).join("");
  }
  set textContent(value: string) {
    for (const c of [...this.children]) c.remove();
    this.text = value;
  }
  replaceChildren(...nodes: FakeNode[]) {
    this.textContent = "";
    this.append(...nodes);
  }
  remove() {
    if (!this.parent) return;
    this.parent.children.splice(this.parent.children.indexOf(this), 1);
    this.parent = null;
  }
  insertBefore(node: FakeNode, ref: FakeNode | null) {
    const nodes = node.fragment ? [...node.children] : [node];
    for (const n of nodes) n.remove();
    const at = ref ? this.children.indexOf(ref) : this.children.length;
    assert.ok(at >= 0, "the reference node is a child");
    this.children.splice(at, 0, ...nodes);
    for (const n of nodes) n.parent = this;
    return node;
  }
  appendChild(node: FakeNode) {
    return this.insertBefore(node, null);
  }
  append(...nodes: FakeNode[]) {
    for (const n of nodes) this.appendChild(n);
  }
}

before(() => {
  const g = globalThis as unknown as Record<string, unknown>;
  g.document = { createElement: () => new FakeNode(), createDocumentFragment: () => new FakeNode(true) };
});

describe("the results grid's drawn rows", () => {
  const NUM = 56;
  const columns = Array.from({ length: 8 }, (_, c) => ({ name: `c${c}`, dataType: "text" }));
  // Values of different lengths, so that the columns differ in width; a NULL and an empty text among them.
  const rows: Cell[][] = Array.from({ length: 40 }, (_, r) =>
    columns.map((_, c) => (r === 3 && c === 2 ? null : r === 5 && c === 4 ? "" : `${r}/${c} ${"x".repeat(c * 4)}`)),
  );
  const layout = columnLayout(columns, rows, NUM);

  it("draws every cell of its column, in column order, after the gap, with its row's value, as the window moves about", () => {
    const body = new FakeNode();
    const grid = new GridBody(body as unknown as HTMLElement, 26);
    // Across both ways, down and back, a jump past everything drawn, and rows and columns at once.
    const windows: GridWindow[] = [
      { rowStart: 0, rowEnd: 8, colStart: 0, colEnd: 3 },
      { rowStart: 0, rowEnd: 8, colStart: 1, colEnd: 5 },
      { rowStart: 0, rowEnd: 8, colStart: 3, colEnd: 6 },
      { rowStart: 8, rowEnd: 16, colStart: 3, colEnd: 6 },
      { rowStart: 0, rowEnd: 16, colStart: 2, colEnd: 4 },
      { rowStart: 24, rowEnd: 32, colStart: 6, colEnd: 8 },
      { rowStart: 0, rowEnd: 8, colStart: 0, colEnd: 2 },
    ];
    for (const w of windows) {
      grid.draw({ rows, layout, window: w, selected: null, cellColumn: null });
      const label = JSON.stringify(w);
      assert.deepEqual(
        body.children.map((row) => Number(row.getAttribute("aria-rowindex")) - 2),
        Array.from({ length: w.rowEnd - w.rowStart }, (_, i) => w.rowStart + i),
        `rows of ${label}`,
      );
      for (const row of body.children) {
        const r = Number(row.getAttribute("aria-rowindex")) - 2;
        assert.equal(row.style.transform, `translateY(${r * 26}px)`, `row ${r} of ${label}`);
        const [num, gap, ...cells] = row.children;
        assert.equal(num!.textContent, String(r + 1));
        assert.equal(gap!.style.width, `${layout.lefts[w.colStart]!}px`, `gap of row ${r} of ${label}`);
        assert.deepEqual(
          cells.map((cell) => Number(cell.getAttribute("aria-colindex")) - 2),
          Array.from({ length: w.colEnd - w.colStart }, (_, i) => w.colStart + i),
          `columns of row ${r} of ${label}`,
        );
        for (const cell of cells) {
          const c = Number(cell.getAttribute("aria-colindex")) - 2;
          const where = `cell ${r}/${c} of ${label}`;
          assert.equal(cell.style.width, `${layout.widths[c]!}px`, where);
          const value = rows[r]![c]!;
          assert.equal(cell.textContent, value === null ? "NULL" : value, where);
        }
      }
    }
  });
});
