// The workspace variables page follows the file change by change, against a scripted native
// side: a batch reads the variables it names by id, once for a burst, and leaves the list as
// reading it whole would show it; a bulk write reads the list whole once.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { installScriptedNative, listAndOf, readingsOf, recordsAnnouncer, scriptedAnswer, settle, type RecordChange as Change, type ScriptedCall } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: ScriptedCall[] = [];

interface Row {
  id: string;
  workspaceId: string;
  key: string;
  sortOrder: number;
  createdAt: string;
}
/** The live variables stored. */
const file = new Map<string, Row>();
let clock = 0;
const stamp = () => `2026-01-01T00:00:${String(++clock).padStart(6, "0")}Z`;
const put = (id: string, key: string, sortOrder: number, workspaceId = "w1") =>
  file.set(id, { id, workspaceId, key, sortOrder, createdAt: file.get(id)?.createdAt ?? stamp() });

/** The list the program gives: the workspace's live variables by place. */
const listOf = (workspaceId: string, ids?: readonly string[]) =>
  [...file.values()]
    .filter((v) => v.workspaceId === workspaceId && (!ids || ids.includes(v.id)))
    .sort((a, b) => a.sortOrder - b.sortOrder || (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : a.id < b.id ? -1 : 1))
    .map((v) => ({ ...v, value: "v", isSecret: false, isEnabled: true, description: null, updatedAt: "t", deletedAt: null, revision: 1 }));

const answer = scriptedAnswer(calls, listAndOf("workspace_variables_list", "workspace_variables_of", "variableIds", listOf));

const announce = recordsAnnouncer(win, "workspaceVariable");
/** The variables' readings since the last look. */
const asked = () => readingsOf(calls, "workspace_variables_", "workspace_variables_of", "variableIds");

before(() => installScriptedNative(win, answer));

describe("the workspace variables follow the file", () => {
  it("apply each batch by id, as reading the list afresh would show it", async () => {
    const store = await import("../src/app/store");
    const { followVariables } = await import("../src/areas/workspace/variables-follow");
    const { workspaceVariablesList } = await import("../src/native/commands/variables");
    put("v1", "host", 0);
    put("v2", "port", 1);
    put("x1", "elsewhere", 0, "w2");
    await store.startUp();
    // The page's list, as the page holds it.
    let shown: { workspaceId: string; list: Awaited<ReturnType<typeof workspaceVariablesList>> } | null = null;
    const readAll = async () => {
      shown = { workspaceId: "w1", list: await workspaceVariablesList("w1") };
    };
    await readAll();
    const stop = followVariables(() => "w1", { get: () => shown, set: (workspaceId, list) => (shown = { workspaceId, list }) }, readAll);
    asked();
    const keys = () => JSON.stringify(shown?.list);
    const cases: { name: string; write: () => void; batches: Change[][]; asks: string[] }[] = [
      { name: "one created", write: () => put("v3", "user", 2), batches: [[["w1", "v3", "created"]]], asks: ["of v3"] },
      { name: "one moved first", write: () => put("v3", "user", -1), batches: [[["w1", "v3", "updated"]]], asks: ["of v3"] },
      { name: "one deleted", write: () => file.delete("v1"), batches: [[["w1", "v1", "deleted"]]], asks: [] },
      { name: "a delete of what is not listed", write: () => {}, batches: [[["w1", "nothing", "deleted"]]], asks: [] },
      { name: "a change of another workspace", write: () => put("x1", "elsewhere", 3, "w2"), batches: [[["w2", "x1", "updated"]]], asks: [] },
      { name: "an id of another workspace named as this one's", write: () => {}, batches: [[["w1", "x1", "updated"]]], asks: ["of x1"] },
      {
        name: "a burst",
        write: () => {
          put("v4", "token", 1);
          put("v2", "port", 7);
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
      put(`b${i}`, `bulk${i}`, 10 + i);
      bulk.push(["w1", `b${i}`, "created"]);
    }
    announce(...bulk);
    await settle();
    assert.equal(keys(), JSON.stringify(listOf("w1")));
    assert.deepEqual(asked(), ["workspace_variables_list"]);
    stop();
  });
});
