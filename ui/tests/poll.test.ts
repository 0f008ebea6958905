import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { pollAfterEach, type PollTimers } from "../src/ui/poll";

// Timers the test moves by hand: each planned call with its time.
class HandTimers implements PollTimers {
  now = 0;
  private next = 1;
  private planned = new Map<number, { at: number; fn: () => void }>();
  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.next++;
    this.planned.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(handle: unknown): void {
    this.planned.delete(handle as number);
  }
  pending(): number {
    return this.planned.size;
  }
  // Runs what falls due up to `to`, in time order.
  advance(to: number): void {
    for (;;) {
      const due = [...this.planned.entries()].filter(([, t]) => t.at <= to).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.planned.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
    }
    this.now = to;
  }
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

// A read that answers only when the test says so.
function heldRead() {
  const calls: Array<{ answer: () => void; fail: () => void }> = [];
  const read = () =>
    new Promise<void>((resolve, reject) => {
      calls.push({ answer: resolve, fail: () => reject(new Error("refused")) });
    });
  const call = (i: number) => {
    const c = calls[i];
    assert.ok(c, `read ${i} was made`);
    return c;
  };
  return { calls, call, read };
}

describe("pollAfterEach", () => {
  it("reads again only after the last read answered, however long it took", async () => {
    const timers = new HandTimers();
    const { calls, call, read } = heldRead();
    const stop = pollAfterEach(read, 5000, timers);
    timers.advance(4999);
    assert.equal(calls.length, 0);
    timers.advance(5000);
    assert.equal(calls.length, 1);
    // The program takes a minute to answer: no second read meanwhile.
    timers.advance(65_000);
    await settle();
    assert.equal(calls.length, 1);
    assert.equal(timers.pending(), 0);
    call(0).answer();
    await settle();
    timers.advance(65_000 + 4999);
    assert.equal(calls.length, 1);
    timers.advance(65_000 + 5000);
    assert.equal(calls.length, 2);
    // A failed read is followed by the next one too.
    call(1).fail();
    await settle();
    timers.advance(75_000);
    assert.equal(calls.length, 3);
    stop();
  });

  it("stops: nothing planned, and a read under way is not followed", async () => {
    for (const whileReading of [false, true]) {
      const timers = new HandTimers();
      const { calls, read } = heldRead();
      const stop = pollAfterEach(read, 700, timers);
      if (whileReading) timers.advance(700);
      stop();
      assert.equal(timers.pending(), 0);
      calls.forEach((c) => c.answer());
      await settle();
      timers.advance(10_000);
      assert.equal(calls.length, whileReading ? 1 : 0);
    }
  });
});
