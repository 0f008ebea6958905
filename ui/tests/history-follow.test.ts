// The query history of the database history page follows the file change by change, against a
// scripted native side: a batch reads the statements it names by id, once for a burst, and
// leaves the list as reading it whole would show it (the newest 200); one removed from a full
// list, and a bulk write, read the list whole.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { installScriptedNative, readingsOf, recordsAnnouncer, scriptedAnswer, settle, type RecordChange as Change, type ScriptedCall } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: ScriptedCall[] = [];

interface Row {
  id: string;
  workspaceId: string;
  executedAt: string;
}
/** The history stored. */
const file = new Map<string, Row>();
let clock = 0;
const stamp = () => `2026-01-01T00:00:${String(++clock).padStart(6, "0")}Z`;
const run = (id: string, workspaceId = "w1", executedAt = stamp()) => file.set(id, { id, workspaceId, executedAt });

/** The list the program gives: the workspace's entries, newest first, at most `limit`. */
const listOf = (workspaceId: string, ids?: readonly string[], limit = 200) =>
  [...file.values()]
    .filter((h) => h.workspaceId === workspaceId && (!ids || ids.includes(h.id)))
    .sort((a, b) => (a.executedAt > b.executedAt ? -1 : a.executedAt < b.executedAt ? 1 : 0))
    .slice(0, ids ? undefined : limit)
    .map((h) => ({ ...h, connectionId: null, catalog: null, schema: null, connectionName: "Test", sql: "SELECT 1", status: "success" }));

const answer = scriptedAnswer(calls, (cmd, args) => {
  switch (cmd) {
    case "database_query_history_list":
      return { ok: true, value: listOf(args.workspaceId as string, undefined, (args.limit as number | null) ?? 200) };
    case "database_query_history_of":
      return { ok: true, value: listOf(args.workspaceId as string, args.ids as string[]) };
  }
});

const announce = recordsAnnouncer(win, "queryHistory");
/** The history's readings since the last look. */
const asked = () => readingsOf(calls, "database_query_history_", "database_query_history_of", "ids");

before(() => installScriptedNative(win, answer));

describe("the query history follows the file", () => {
  it("applies each batch by id, as reading the newest entries afresh would show them", async () => {
    const store = await import("../src/app/store");
    const { followShown } = await import("../src/areas/connections/follow-shown");
    const { HISTORY_SHOWN, historyList } = await import("../src/areas/db/history-follow");
    const { dbHistoryList } = await import("../src/native/commands/db");
    run("h1");
    run("h2");
    run("x1", "w2");
    await store.startUp();
    let shown: { workspaceId: string; list: Awaited<ReturnType<typeof dbHistoryList>> } | null = null;
    const readAll = async () => {
      shown = { workspaceId: "w1", list: await dbHistoryList("w1", HISTORY_SHOWN) };
    };
    await readAll();
    const stop = followShown(historyList, () => "w1", { get: () => shown, set: (workspaceId, list) => (shown = { workspaceId, list }) }, readAll);
    asked();
    const ids = () => shown?.list.map((h) => h.id).join(" ");
    const afresh = () => listOf("w1").map((h) => h.id).join(" ");
    const many = (from: number, n: number) => [...Array(n).keys()].map((i) => `m${from + i}`);
    const cases: { name: string; write: () => void; batches: Change[][]; asks: string[] }[] = [
      { name: "one run", write: () => run("h3"), batches: [[["w1", "h3", "created"]]], asks: ["of h3"] },
      { name: "one run with an older time (a sync)", write: () => run("h0", "w1", "2025-01-01T00:00:00Z"), batches: [[["w1", "h0", "created"]]], asks: ["of h0"] },
      { name: "one removed", write: () => file.delete("h2"), batches: [[["w1", "h2", "deleted"]]], asks: [] },
      { name: "a removal of what is not listed", write: () => {}, batches: [[["w1", "nothing", "deleted"]]], asks: [] },
      { name: "a run of another workspace", write: () => run("x2", "w2"), batches: [[["w2", "x2", "created"]]], asks: [] },
      { name: "an id of another workspace named as this one's", write: () => {}, batches: [[["w1", "x1", "created"]]], asks: ["of x1"] },
      {
        name: "a burst",
        write: () => {
          run("h4");
          run("h5");
          file.delete("h3");
        },
        batches: [[["w1", "h4", "created"]], [["w1", "h5", "created"]], [["w1", "h3", "deleted"]]],
        asks: ["of h4", "of h5"],
      },
      {
        name: "the list filled: the oldest fall out",
        write: () => many(0, 199).forEach((id) => run(id)),
        batches: [many(0, 100).map((id): Change => ["w1", id, "created"]), many(100, 99).map((id): Change => ["w1", id, "created"])],
        asks: [`of ${many(0, 100).join(" ")}`, `of ${many(100, 99).join(" ")}`],
      },
      { name: "one removed from the full list lets an older one in", write: () => file.delete("m50"), batches: [[["w1", "m50", "deleted"]]], asks: ["database_query_history_list"] },
      { name: "one removed below the full list", write: () => file.delete("h0"), batches: [[["w1", "h0", "deleted"]]], asks: [] },
    ];
    for (const c of cases) {
      c.write();
      for (const b of c.batches) announce(...b);
      await settle();
      assert.equal(ids(), afresh(), c.name);
      assert.deepEqual(asked(), c.asks, c.name);
    }
    assert.equal(shown!.list.length, HISTORY_SHOWN);

    // A clear elsewhere: every entry removed at once.
    const cleared = [...file.values()].filter((h) => h.workspaceId === "w1").map((h): Change => ["w1", h.id, "deleted"]);
    for (const [, id] of cleared) file.delete(id);
    announce(...cleared);
    await settle();
    assert.equal(ids(), "");
    assert.deepEqual(asked(), ["database_query_history_list"]);
    stop();
  });
});
