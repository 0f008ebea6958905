// The saved SQL of the database history page follows the file change by change, against a
// scripted native side: a batch reads the saved SQL it names by id, once for a burst, and leaves
// the list as reading it whole would show it; a bulk write reads the list whole once.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { installScriptedNative, listAndOf, readingsOf, recordsAnnouncer, scriptedAnswer, settle, type RecordChange as Change, type ScriptedCall } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: ScriptedCall[] = [];

interface Row {
  id: string;
  workspaceId: string;
  name: string;
  updatedAt: string;
}
/** The live saved SQL stored. */
const file = new Map<string, Row>();
let clock = 0;
const stamp = () => `2026-01-01T00:00:${String(++clock).padStart(6, "0")}Z`;
const put = (id: string, name: string, workspaceId = "w1", updatedAt = stamp()) => file.set(id, { id, workspaceId, name, updatedAt });

/** The list the program gives: the workspace's live saved SQL, the latest change first. */
const listOf = (workspaceId: string, ids?: readonly string[]) =>
  [...file.values()]
    .filter((v) => v.workspaceId === workspaceId && (!ids || ids.includes(v.id)))
    .sort((a, b) => (a.updatedAt > b.updatedAt ? -1 : a.updatedAt < b.updatedAt ? 1 : 0))
    .map((v) => ({ ...v, connectionId: null, catalog: null, schema: null, sql: "SELECT 1", createdAt: "t", deletedAt: null, revision: 1 }));

const answer = scriptedAnswer(calls, listAndOf("database_saved_sql_list", "database_saved_sql_of", "ids", listOf));

const announce = recordsAnnouncer(win, "savedSql");
/** The saved SQL's readings since the last look. */
const asked = () => readingsOf(calls, "database_saved_sql_", "database_saved_sql_of", "ids");

before(() => installScriptedNative(win, answer));

describe("the saved SQL follows the file", () => {
  it("apply each batch by id, as reading the list afresh would show it", async () => {
    const store = await import("../src/app/store");
    const { followShown } = await import("../src/areas/connections/follow-shown");
    const { savedSqlList } = await import("../src/areas/db/history-follow");
    const { dbSavedSqlList } = await import("../src/native/commands/db");
    put("v1", "Orders");
    put("v2", "Users");
    put("x1", "Elsewhere", "w2");
    await store.startUp();
    // The page's list, as the page holds it.
    let shown: { workspaceId: string; list: Awaited<ReturnType<typeof dbSavedSqlList>> } | null = null;
    const readAll = async () => {
      shown = { workspaceId: "w1", list: await dbSavedSqlList("w1") };
    };
    await readAll();
    const stop = followShown(savedSqlList, () => "w1", { get: () => shown, set: (workspaceId, list) => (shown = { workspaceId, list }) }, readAll);
    asked();
    const keys = () => JSON.stringify(shown?.list);
    const cases: { name: string; write: () => void; batches: Change[][]; asks: string[] }[] = [
      { name: "one created", write: () => put("v3", "Stock"), batches: [[["w1", "v3", "created"]]], asks: ["of v3"] },
      { name: "an old one changed comes first", write: () => put("v1", "Orders renamed"), batches: [[["w1", "v1", "updated"]]], asks: ["of v1"] },
      {
        name: "one changed without its time moving keeps its place",
        write: () => put("v2", "Users again", "w1", file.get("v2")!.updatedAt),
        batches: [[["w1", "v2", "updated"]]],
        asks: ["of v2"],
      },
      { name: "one deleted", write: () => file.delete("v1"), batches: [[["w1", "v1", "deleted"]]], asks: [] },
      { name: "a delete of what is not listed", write: () => {}, batches: [[["w1", "nothing", "deleted"]]], asks: [] },
      { name: "a change of another workspace", write: () => put("x1", "Elsewhere again", "w2"), batches: [[["w2", "x1", "updated"]]], asks: [] },
      { name: "an id of another workspace named as this one's", write: () => {}, batches: [[["w1", "x1", "updated"]]], asks: ["of x1"] },
      {
        name: "a burst",
        write: () => {
          put("v4", "Audit");
          put("v2", "Users at last");
          file.delete("v3");
        },
        batches: [[["w1", "v4", "created"]], [["w1", "v2", "updated"]], [["w1", "v3", "deleted"]]],
        asks: ["of v4", "of v2"],
      },
    ];
    for (const c of cases) {
      c.write();
      for (const b of c.batches) announce(...b);
      await settle();
      assert.equal(keys(), JSON.stringify(listOf("w1")), c.name);
      assert.deepEqual(asked(), c.asks, c.name);
    }

    const bulk: Change[] = [];
    for (let i = 0; i < 250; i++) {
      put(`b${i}`, `Bulk ${i}`);
      bulk.push(["w1", `b${i}`, "created"]);
    }
    announce(...bulk);
    await settle();
    assert.equal(keys(), JSON.stringify(listOf("w1")));
    assert.deepEqual(asked(), ["database_saved_sql_list"]);
    stop();
  });
});
