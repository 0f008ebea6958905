import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { measuredView, rowWindow, type RowWindowOptions } from "../src/ui/row-window";

// The two lists that window their rows: the API sidebar's tree and the SFTP listing, whose
// header row stands above the first entry inside the scrolled box.
const tree: RowWindowOptions = { rowHeight: 28, windowedAbove: 300, overscan: 30, chunk: 10 };
const sftp: RowWindowOptions = { rowHeight: 29, windowedAbove: 300, overscan: 20, above: 29 };

describe("row window", () => {
  it("renders the rows at the edges of the list", () => {
    const cases: [string, number, { offset: number; height: number }, RowWindowOptions, ReturnType<typeof rowWindow>][] = [
      // At the top: the rows in view and the overscan below, the tree's end widened to a chunk.
      ["tree top", 1000, { offset: 0, height: 900 }, tree, { start: 0, end: 70, padTop: 0, padBottom: 930 * 28 }],
      ["sftp top", 1000, { offset: 0, height: 900 }, sftp, { start: 0, end: 51, padTop: 0, padBottom: 949 * 29 }],
      // Scrolled to the bottom (scrollTop is the content's height less the box's): the last row
      // is rendered and nothing is padded below.
      ["tree bottom", 1000, { offset: 1000 * 28 - 900, height: 900 }, tree, { start: 930, end: 1000, padTop: 930 * 28, padBottom: 0 }],
      ["sftp bottom", 1000, { offset: 29 + 1000 * 29 - 900, height: 900 }, sftp, { start: 948, end: 1000, padTop: 948 * 29, padBottom: 0 }],
      // A list of at most 300 rows renders whole wherever the box stands.
      ["tree short", 300, { offset: 5000, height: 900 }, tree, { start: 0, end: 300, padTop: 0, padBottom: 0 }],
      ["sftp short", 12, { offset: 0, height: 0 }, sftp, { start: 0, end: 12, padTop: 0, padBottom: 0 }],
      ["empty", 0, { offset: 0, height: 900 }, tree, { start: 0, end: 0, padTop: 0, padBottom: 0 }],
      // Windowed, but with fewer rows than the box holds: every row, no pads.
      ["tree tall box", 310, { offset: 0, height: 9000 }, tree, { start: 0, end: 310, padTop: 0, padBottom: 0 }],
      ["sftp tall box", 301, { offset: 0, height: 9000 }, sftp, { start: 0, end: 301, padTop: 0, padBottom: 0 }],
    ];
    for (const [label, count, view, options, expected] of cases) assert.deepEqual(rowWindow(count, view, options), expected, label);
  });

  it("renders every row the box shows, and pads the others to the list's height", () => {
    const count = 2000;
    for (const options of [tree, sftp]) {
      const above = options.above ?? 0;
      const content = above + count * options.rowHeight;
      for (const height of [0, 1, 27, 450, 900, 2400]) {
        for (let offset = 0; offset <= Math.max(0, content - height); offset += 97) {
          const r = rowWindow(count, { offset, height }, options);
          const label = JSON.stringify({ options, offset, height, r });
          assert.equal(r.padTop + (r.end - r.start) * options.rowHeight + r.padBottom, count * options.rowHeight, label);
          // The rows the box shows are those whose pixels meet [offset, offset + height).
          const first = Math.max(0, Math.floor((offset - above) / options.rowHeight));
          const last = Math.min(count, Math.ceil((offset + height - above) / options.rowHeight));
          assert.ok(r.start <= first && last <= r.end, label);
        }
      }
    }
  });

  it("follows a resize of the box", () => {
    const before = { offset: 14000, height: 900 };
    const small = rowWindow(1000, before, tree);
    const after = measuredView(before, 14000, 1800);
    assert.notEqual(after, before);
    assert.deepEqual(after, { offset: 14000, height: 1800 });
    const large = rowWindow(1000, after, tree);
    // A taller box keeps the rows above and renders more below.
    assert.deepEqual(small, { start: 470, end: 570, padTop: 470 * 28, padBottom: 430 * 28 });
    assert.deepEqual(large, { start: 470, end: 600, padTop: 470 * 28, padBottom: 400 * 28 });
    // A shorter one, scrolled to the bottom, still ends at the last row.
    assert.deepEqual(rowWindow(1000, measuredView(after, 28000 - 300, 300), tree), { start: 950, end: 1000, padTop: 950 * 28, padBottom: 0 });
    // A measure that finds the box as it was keeps the view, so nothing renders again.
    assert.equal(measuredView(after, 14000, 1800), after);
  });
});
