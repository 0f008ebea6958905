import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { windowRange } from "../src/ui/window-range";

describe("window range", () => {
  it("renders the rows in view with overscan, padding the rest", () => {
    const cases: [Parameters<typeof windowRange>[0], ReturnType<typeof windowRange>][] = [
      // The list starts 200 px below the top of the view: rows 0..(600-200)/40 plus overscan.
      [{ offset: -200, viewport: 600, rowHeight: 40, count: 1000, overscan: 5 }, { start: 0, end: 15, padTop: 0, padBottom: 985 * 40 }],
      [{ offset: 4000, viewport: 400, rowHeight: 40, count: 1000, overscan: 5 }, { start: 95, end: 115, padTop: 95 * 40, padBottom: 885 * 40 }],
      // Scrolled to the end: nothing below, the window keeps its overscan above.
      [{ offset: 39800, viewport: 400, rowHeight: 40, count: 1000, overscan: 5 }, { start: 990, end: 1000, padTop: 990 * 40, padBottom: 0 }],
      // Scrolled past the list entirely (e.g. a short list after rows were removed).
      [{ offset: 90000, viewport: 400, rowHeight: 40, count: 10, overscan: 5 }, { start: 10, end: 10, padTop: 400, padBottom: 0 }],
      [{ offset: 0, viewport: 400, rowHeight: 40, count: 0, overscan: 5 }, { start: 0, end: 0, padTop: 0, padBottom: 0 }],
    ];
    for (const [input, expected] of cases) assert.deepEqual(windowRange(input), expected, JSON.stringify(input));
  });

  it("covers every row exactly once when the pads are added up", () => {
    for (const offset of [-50, 0, 13, 777, 5000]) {
      const r = windowRange({ offset, viewport: 333, rowHeight: 37, count: 200, overscan: 3 });
      assert.equal(r.padTop + (r.end - r.start) * 37 + r.padBottom, 200 * 37);
      assert.ok(r.start <= r.end);
    }
  });
});
