// The tasks list follows the file change by change, against a scripted native side: a task
// changed in place is read alone, a step changed reads nothing for the list, a connection
// changed reads the connections it names; a task new or placed anew reads the list whole.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { installScriptedNative, recordsChanged, testLayout, testWorkspace } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: { cmd: string; args: Record<string, unknown> }[] = [];

const task = (id: string, name: string, sortOrder: number, description = "") => ({
  id,
  workspaceId: "w1",
  name,
  description,
  sortOrder,
  createdAt: "t",
  updatedAt: "t",
  deletedAt: null,
});
const stored = new Map([
  ["t1", task("t1", "A", 0)],
  ["t2", task("t2", "B", 1)],
]);

function answer(cmd: string, args: Record<string, unknown>): { ok: boolean; value: unknown } {
  calls.push({ cmd, args });
  switch (cmd) {
    case "workspace_list":
      return { ok: true, value: { activeWorkspaceId: "w1", workspaces: [testWorkspace("w1", true)] } };
    case "workspace_layout_get":
      return { ok: true, value: testLayout("w1", [{ id: "tasks-1", title: "Tasks", kind: "tasks" }]) };
    case "ssh_tasks_list":
      return { ok: true, value: [...stored.values()].sort((a, b) => a.sortOrder - b.sortOrder) };
    case "ssh_task_get": {
      const t = stored.get(args.taskId as string);
      return t
        ? { ok: true, value: { task: t, steps: [], localBinding: null, detectedInputs: [] } }
        : { ok: false, value: { code: "NOT_FOUND", message: "task not found", details: null } };
    }
    case "ssh_connections_list":
    case "ssh_connections_of":
    case "workspace_environments_list":
      return { ok: true, value: [] };
    default:
      return { ok: true, value: null };
  }
}

const changed = (...records: [entityType: string, entityId: string, change: string][]) => recordsChanged(win, ...records);

/** The commands asked since the last look. */
function asked(): string[] {
  return calls.splice(0).map((c) => (c.cmd === "ssh_task_get" ? `${c.cmd} ${c.args.taskId}` : c.cmd));
}

before(() => installScriptedNative(win, answer));

describe("the tasks list follows the file", () => {
  it("reads the tasks a batch names and changes them in place, and the whole list when one comes or moves", async () => {
    const store = await import("../src/app/store");
    const tasks = await import("../src/areas/tasks/tasks-store");
    await store.startUp();
    await tasks.loadTasks();
    asked();
    const listed = () => tasks.tasks.value.map((t) => `${t.id} ${t.name} ${t.description}`);
    const cases: { name: string; write: () => void; batch: [string, string, string][]; asks: string[]; shows: string[] }[] = [
      {
        name: "a task's description changed",
        write: () => stored.set("t1", task("t1", "A", 0, "more")),
        batch: [["sshTask", "t1", "updated"]],
        asks: ["ssh_task_get t1"],
        shows: ["t1 A more", "t2 B "],
      },
      { name: "a step changed", write: () => {}, batch: [["sshTaskStep", "s1", "updated"]], asks: [], shows: ["t1 A more", "t2 B "] },
      { name: "a connection changed", write: () => {}, batch: [["connection", "c1", "updated"]], asks: ["ssh_connections_of"], shows: ["t1 A more", "t2 B "] },
      {
        name: "a task new",
        write: () => stored.set("t3", task("t3", "C", -1)),
        batch: [["sshTask", "t3", "created"]],
        asks: ["ssh_task_get t3", "ssh_tasks_list", "ssh_connections_list"],
        shows: ["t3 C ", "t1 A more", "t2 B "],
      },
      {
        name: "a task renamed",
        write: () => stored.set("t2", task("t2", "Z", 1)),
        batch: [["sshTask", "t2", "updated"]],
        asks: ["ssh_task_get t2", "ssh_tasks_list", "ssh_connections_list"],
        shows: ["t3 C ", "t1 A more", "t2 Z "],
      },
      { name: "a task deleted", write: () => stored.delete("t1"), batch: [["sshTask", "t1", "deleted"]], asks: ["ssh_task_get t1"], shows: ["t3 C ", "t2 Z "] },
    ];
    for (const c of cases) {
      c.write();
      await changed(...c.batch);
      assert.deepEqual(asked(), c.asks, `${c.name}: what is read`);
      assert.deepEqual(listed(), c.shows, `${c.name}: the list`);
    }
  });
});
