// The names flow steps are checked against follow the file change by change, against a
// scripted native side: the requests a batch names are read at once, never the workspace's
// requests; a connection or task changed reads its own list; a bulk write reads them whole.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { installScriptedNative, recordsChanged, testLayout, testWorkspace } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: { cmd: string; args: Record<string, unknown> }[] = [];

const requests = new Map<string, string>([
  ["r1", "One"],
  ["r2", "Two"],
]);

const summaries = () => [...requests].map(([id, name]) => ({ id, workspaceId: "w1", name, collectionId: "c1", parentFolderId: null, sortOrder: 0, method: "GET" }));

function answer(cmd: string, args: Record<string, unknown>): { ok: boolean; value: unknown } {
  calls.push({ cmd, args });
  switch (cmd) {
    case "workspace_list":
      return { ok: true, value: { activeWorkspaceId: "w1", workspaces: [testWorkspace("w1", true)] } };
    case "workspace_layout_get":
      return { ok: true, value: testLayout("w1", [{ id: "flow-1", title: "Flows", kind: "flow" }]) };
    case "api_saved_request_summaries":
      return { ok: true, value: summaries() };
    case "api_saved_request_summaries_of":
      return { ok: true, value: summaries().filter((r) => (args.requestIds as string[]).includes(r.id)) };
    case "database_connections_list":
      return { ok: true, value: [{ id: "d1", name: "Database" }] };
    case "ssh_connections_list":
      return { ok: true, value: [{ id: "s1", name: "Server" }] };
    case "ssh_tasks_list":
      return { ok: true, value: [{ id: "t1", name: "Task" }] };
    case "workspace_environments_list":
    case "flow_list":
      return { ok: true, value: [] };
    default:
      return { ok: true, value: null };
  }
}

const changed = (...records: [entityType: string, entityId: string, change: string][]) => recordsChanged(win, ...records);

/** The commands asked since the last look. */
function asked(): string[] {
  return calls.splice(0).map((c) => (c.cmd === "api_saved_request_summaries_of" ? `${c.cmd} ${(c.args.requestIds as string[]).join(" ")}` : c.cmd));
}

before(() => installScriptedNative(win, answer));

describe("the names flow steps use follow the file", () => {
  it("reads the requests a batch names, the lists of connections and tasks when one changed, and all again after a bulk write", async () => {
    const store = await import("../src/app/store");
    const flows = await import("../src/areas/flows/flows-store");
    await store.startUp();
    await flows.loadResources();
    asked();
    const names = () => flows.resources.value.apiRequests?.map((r) => `${r.id} ${r.name}`);

    requests.set("r1", "One renamed");
    requests.delete("r2");
    requests.set("r3", "Three");
    await changed(["apiRequest", "r1", "updated"], ["apiRequest", "r2", "deleted"], ["apiRequest", "r3", "created"]);
    assert.deepEqual(asked(), ["api_saved_request_summaries_of r1 r2 r3"]);
    assert.deepEqual(names(), ["r1 One renamed", "r3 Three"]);

    await changed(["connection", "s1", "updated"]);
    assert.deepEqual(asked().sort(), ["database_connections_list", "ssh_connections_list"]);
    await changed(["sshTask", "t1", "created"]);
    assert.deepEqual(asked(), ["ssh_tasks_list"]);
    assert.deepEqual(flows.resources.value.sshTasks, [{ id: "t1", name: "Task" }]);

    const bulk = Array.from({ length: 201 }, (_, i): [string, string, string] => ["apiRequest", `b${i}`, "created"]);
    for (const [, id] of bulk) requests.set(id, id);
    await changed(...bulk);
    assert.deepEqual(asked().sort(), ["api_saved_request_summaries", "database_connections_list", "ssh_connections_list", "ssh_tasks_list"]);
    assert.equal(names()?.length, 203);
    assert.ok(!calls.some((c) => c.cmd === "api_saved_requests"), "the requests' whole records are never read");
  });
});
