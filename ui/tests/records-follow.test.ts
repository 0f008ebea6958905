// Lists that follow the data file: a burst of change batches loads a list at most twice, and
// an answer a newer load overtook is never shown.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { loadTickets, serialReload } from "../src/areas/connections/follow";
import type { RecordChange } from "../src/native/record-changes";

const change = (entityId: string): RecordChange => ({ entityType: "connection", workspaceId: "w1", entityId, change: "updated" });
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("following the records' changes", () => {
  it("runs one load at a time and folds the batches that come meanwhile into one more, even after a failed load", async () => {
    const loads: string[][] = [];
    const waiting: (() => void)[] = [];
    const reload = serialReload((changes) => {
      loads.push(changes.map((c) => c.entityId));
      return new Promise<void>((resolve, reject) => waiting.push(loads.length === 1 ? () => reject(new Error("gone")) : resolve));
    });
    reload([change("a")]);
    reload([change("b")]);
    reload([change("c"), change("d")]);
    await settle();
    assert.deepEqual(loads, [["a"]], "one load while the first runs");
    waiting.shift()!();
    await settle();
    assert.deepEqual(loads, [["a"], ["b", "c", "d"]], "the batches that came meanwhile, in one load");
    waiting.shift()!();
    await settle();
    assert.equal(loads.length, 2, "nothing more without a new batch");
    reload([change("e")]);
    await settle();
    assert.deepEqual(loads.at(-1), ["e"]);
  });

  it("applies a load's answer only while no later load of the list has started", () => {
    const ticket = loadTickets();
    const first = ticket();
    assert.ok(first());
    const second = ticket();
    assert.ok(!first(), "overtaken");
    assert.ok(second());
    assert.ok(loadTickets()(), "each list counts its own loads");
  });
});
