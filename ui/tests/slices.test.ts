import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";
import { runInSlices } from "../src/areas/api/slices";

// Frames are drawn when the test says so.
let frames: Map<number, FrameRequestCallback>;
let nextId: number;
const g = globalThis as unknown as Record<string, unknown>;
const drawFrame = () => {
  const due = [...frames.values()];
  frames.clear();
  for (const f of due) f(performance.now());
};
const tick = (ms = 0) => new Promise((resolve) => setTimeout(resolve, ms));

describe("work in slices", () => {
  beforeEach(() => {
    frames = new Map();
    nextId = 1;
    g.requestAnimationFrame = (f: FrameRequestCallback) => {
      frames.set(nextId, f);
      return nextId++;
    };
    g.cancelAnimationFrame = (id: number) => frames.delete(id);
  });
  afterEach(() => {
    delete g.requestAnimationFrame;
    delete g.cancelAnimationFrame;
  });

  it("runs one slice at once and one after each frame, until the work is done", async () => {
    let left = 3;
    const budgets: number[] = [];
    runInSlices((budget) => {
      budgets.push(budget);
      return --left > 0;
    }, 8);
    assert.equal(budgets.length, 1);
    await tick();
    assert.equal(budgets.length, 1, "no slice before a frame");
    drawFrame();
    await tick();
    assert.equal(budgets.length, 2);
    drawFrame();
    await tick();
    assert.deepEqual(budgets, [8, 8, 8]);
    assert.equal(frames.size, 0, "no frame is waited for once the work is done");
  });

  it("goes on in a window that draws no frames, and stops when told", async () => {
    let slices = 0;
    const stop = runInSlices(() => ++slices < 100, 1);
    await tick(250);
    assert.ok(slices >= 2, `slices without frames: ${slices}`);
    stop();
    const at = slices;
    drawFrame();
    await tick(250);
    assert.equal(slices, at);
  });
});
