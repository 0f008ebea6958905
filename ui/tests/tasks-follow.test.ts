// The tasks list follows the file change by change, against a scripted native side: a task
// changed, new or placed anew is read alone and put in its place, a deleted one read not at
// all, a step changed reads nothing for the list, a connection changed reads the connections it
// names; the list ends as a fresh reading shows it, and a bulk write reads it whole.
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

const nocase = (s: string) => s.toLowerCase();
/** The list the program gives: by place, then name without case, then id. */
const listed = () =>
  [...stored.values()].sort((a, b) => a.sortOrder - b.sortOrder || (nocase(a.name) < nocase(b.name) ? -1 : nocase(a.name) > nocase(b.name) ? 1 : a.id < b.id ? -1 : 1));

function answer(cmd: string, args: Record<string, unknown>): { ok: boolean; value: unknown } {
  calls.push({ cmd, args });
  switch (cmd) {
    case "workspace_list":
      return { ok: true, value: { activeWorkspaceId: "w1", workspaces: [testWorkspace("w1", true)] } };
    case "workspace_layout_get":
      return { ok: true, value: testLayout("w1", [{ id: "tasks-1", title: "Tasks", kind: "tasks" }]) };
    case "ssh_tasks_list":
      return { ok: true, value: listed() };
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

/** The readings of tasks and connections since the last look (a layout save the page makes
 * meanwhile is none of them). */
function asked(): string[] {
  return calls
    .splice(0)
    .filter((c) => c.cmd.startsWith("ssh_"))
    .map((c) => (c.cmd === "ssh_task_get" ? `${c.cmd} ${c.args.taskId}` : c.cmd));
}

before(() => installScriptedNative(win, answer));

describe("the tasks list follows the file", () => {
  it("reads the tasks a batch names and puts them in their places, as reading the list afresh would show it", async () => {
    const store = await import("../src/app/store");
    const tasks = await import("../src/areas/tasks/tasks-store");
    await store.startUp();
    await tasks.loadTasks();
    asked();
    const shown = () => tasks.tasks.value.map((t) => `${t.id} ${t.name} ${t.description}`);
    const afresh = () => listed().map((t) => `${t.id} ${t.name} ${t.description}`);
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
        asks: ["ssh_task_get t3"],
        shows: ["t3 C ", "t1 A more", "t2 B "],
      },
      {
        name: "a task renamed takes its place by name",
        write: () => {
          stored.set("t4", task("t4", "b", 1));
          stored.set("t2", task("t2", "a", 1));
        },
        batch: [["sshTask", "t4", "created"], ["sshTask", "t2", "updated"]],
        asks: ["ssh_task_get t4", "ssh_task_get t2"],
        shows: ["t3 C ", "t1 A more", "t2 a ", "t4 b "],
      },
      {
        name: "tasks placed anew",
        write: () => {
          stored.set("t3", task("t3", "C", 2));
          stored.set("t1", task("t1", "A", 1, "more"));
        },
        batch: [["sshTask", "t3", "updated"], ["sshTask", "t1", "updated"]],
        asks: ["ssh_task_get t3", "ssh_task_get t1"],
        shows: ["t1 A more", "t2 a ", "t4 b ", "t3 C "],
      },
      { name: "a task deleted", write: () => stored.delete("t1"), batch: [["sshTask", "t1", "deleted"]], asks: [], shows: ["t2 a ", "t4 b ", "t3 C "] },
      { name: "a task gone before it is read", write: () => stored.delete("t4"), batch: [["sshTask", "t4", "updated"]], asks: ["ssh_task_get t4"], shows: ["t2 a ", "t3 C "] },
    ];
    for (const c of cases) {
      c.write();
      await changed(...c.batch);
      assert.deepEqual(asked(), c.asks, `${c.name}: what is read`);
      assert.deepEqual(shown(), c.shows, `${c.name}: the list`);
      assert.deepEqual(shown(), afresh(), `${c.name}: the list as read afresh`);
    }

    // A bulk write reads the list whole.
    const bulk: [string, string, string][] = [];
    for (let i = 0; i < 51; i++) {
      stored.set(`k${i}`, task(`k${i}`, `K${i}`, 3));
      bulk.push(["sshTask", `k${i}`, "created"]);
    }
    await changed(...bulk);
    assert.deepEqual(asked().sort(), ["ssh_connections_list", "ssh_tasks_list"]);
    assert.deepEqual(shown(), afresh());
  });
});
