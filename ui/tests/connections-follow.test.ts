// The database and SSH connection lists follow the file change by change, against a scripted
// native side: each batch reads the connections it names by id, once for a burst, and leaves
// each list as reading it whole would show it; a bulk write reads each list whole once.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { installScriptedNative, recordsAnnouncer, scriptedAnswer, settle, type RecordChange as Change, type ScriptedCall } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: ScriptedCall[] = [];

type Kind = "database" | "ssh";
interface Row {
  id: string;
  workspaceId: string;
  kind: Kind;
  name: string;
  updatedAt: string;
}
/** The connections stored, live ones only. */
const file = new Map<string, Row>();
let clock = 0;
const stamp = () => `2026-01-01T00:00:${String(++clock).padStart(6, "0")}Z`;
const put = (id: string, kind: Kind, name: string, workspaceId = "w1", updatedAt = stamp()) => file.set(id, { id, workspaceId, kind, name, updatedAt });

/** The list the program gives: the workspace's live connections of the kind, the latest change first. */
const listOf = (kind: Kind, workspaceId: string, ids?: readonly string[]) =>
  [...file.values()]
    .filter((r) => r.kind === kind && r.workspaceId === workspaceId && (!ids || ids.includes(r.id)))
    .sort((a, b) => (a.updatedAt > b.updatedAt ? -1 : a.updatedAt < b.updatedAt ? 1 : 0))
    .map(({ kind: _kind, ...r }) => ({ ...r, createdAt: "t" }));

const answer = scriptedAnswer(
  calls,
  (cmd, args) => {
    switch (cmd) {
      case "database_connections_list":
        return { ok: true, value: listOf("database", args.workspaceId as string) };
      case "database_connections_of":
        return { ok: true, value: listOf("database", args.workspaceId as string, args.connectionIds as string[]) };
      case "ssh_connections_list":
        return { ok: true, value: listOf("ssh", args.workspaceId as string) };
      case "ssh_connections_of":
        return { ok: true, value: listOf("ssh", args.workspaceId as string, args.connectionIds as string[]) };
    }
  },
  [{ id: "db-1", title: "Databases", kind: "database" }],
);

/** The program's event for connections changed, as the shell delivers it. */
const announce = recordsAnnouncer(win, "connection");

/** The connection readings since the last look, with the ids an `_of` read names. */
const asked = () =>
  calls
    .splice(0)
    .filter((c) => c.cmd.includes("_connections_"))
    .map((c) => (c.cmd.endsWith("_of") ? `${c.cmd} ${(c.args.connectionIds as string[]).join(" ")}` : c.cmd));

before(() => {
  installScriptedNative(win, answer);
  const g = globalThis as unknown as { requestAnimationFrame?: unknown; document?: unknown };
  g.requestAnimationFrame ??= (fn: () => void) => setTimeout(fn, 0);
  g.document ??= { querySelector: () => null, activeElement: null };
});

describe("the connection lists follow the file", () => {
  it("apply each batch by id, as reading the lists afresh would show them", async () => {
    const store = await import("../src/app/store");
    const db = await import("../src/areas/db/db-store");
    const ssh = await import("../src/areas/ssh/ssh-store");
    put("d1", "database", "Orders");
    put("d2", "database", "Users");
    put("s1", "ssh", "Box");
    put("x1", "database", "Elsewhere", "w2");
    await store.startUp();
    await db.loadConnections();
    await ssh.loadConnections();
    asked();
    const shown = () => ({
      database: db.connections.value.map((c) => `${c.id} ${c.name}`),
      ssh: ssh.connections.value.map((c) => `${c.id} ${c.name}`),
    });
    const afresh = () => ({
      database: listOf("database", "w1").map((c) => `${c.id} ${c.name}`),
      ssh: listOf("ssh", "w1").map((c) => `${c.id} ${c.name}`),
    });
    const cases: { name: string; write: () => void; batches: Change[][]; asks: string[] }[] = [
      { name: "one created", write: () => put("d3", "database", "Stock"), batches: [[["w1", "d3", "created"]]], asks: ["database_connections_of d3", "ssh_connections_of d3"] },
      {
        name: "an old one changed comes first",
        write: () => put("d1", "database", "Orders renamed"),
        batches: [[["w1", "d1", "updated"]]],
        asks: ["database_connections_of d1", "ssh_connections_of d1"],
      },
      {
        name: "one changed without its time moving keeps its place",
        write: () => put("d2", "database", "Users again", "w1", file.get("d2")!.updatedAt),
        batches: [[["w1", "d2", "updated"]]],
        asks: ["database_connections_of d2", "ssh_connections_of d2"],
      },
      { name: "one deleted", write: () => file.delete("d3"), batches: [[["w1", "d3", "deleted"]]], asks: [] },
      { name: "a delete of what is not listed", write: () => {}, batches: [[["w1", "nothing", "deleted"]]], asks: [] },
      {
        name: "created and deleted in one batch",
        write: () => {},
        batches: [[["w1", "d9", "created"], ["w1", "d9", "deleted"]]],
        asks: [],
      },
      {
        name: "deleted and restored in one batch",
        write: () => put("s1", "ssh", "Box"),
        batches: [[["w1", "s1", "deleted"], ["w1", "s1", "restored"]]],
        asks: ["database_connections_of s1", "ssh_connections_of s1"],
      },
      {
        name: "a change of another workspace",
        write: () => put("x1", "database", "Elsewhere renamed", "w2"),
        batches: [[["w2", "x1", "updated"]]],
        asks: [],
      },
      {
        name: "an id of another workspace named as this one's",
        write: () => put("x2", "database", "Not ours", "w2"),
        batches: [[["w1", "x2", "created"]]],
        asks: ["database_connections_of x2", "ssh_connections_of x2"],
      },
      {
        name: "a burst",
        write: () => {
          put("s2", "ssh", "Gate");
          put("d4", "database", "Audit");
          put("d1", "database", "Orders at last");
          file.delete("d2");
        },
        batches: [[["w1", "s2", "created"]], [["w1", "d4", "created"]], [["w1", "d1", "updated"], ["w1", "d2", "deleted"]]],
        asks: ["database_connections_of s2", "ssh_connections_of s2", "database_connections_of d4 d1", "ssh_connections_of d4 d1"],
      },
    ];
    for (const c of cases) {
      c.write();
      for (const b of c.batches) announce(...b);
      await settle();
      assert.deepEqual(shown(), afresh(), c.name);
      assert.deepEqual(asked().sort(), [...c.asks].sort(), c.name);
    }
    assert.equal(db.connectionsListedFor.value, "w1");

    // A bulk write: each list read whole once, nothing by id.
    const bulk: Change[] = [];
    for (let i = 0; i < 250; i++) {
      put(`b${i}`, i % 2 ? "ssh" : "database", `Bulk ${i}`);
      bulk.push(["w1", `b${i}`, "created"]);
    }
    announce(...bulk);
    await settle();
    assert.deepEqual(shown(), afresh());
    assert.deepEqual(asked().sort(), ["database_connections_list", "ssh_connections_list"]);
  });
});
