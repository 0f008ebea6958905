// The names flow steps are checked against follow the file change by change, against a
// scripted native side: the requests, connections and tasks a batch names are read by id and
// the lists end as a fresh reading shows them; a bulk write reads them whole.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { installScriptedNative, recordsChanged, scriptedAnswer, type ScriptedCall } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: ScriptedCall[] = [];

type Kind = "request" | "database" | "ssh" | "task";
interface Row {
  id: string;
  kind: Kind;
  name: string;
  sortOrder: number;
  updatedAt: string;
}
/** What the file holds of workspace w1, live rows only. */
const file = new Map<string, Row>();
let clock = 0;
const put = (id: string, kind: Kind, name: string, sortOrder = 0) => file.set(id, { id, kind, name, sortOrder, updatedAt: `2026-01-01T00:00:${String(++clock).padStart(6, "0")}Z` });

/** The flows stored: name and revision, by the time of their last change. */
const flowFile = new Map<string, { name: string; revision: number; updatedAt: number }>();
const putFlow = (id: string, name: string) => flowFile.set(id, { name, revision: (flowFile.get(id)?.revision ?? 0) + 1, updatedAt: ++clock });
/** The list the program gives: the latest change first. */
const flowsListed = () =>
  [...flowFile]
    .sort(([, a], [, b]) => b.updatedAt - a.updatedAt)
    .map(([id, f]) => ({ id, workspaceId: "w1", name: f.name, revision: f.revision, inputs: [], steps: [] }));

const nocase = (s: string) => s.toLowerCase();
/** A list as the program gives it: requests in their order, connections the latest change first, tasks by place and name. */
function listOf(kind: Kind, ids?: readonly string[]) {
  const rows = [...file.values()].filter((r) => r.kind === kind && (!ids || ids.includes(r.id)));
  if (kind === "task") rows.sort((a, b) => a.sortOrder - b.sortOrder || (nocase(a.name) < nocase(b.name) ? -1 : nocase(a.name) > nocase(b.name) ? 1 : a.id < b.id ? -1 : 1));
  else if (kind !== "request") rows.sort((a, b) => (a.updatedAt > b.updatedAt ? -1 : 1));
  return rows.map((r) => ({ ...r, workspaceId: "w1", collectionId: "c1", parentFolderId: null, method: "GET", createdAt: "t", deletedAt: null }));
}

const answer = scriptedAnswer(
  calls,
  (cmd, args) => {
    const ids = (args.requestIds ?? args.connectionIds) as string[] | undefined;
    switch (cmd) {
      case "api_saved_request_summaries":
      case "api_saved_request_summaries_of":
        return { ok: true, value: listOf("request", ids) };
      case "database_connections_list":
      case "database_connections_of":
        return { ok: true, value: listOf("database", ids) };
      case "ssh_connections_list":
      case "ssh_connections_of":
        return { ok: true, value: listOf("ssh", ids) };
      case "ssh_tasks_list":
        return { ok: true, value: listOf("task") };
      case "ssh_task_get": {
        const [task] = listOf("task", [args.taskId as string]);
        return task ? { ok: true, value: { task, steps: [], localBinding: null, detectedInputs: [] } } : { ok: false, value: { code: "NOT_FOUND", message: "no such task" } };
      }
      case "flow_list":
        return { ok: true, value: flowsListed() };
      case "flow_get": {
        const flow = flowsListed().find((f) => f.id === args.flowId);
        return flow ? { ok: true, value: flow } : { ok: false, value: { code: "NOT_FOUND", message: "no such flow" } };
      }
    }
  },
  [{ id: "flow-1", title: "Flows", kind: "flow" }],
);

/** The reads of the lists since the last look, with the ids a read by id names. */
const asked = () =>
  calls
    .splice(0)
    .filter((c) => /^(api_saved_request_summaries|database_connections|ssh_connections|ssh_task)/.test(c.cmd))
    .map((c) => (c.cmd === "ssh_task_get" ? `${c.cmd} ${c.args.taskId as string}` : c.cmd.endsWith("_of") ? `${c.cmd} ${((c.args.requestIds ?? c.args.connectionIds) as string[]).join(" ")}` : c.cmd))
    .sort();

before(() => installScriptedNative(win, answer));

