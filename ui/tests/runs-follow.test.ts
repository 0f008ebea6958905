// A task's runs and a flow's runs follow the file run by run, against a scripted native side: a
// batch reads the runs it names by id (those of another task or flow are left out), and leaves
// the list as reading it whole would show it; a bulk write, and a run gone from a full list of
// the latest flow runs, read the list whole once.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import type { FlowRunSummary } from "../src/native/commands/flows";
import type { SshTaskRun } from "../src/native/commands/ssh";
import { installScriptedNative, readingsOf, recordsAnnouncer, scriptedAnswer, settle, type RecordChange as Change, type ScriptedCall } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: ScriptedCall[] = [];

interface Run {
  id: string;
  workspaceId: string;
  owner: string;
  startedAt: string;
  status: string;
}
/** The runs stored, of tasks and flows alike. */
const file = new Map<string, Run>();
let clock = 0;
const stamp = () => `2026-01-01T00:${String(Math.floor(clock / 60)).padStart(2, "0")}:${String(clock++ % 60).padStart(2, "0")}+00:00`;
const start = (id: string, owner = "own", workspaceId = "w1", startedAt = stamp()) => file.set(id, { id, workspaceId, owner, startedAt, status: "running" });
const end = (id: string) => file.set(id, { ...file.get(id)!, status: "done" });

/** The list the program gives: the owner's runs, the latest start first, then the greater id; at most `limit`. */
const listOf = (workspaceId: string, owner: string, ids?: readonly string[], limit = Infinity) =>
  [...file.values()]
    .filter((r) => r.workspaceId === workspaceId && r.owner === owner && (!ids || ids.includes(r.id)))
    .sort((a, b) => (a.startedAt > b.startedAt ? -1 : a.startedAt < b.startedAt ? 1 : a.id > b.id ? -1 : 1))
    .slice(0, limit)
    .map((r) => ({ id: r.id, startedAt: r.startedAt, status: r.status, finishedAt: null }));

const answer = scriptedAnswer(calls, (cmd, args) => {
  const ws = args.workspaceId as string;
  switch (cmd) {
    case "ssh_task_runs_list":
      return { ok: true, value: listOf(ws, args.taskId as string) };
    case "ssh_task_runs_of":
      return { ok: true, value: listOf(ws, args.taskId as string, args.runIds as string[]) };
    case "flow_runs_list":
      return { ok: true, value: listOf(ws, args.flowId as string, undefined, 100) };
    case "flow_runs_of":
      return { ok: true, value: listOf(ws, args.flowId as string, args.runIds as string[]) };
  }
});

before(() => installScriptedNative(win, answer));

type Shown = { workspaceId: string; list: { id: string }[] } | null;

/** A table of writes and the batches that announce them, with the readings each gives. */
const CASES: { name: string; write: () => void; batches: Change[][]; asks: string[] }[] = [
  { name: "a run started", write: () => start("r3"), batches: [[["w1", "r3", "created"]]], asks: ["of r3"] },
  { name: "a run ended keeps its place", write: () => end("r1"), batches: [[["w1", "r1", "updated"]]], asks: ["of r1"] },
  { name: "a run of another is left out", write: () => start("x1", "another"), batches: [[["w1", "x1", "created"]]], asks: ["of x1"] },
  { name: "a run of another workspace", write: () => start("y1", "own", "w2"), batches: [[["w2", "y1", "created"]]], asks: [] },
  { name: "two runs of one start time: the greater id first", write: () => (start("r5", "own", "w1", "2026-01-01T00:00:01+00:00"), start("r4", "own", "w1", "2026-01-01T00:00:01+00:00")), batches: [[["w1", "r4", "created"], ["w1", "r5", "created"]]], asks: ["of r4 r5"] },
  { name: "a run deleted", write: () => file.delete("r2"), batches: [[["w1", "r2", "deleted"]]], asks: [] },
  {
    name: "a burst",
    write: () => {
      start("r6");
      end("r3");
      file.delete("r1");
    },
    batches: [[["w1", "r6", "created"]], [["w1", "r3", "updated"]], [["w1", "r1", "deleted"]]],
    asks: ["of r6", "of r3"],
  },
];

for (const kind of [
  { name: "task", prefix: "ssh_task_runs_", list: "ssh_task_runs_list", entityType: "sshTaskRun" },
  { name: "flow", prefix: "flow_runs_", list: "flow_runs_list", entityType: "flowRun" },
]) {
  describe(`a ${kind.name}'s runs follow the file`, () => {
    it("apply each batch by id, as reading the list afresh would show it", async () => {
      const store = await import("../src/app/store");
      const { followShown } = await import("../src/areas/connections/follow-shown");
      const { taskRunsShown } = await import("../src/areas/tasks/runs-follow");
      const { flowRunsShown } = await import("../src/areas/flows/runs-follow");
      const { taskRunsList } = await import("../src/native/commands/ssh");
      const { flowRunsList } = await import("../src/native/commands/flows");
      file.clear();
      start("r1");
      start("r2");
      await store.startUp();
      const read = kind.name === "task" ? () => taskRunsList("w1", "own") : () => flowRunsList("w1", "own");
      const limit = kind.name === "task" ? Infinity : 100;
      let shown: Shown = null;
      const readAll = async () => {
        shown = { workspaceId: "w1", list: await read() };
      };
      await readAll();
      const announce = recordsAnnouncer(win, kind.entityType);
      const asked = () => readingsOf(calls, kind.prefix, kind.prefix + "of", "runIds");
      const shownAs = <T extends { id: string }>() => ({
        get: () => shown as { workspaceId: string; list: T[] } | null,
        set: (workspaceId: string, list: T[]) => void (shown = { workspaceId, list }),
      });
      const stop =
        kind.name === "task"
          ? followShown(taskRunsShown("own"), () => "w1", shownAs<SshTaskRun>(), readAll)
          : followShown(flowRunsShown("own"), () => "w1", shownAs<FlowRunSummary>(), readAll);
      asked();
      const keys = () => JSON.stringify((shown as Shown)?.list);
      for (const c of CASES) {
        c.write();
        for (const b of c.batches) announce(...b);
        await settle();
        assert.equal(keys(), JSON.stringify(listOf("w1", "own", undefined, limit)), c.name);
        assert.deepEqual(asked(), c.asks, c.name);
      }

      // A bulk write: read whole once.
      const bulk: Change[] = [];
      for (let i = 0; i < 250; i++) {
        start(`b${i}`);
        bulk.push(["w1", `b${i}`, "created"]);
      }
      announce(...bulk);
      await settle();
      assert.equal(keys(), JSON.stringify(listOf("w1", "own", undefined, limit)), "a bulk write");
      assert.deepEqual(asked(), [kind.list], "a bulk write");

      if (limit !== Infinity) {
        // The latest runs only: a new one pushes the oldest shown out; one shown gone lets an older one in.
        start("n1");
        announce(["w1", "n1", "created"]);
        await settle();
        assert.equal(keys(), JSON.stringify(listOf("w1", "own", undefined, limit)), "a run new in a full list");
        assert.deepEqual(asked(), ["of n1"]);
        file.delete("n1");
        announce(["w1", "n1", "deleted"]);
        await settle();
        assert.equal(keys(), JSON.stringify(listOf("w1", "own", undefined, limit)), "a run gone from a full list");
        assert.deepEqual(asked(), [kind.list]);
      }
      stop();
    });
  });
}
