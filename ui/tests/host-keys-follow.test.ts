// The trusted host keys follow the file server by server, against a scripted native side: a
// batch reads the keys of the servers it names (a server may hold a key of each type, and a
// deleted key may leave another), once for a burst, and leaves the list as reading it whole
// would show it; a bulk write reads the list whole once.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { installScriptedNative, listAndOf, readingsOf, recordsAnnouncer, scriptedAnswer, settle, type RecordChange as Change, type ScriptedCall } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: ScriptedCall[] = [];

interface Key {
  workspaceId: string;
  host: string;
  port: number;
  type: string;
  createdAt: string;
}
/** The keys stored, by workspace, server and key type. */
const file = new Map<string, Key>();
let clock = 0;
const stamp = () => `2026-01-01T00:00:${String(++clock).padStart(2, "0")}+00:00`;
const trust = (host: string, port: number, type = "", createdAt = stamp(), workspaceId = "w1") =>
  file.set(`${workspaceId} ${host}:${port} ${type}`, { workspaceId, host, port, type, createdAt });
const forget = (host: string, port: number, type = "") => file.delete(`w1 ${host}:${port} ${type}`);

/** The list the program gives: the newest first, then by host, port and key type. */
const listOf = (workspaceId: string, servers?: readonly string[]) =>
  [...file.values()]
    .filter((k) => k.workspaceId === workspaceId && (!servers || servers.includes(`${k.host}:${k.port}`)))
    .sort((a, b) => (a.createdAt > b.createdAt ? -1 : a.createdAt < b.createdAt ? 1 : a.host < b.host ? -1 : a.host > b.host ? 1 : a.port - b.port || (a.type < b.type ? -1 : 1)))
    .map((k) => ({ workspaceId: k.workspaceId, host: k.host, port: k.port, fingerprint: `SHA256:${k.host}${k.type}`, createdAt: k.createdAt }));

const answer = scriptedAnswer(calls, listAndOf("ssh_host_key_list", "ssh_host_keys_of", "servers", listOf));

const announce = recordsAnnouncer(win, "sshHostKey");
const asked = () => readingsOf(calls, "ssh_host_key", "ssh_host_keys_of", "servers");

before(() => installScriptedNative(win, answer));

describe("the host keys follow the file", () => {
  it("apply each batch by server, as reading the list afresh would show it", async () => {
    const store = await import("../src/app/store");
    const { followShownHostKeys } = await import("../src/areas/ssh/host-keys-follow");
    const { hostKeyList } = await import("../src/native/commands/ssh");
    trust("a.test", 22);
    trust("b.test", 2222);
    await store.startUp();
    let shown: { workspaceId: string; list: Awaited<ReturnType<typeof hostKeyList>> } | null = null;
    const readAll = async () => {
      shown = { workspaceId: "w1", list: await hostKeyList("w1") };
    };
    await readAll();
    const stop = followShownHostKeys({ workspaceId: () => "w1", get: () => shown, set: (workspaceId, list) => (shown = { workspaceId, list }), readAll });
    asked();
    const keys = () => JSON.stringify(shown?.list);
    const at = "2026-01-01T00:00:50+00:00";
    const cases: { name: string; write: () => void; batches: Change[][]; asks: string[] }[] = [
      { name: "a server trusted", write: () => trust("c.test", 22), batches: [[["w1", "c.test:22", "created"]]], asks: ["of c.test:22"] },
      { name: "a second key type of a server", write: () => trust("a.test", 22, "ssh-rsa"), batches: [[["w1", "a.test:22", "created"]]], asks: ["of a.test:22"] },
      { name: "one of a server's keys forgotten leaves the other", write: () => forget("a.test", 22), batches: [[["w1", "a.test:22", "deleted"]]], asks: ["of a.test:22"] },
      { name: "a server's keys forgotten", write: () => forget("a.test", 22, "ssh-rsa"), batches: [[["w1", "a.test:22", "deleted"]]], asks: ["of a.test:22"] },
      {
        name: "keys imported at one time: by host, then port, then key type",
        write: () => {
          for (const [host, port, type] of [["z.test", 22, ""], ["::1", 22, "ssh-rsa"], ["m.test", 2200, ""], ["m.test", 22, ""], ["::1", 22, "ssh-ed25519"]] as const) trust(host, port, type, at);
        },
        batches: [[["w1", "z.test:22", "created"], ["w1", "::1:22", "created"], ["w1", "m.test:2200", "created"], ["w1", "m.test:22", "created"]]],
        asks: ["of z.test:22 ::1:22 m.test:2200 m.test:22"],
      },
      { name: "a key of the time of keys shown sorts among them by host", write: () => trust("n.test", 22, "", at), batches: [[["w1", "n.test:22", "created"]]], asks: ["of n.test:22"] },
      { name: "a key of another workspace", write: () => trust("a.test", 22, "", stamp(), "w2"), batches: [[["w2", "a.test:22", "created"]]], asks: [] },
      { name: "a server of none named", write: () => {}, batches: [[["w1", "none.test:22", "deleted"]]], asks: ["of none.test:22"] },
      {
        name: "a burst",
        write: () => {
          trust("b.test", 2222, "", stamp());
          forget("c.test", 22);
          trust("d.test", 22);
        },
        batches: [[["w1", "b.test:2222", "updated"]], [["w1", "c.test:22", "deleted"]], [["w1", "d.test:22", "created"]]],
        asks: ["of b.test:2222", "of c.test:22 d.test:22"],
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
      trust(`h${i}.test`, 22, "", at);
      bulk.push(["w1", `h${i}.test:22`, "created"]);
    }
    announce(...bulk);
    await settle();
    assert.equal(keys(), JSON.stringify(listOf("w1")));
    assert.deepEqual(asked(), ["ssh_host_key_list"]);
    stop();
  });
});
