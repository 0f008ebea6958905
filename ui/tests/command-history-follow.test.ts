// The SSH command history search follows the file command by command, against a scripted native
// side: a batch reads the commands it names through the same search, and leaves the list as
// searching afresh would show it; a bulk write, one shown leaving a full list, or a search asked
// since, searches again once.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { installScriptedNative, readingsOf, recordsAnnouncer, scriptedAnswer, settle, type RecordChange as Change, type ScriptedCall } from "./fixtures";
import type { SshCommandHistoryEntry, SshCommandHistoryQuery } from "../src/native/commands/ssh";

const win: Record<string, unknown> = {};
const calls: ScriptedCall[] = [];

/** The commands stored. */
const file = new Map<string, SshCommandHistoryEntry>();
let clock = 0;
const stamp = () => `2026-01-01T00:00:${String(++clock).padStart(2, "0")}+00:00`;
const run = (id: string, command: string, workspaceId = "w1", executedAt = stamp()) =>
  file.set(id, { id, workspaceId, connectionId: "c1", sessionId: null, command, cwd: null, exitCode: 0, durationMs: null, redacted: false, executedAt });

/** The search the program gives: its matches, the latest first, then the greater id; at most its limit (200 at most). */
const search = (q: SshCommandHistoryQuery, ids?: readonly string[]) =>
  [...file.values()]
    .filter((e) => e.workspaceId === q.workspaceId && (!q.search || e.command.toLowerCase().includes(q.search.toLowerCase())) && (!ids || ids.includes(e.id)))
    .sort((a, b) => (a.executedAt > b.executedAt ? -1 : a.executedAt < b.executedAt ? 1 : a.id > b.id ? -1 : 1))
    .slice(0, ids ? Infinity : Math.min(q.limit ?? 100, 200));

const answer = scriptedAnswer(calls, (cmd, args) => {
  switch (cmd) {
    case "ssh_command_history_list":
      return { ok: true, value: search(args.query as SshCommandHistoryQuery) };
    case "ssh_command_history_of":
      return { ok: true, value: search(args.query as SshCommandHistoryQuery, args.ids as string[]) };
  }
});

const announce = recordsAnnouncer(win, "sshCommandHistory");
const asked = () => readingsOf(calls, "ssh_command_history_", "ssh_command_history_of", (args) => `${(args.query as SshCommandHistoryQuery).search} ${(args.ids as string[]).join(" ")}`);

before(() => installScriptedNative(win, answer));

describe("the SSH command history search follows the file", () => {
  it("applies each batch by id through the search, as searching afresh would show it", async () => {
    const store = await import("../src/app/store");
    const { followShownCommandHistory } = await import("../src/areas/ssh/command-history-follow");
    const { commandHistoryList } = await import("../src/native/commands/ssh");
    run("e1", "git status");
    run("e2", "ls");
    await store.startUp();
    let query: SshCommandHistoryQuery = { workspaceId: "w1", search: "git", limit: 3 };
    let shown: { query: SshCommandHistoryQuery; list: SshCommandHistoryEntry[] } | null = null;
    const readAll = async () => {
      const q = query;
      shown = { query: q, list: await commandHistoryList(q) };
    };
    await readAll();
    const stop = followShownCommandHistory({ query: () => query, get: () => shown, set: (q, list) => (shown = { query: q, list }), readAll });
    asked();
    const cases: { name: string; write: () => void; batches: Change[][]; asks: string[] }[] = [
      { name: "a match run", write: () => run("e3", "GIT log"), batches: [[["w1", "e3", "created"]]], asks: ["of git e3"] },
      { name: "a command the search does not match", write: () => run("e4", "make"), batches: [[["w1", "e4", "created"]]], asks: ["of git e4"] },
      { name: "a match run again comes first", write: () => run("e1", "git status"), batches: [[["w1", "e1", "updated"]]], asks: ["of git e1"] },
      { name: "one not shown deleted", write: () => file.delete("e2"), batches: [[["w1", "e2", "deleted"]]], asks: [] },
      { name: "a command of another workspace", write: () => run("x1", "git push", "w2"), batches: [[["w2", "x1", "created"]]], asks: [] },
      { name: "a match fills the list", write: () => run("e5", "git diff"), batches: [[["w1", "e5", "created"]]], asks: ["of git e5"] },
      { name: "a match new in a full list pushes the oldest out", write: () => run("e6", "git add"), batches: [[["w1", "e6", "created"]]], asks: ["of git e6"] },
      { name: "one shown deleted from a full list lets an older one in", write: () => file.delete("e5"), batches: [[["w1", "e5", "deleted"]]], asks: ["ssh_command_history_list"] },
      {
        name: "one shown that no longer matches leaves a full list",
        write: () => file.set("e6", { ...file.get("e6")!, command: "rm -rf build" }),
        batches: [[["w1", "e6", "updated"]]],
        asks: ["of git e6", "ssh_command_history_list"],
      },
      {
        name: "a search asked since searches again",
        write: () => {
          query = { workspaceId: "w1", search: "ls", limit: 3 };
          run("e7", "ls -la");
        },
        batches: [[["w1", "e7", "created"]]],
        asks: ["ssh_command_history_list"],
      },
      {
        name: "a burst",
        write: () => {
          run("e8", "ls /tmp");
          file.delete("e7");
          run("e9", "lsblk");
        },
        batches: [[["w1", "e8", "created"]], [["w1", "e7", "deleted"]], [["w1", "e9", "created"]]],
        asks: ["of ls e8", "of ls e9"],
      },
    ];
    for (const c of cases) {
      c.write();
      for (const b of c.batches) announce(...b);
      await settle();
      assert.equal(JSON.stringify(shown), JSON.stringify({ query, list: search(query) }), c.name);
      assert.deepEqual(asked(), c.asks, c.name);
    }

    query = { workspaceId: "w1", search: null, limit: 200 };
    await readAll();
    const bulk: Change[] = [];
    for (let i = 0; i < 250; i++) {
      run(`b${i}`, `echo ${i}`);
      bulk.push(["w1", `b${i}`, "created"]);
    }
    asked();
    announce(...bulk);
    await settle();
    assert.equal(JSON.stringify(shown), JSON.stringify({ query, list: search(query) }), "a bulk write");
    assert.deepEqual(asked(), ["ssh_command_history_list"], "a bulk write");
    stop();
  });
});
