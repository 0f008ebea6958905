import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { cellOf, columnLayout, gridWindow, reveal, revealColumn, revealRow, rowForKey, sameWindow, type GridMetrics } from "../src/areas/db/grid-window";

const m: GridMetrics = { rowHeight: 26, numberWidth: 56, rowOverscan: 4, rowChunk: 8, columnOverscan: 1 };

describe("the results grid's geometry", () => {
  it("sizes columns from the header and the first 200 rows, within 72 and 360 px, and places them end to end", () => {
    const columns = [
      { name: "id", dataType: "int4" },
      { name: "a_rather_long_column_name", dataType: "text" },
      { name: "n", dataType: "character varying(255) with a long type" },
      { name: "body", dataType: "text" },
    ];
    const rows = Array.from({ length: 300 }, (_, r) => ["1", "x", null, r === 250 ? "y".repeat(400) : "y".repeat(10 + (r % 3))]);
    const layout = columnLayout(columns, rows, 56);
    // 2 chars → the 72 px floor; 25 chars → 207.5; the type counts up to 16 chars (140); the
    // 400-char value sits past row 200, so 12 chars → 110.
    assert.deepEqual(layout.widths, [72, 25 * 7.5 + 20, 16 * 7.5 + 20, 12 * 7.5 + 20]);
    assert.deepEqual(layout.lefts, [0, 72, 72 + 207.5, 72 + 207.5 + 140]);
    assert.equal(layout.total, 56 + 72 + 207.5 + 140 + 110);
    // A long value in the first rows is held at 360; NULL counts as its label.
    assert.deepEqual(columnLayout([{ name: "v", dataType: "t" }], [["z".repeat(1000)]], 0).widths, [360]);
    assert.deepEqual(columnLayout([{ name: "v", dataType: "t" }], [[null]], 0).widths, [72]);
    assert.deepEqual(columnLayout([], [], 56), { widths: [], lefts: [], total: 56 });
  });

  it("draws the rows in view in whole chunks and the columns meeting the view, the row numbers scrolling with them", () => {
    const layout = columnLayout(
      Array.from({ length: 6 }, (_, i) => ({ name: `c${i}`, dataType: "t" })),
      [Array.from({ length: 6 }, () => "x".repeat(8))],
      56,
    ); // six columns of 80 px after the 56 px of numbers
    const cases: [string, { top: number; left: number; width: number; height: number }, number, ReturnType<typeof gridWindow>][] = [
      ["at the start", { top: 0, left: 0, width: 200, height: 260 }, 1000, { rowStart: 0, rowEnd: 16, colStart: 0, colEnd: 4 }],
      // Scrolled by less than the numbers' width: the same columns.
      ["scrolled 50 px right", { top: 25, left: 50, width: 200, height: 260 }, 1000, { rowStart: 0, rowEnd: 16, colStart: 0, colEnd: 4 }],
      ["scrolled to column 3", { top: 26 * 500, left: 56 + 240, width: 100, height: 260 }, 1000, { rowStart: 496, rowEnd: 520, colStart: 2, colEnd: 6 }],
      ["at the end", { top: 26 * 995, left: 5000, width: 200, height: 260 }, 1000, { rowStart: 984, rowEnd: 1000, colStart: 4, colEnd: 6 }],
      ["no rows", { top: 0, left: 0, width: 200, height: 260 }, 0, { rowStart: 0, rowEnd: 0, colStart: 0, colEnd: 4 }],
    ];
    for (const [name, view, count, expected] of cases) assert.deepEqual(gridWindow(view, count, layout, m), expected, name);
  });

  it("redraws only when a scroll changes the rows or the columns drawn", () => {
    const layout = columnLayout(
      Array.from({ length: 50 }, (_, i) => ({ name: `c${i}`, dataType: "t" })),
      [Array.from({ length: 50 }, () => "x".repeat(8))],
      56,
    );
    const at = (top: number, left: number) => gridWindow({ top, left, width: 400, height: 260 }, 1000, layout, m);
    assert.ok(sameWindow(at(0, 0), at(25, 10)), "a few pixels down and right");
    assert.ok(!sameWindow(at(0, 0), at(26 * 5, 0)), "five rows down reaches the next chunk");
    assert.ok(!sameWindow(at(0, 0), at(0, 56 + 80)), "one column across");
    // Scrolling down three rows a frame redraws at most every other frame.
    let redraws = 0;
    for (let f = 1; f <= 100; f++) if (!sameWindow(at((f - 1) * 78, 0), at(f * 78, 0))) redraws++;
    assert.ok(redraws > 0 && redraws <= 50, `${redraws} redraws in 100 frames`);
  });

  it("scrolls as little as it must to show a row or a column", () => {
    const cases: [string, number, number, number, number, number][] = [
      // start, size, scroll, viewport → new scroll
      ["in view", 100, 26, 50, 200, 50],
      ["above", 20, 26, 50, 200, 20],
      ["below", 300, 26, 50, 200, 126],
      ["just fits at the bottom", 224, 26, 50, 200, 50],
      ["larger than the view", 300, 500, 0, 200, 300],
    ];
    for (const [name, start, size, scroll, viewport, expected] of cases) assert.equal(reveal(start, size, scroll, viewport), expected, name);
    assert.equal(revealRow(10, 0, 130, m), 26 * 11 - 130);
    assert.equal(revealRow(2, 26 * 5, 130, m), 52);
    assert.equal(revealRow(0, 0, 0, m), 0);
    const layout = columnLayout(
      Array.from({ length: 10 }, (_, i) => ({ name: `c${i}`, dataType: "t" })),
      [Array.from({ length: 10 }, () => "x".repeat(8))],
      56,
    ); // 80 px each
    assert.equal(revealColumn(0, 0, 300, layout, m), 0);
    assert.equal(revealColumn(5, 0, 300, layout, m), 56 + 6 * 80 - 300, "from the right: its right edge at the view's");
    assert.equal(revealColumn(2, 400, 300, layout, m), 160, "from the left: its left edge at the view's");
    assert.equal(revealColumn(3, 200, 300, layout, m), 200, "already in view");
  });

  it("finds the row and column of a clicked cell from its grid indexes", () => {
    const cases: [string | null, string | null, { row: number | null; column: number | null }][] = [
      ["2", "2", { row: 0, column: 0 }],
      ["12", "7", { row: 10, column: 5 }],
      // The row numbers and the header are no cell of the result.
      ["5", "1", { row: 3, column: null }],
      ["1", "3", { row: null, column: 1 }],
      ["5", null, { row: 3, column: null }],
      [null, null, { row: null, column: null }],
      ["x", "2.5", { row: null, column: null }],
    ];
    for (const [r, c, expected] of cases) assert.deepEqual(cellOf(r, c), expected, `${r} ${c}`);
  });
});

describe("the results grid's keys", () => {
  it("move the selected row by one, by a view's page, or to either end", () => {
    // 100 rows, 10 in view: a page moves 9, so the row at an edge stays in sight.
    const cases: [string, number | null, number | null][] = [
      ["ArrowDown", null, 0],
      ["ArrowDown", 99, 99],
      ["ArrowUp", 0, 0],
      ["PageDown", null, 8],
      ["PageDown", 0, 9],
      ["PageDown", 95, 99],
      ["PageUp", 50, 41],
      ["PageUp", 4, 0],
      ["PageUp", null, 0],
      ["Home", 40, 0],
      ["End", 40, 99],
      ["Enter", 40, null],
      ["a", 40, null],
    ];
    for (const [key, at, want] of cases) assert.equal(rowForKey(key, at, 100, 10), want, `${key} from ${at}`);
    assert.equal(rowForKey("PageDown", 0, 0, 10), null);
    assert.equal(rowForKey("PageDown", 0, 5, 0), 1);
  });
});