describe("the names flow steps use follow the file", () => {
  it("apply each batch by id, as reading the lists afresh would show them", async () => {
    const store = await import("../src/app/store");
    const flows = await import("../src/areas/flows/flows-store");
    put("r1", "request", "One");
    put("r2", "request", "Two");
    put("d1", "database", "Orders");
    put("d2", "database", "Users");
    put("s1", "ssh", "Box");
    put("s2", "ssh", "Gate");
    put("t1", "task", "deploy", 0);
    put("t2", "task", "Backup", 1);
    await store.startUp();
    await flows.loadResources();
    calls.splice(0);
    const names = (list: readonly { id: string; name: string }[] | null) => list?.map((r) => `${r.id} ${r.name}`);
    const shown = () => {
      const r = flows.resources.value;
      return { requests: names(r.apiRequests)?.sort(), database: names(r.databaseConnections), ssh: names(r.sshConnections), tasks: names(r.sshTasks) };
    };
    const afresh = () => ({ requests: names(listOf("request"))!.sort(), database: names(listOf("database")), ssh: names(listOf("ssh")), tasks: names(listOf("task")) });
    type Batch = [entityType: string, entityId: string, change: string][];
    const cases: { name: string; write: () => void; batch: Batch; asks: string[] }[] = [
      {
        name: "requests created, renamed and deleted",
        write: () => {
          put("r1", "request", "One renamed");
          file.delete("r2");
          put("r3", "request", "Three");
        },
        batch: [["apiRequest", "r1", "updated"], ["apiRequest", "r2", "deleted"], ["apiRequest", "r3", "created"]],
        asks: ["api_saved_request_summaries_of r1 r3"],
      },
      {
        name: "an older connection renamed comes first",
        write: () => put("d1", "database", "Orders renamed"),
        batch: [["connection", "d1", "updated"]],
        asks: ["database_connections_of d1", "ssh_connections_of d1"],
      },
      {
        name: "connections of both kinds created and deleted",
        write: () => {
          put("s3", "ssh", "Bastion");
          file.delete("d2");
        },
        batch: [["connection", "s3", "created"], ["connection", "d2", "deleted"]],
        asks: ["database_connections_of s3", "ssh_connections_of s3"],
      },
      { name: "a task renamed takes its place by name", write: () => put("t1", "task", "audit", 1), batch: [["sshTask", "t1", "updated"]], asks: ["ssh_task_get t1"] },
      {
        name: "a task created and one deleted",
        write: () => {
          put("t3", "task", "Clean", 0);
          file.delete("t2");
        },
        batch: [["sshTask", "t3", "created"], ["sshTask", "t2", "deleted"]],
        asks: ["ssh_task_get t3"],
      },
      {
        name: "one of each in one batch",
        write: () => {
          put("r4", "request", "Four");
          put("s1", "ssh", "Box moved");
          put("t3", "task", "Clean up", 0);
        },
        batch: [["apiRequest", "r4", "created"], ["connection", "s1", "updated"], ["sshTask", "t3", "updated"]],
        asks: ["api_saved_request_summaries_of r4", "database_connections_of s1", "ssh_connections_of s1", "ssh_task_get t3"],
      },
      { name: "a delete of what is not listed", write: () => {}, batch: [["connection", "nothing", "deleted"]], asks: [] },
    ];
    for (const c of cases) {
      c.write();
      await recordsChanged(win, ...c.batch);
      assert.deepEqual(shown(), afresh(), c.name);
      assert.deepEqual(asked(), [...c.asks].sort(), c.name);
    }

    // A bulk write of requests and connections reads those lists whole, the tasks as they are.
    const bulk: Batch = [];
    for (let i = 0; i < 402; i++) {
      put(`b${i}`, i % 2 ? "request" : "database", `Bulk ${i}`);
      bulk.push([i % 2 ? "apiRequest" : "connection", `b${i}`, "created"]);
    }
    await recordsChanged(win, ...bulk);
    assert.deepEqual(shown(), afresh());
    assert.deepEqual(asked(), ["api_saved_request_summaries", "database_connections_list", "ssh_connections_list"]);
    const tasks: Batch = [];
    for (let i = 0; i < 51; i++) {
      put(`k${i}`, "task", `Task ${i}`, 2);
      tasks.push(["sshTask", `k${i}`, "created"]);
    }
    await recordsChanged(win, ...tasks);
    assert.deepEqual(shown(), afresh());
    assert.deepEqual(asked(), ["ssh_tasks_list"]);
    assert.ok(!calls.some((c) => c.cmd === "api_saved_requests"), "the requests' whole records are never read");
  });

  it("the flows list applies each batch by id, as reading it afresh would show it", async () => {
    const flows = await import("../src/areas/flows/flows-store");
    putFlow("f1", "Deploy");
    putFlow("f2", "Backup");
    await flows.loadFlows();
    calls.splice(0);
    const shown = () => flows.flows.value.map((f) => `${f.id} ${f.name} ${f.revision}`);
    const afresh = () => flowsListed().map((f) => `${f.id} ${f.name} ${f.revision}`);
    const readings = () =>
      calls
        .splice(0)
        .filter((c) => c.cmd.startsWith("flow_"))
        .map((c) => (c.cmd === "flow_get" ? `get ${c.args.flowId as string}` : c.cmd))
        .sort();
    type Batch = [entityType: string, entityId: string, change: string][];
    const cases: { name: string; write: () => void; batch: Batch; asks: string[] }[] = [
      { name: "one created comes first", write: () => putFlow("f3", "Audit"), batch: [["flow", "f3", "created"]], asks: ["get f3"] },
      { name: "an older one saved comes first", write: () => putFlow("f1", "Deploy all"), batch: [["flow", "f1", "updated"]], asks: ["get f1"] },
      {
        name: "two saved and one deleted in one batch",
        write: () => {
          putFlow("f2", "Backup nightly");
          putFlow("f3", "Audit weekly");
          flowFile.delete("f1");
        },
        batch: [["flow", "f2", "updated"], ["flow", "f3", "updated"], ["flow", "f1", "deleted"]],
        asks: ["get f2", "get f3"],
      },
      { name: "one gone before it is read", write: () => flowFile.delete("f2"), batch: [["flow", "f2", "updated"]], asks: ["get f2"] },
      { name: "a delete of what is not listed", write: () => {}, batch: [["flow", "nothing", "deleted"]], asks: [] },
    ];
    for (const c of cases) {
      c.write();
      await recordsChanged(win, ...c.batch);
      assert.deepEqual(shown(), afresh(), c.name);
      assert.deepEqual(readings(), [...c.asks].sort(), c.name);
    }
    const bulk: Batch = [];
    for (let i = 0; i < 51; i++) {
      putFlow(`b${i}`, `Bulk ${i}`);
      bulk.push(["flow", `b${i}`, "created"]);
    }
    await recordsChanged(win, ...bulk);
    assert.deepEqual(shown(), afresh());
    assert.deepEqual(readings(), ["flow_list"]);
  });
});
