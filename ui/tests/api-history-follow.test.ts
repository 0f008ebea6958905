// The API client's history follows the file change by change, against a scripted native side:
// a batch reads the entries it names by id and leaves the list as reading it whole would show
// it (the newest 200); one removed from a full list, and a bulk write, read the list whole.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { installScriptedNative, readingsOf, recordsAnnouncer, scriptedAnswer, settle, type RecordChange as Change, type ScriptedCall } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: ScriptedCall[] = [];

/** The history stored: workspace and time of each send. */
const file = new Map<string, { workspaceId: string; createdAt: string }>();
let clock = 0;
const send = (id: string, workspaceId = "w1", createdAt = `2026-01-01T00:00:${String(++clock).padStart(6, "0")}Z`) => file.set(id, { workspaceId, createdAt });

/** The list the program gives: the workspace's entries, newest first, at most `limit`. */
const listOf = (workspaceId: string, ids?: readonly string[], limit = 200) =>
  [...file]
    .filter(([id, h]) => h.workspaceId === workspaceId && (!ids || ids.includes(id)))
    .sort(([, a], [, b]) => (a.createdAt > b.createdAt ? -1 : a.createdAt < b.createdAt ? 1 : 0))
    .slice(0, ids ? undefined : limit)
    .map(([id, h]) => ({ id, workspaceId: h.workspaceId, name: null, method: "GET", url: `https://a.test/${id}`, status: 200, durationMs: 1, createdAt: h.createdAt, updatedAt: h.createdAt }));

const answer = scriptedAnswer(calls, (cmd, args) => {
  switch (cmd) {
    case "api_history_list":
      return { ok: true, value: listOf(args.workspaceId as string, undefined, (args.limit as number | null) ?? 50) };
    case "api_history_of":
      return { ok: true, value: listOf(args.workspaceId as string, args.ids as string[]) };
    case "api_collection_list":
    case "api_collection_folders_list":
    case "api_saved_request_summaries":
      return { ok: true, value: [] };
  }
});

const announce = recordsAnnouncer(win, "apiHistory");
/** The history's readings since the last look. */
const asked = () => readingsOf(calls, "api_history_", "api_history_of", "ids");

before(() => {
  installScriptedNative(win, answer);
  const g = globalThis as unknown as { requestAnimationFrame?: unknown; document?: unknown };
  g.requestAnimationFrame ??= (fn: () => void) => setTimeout(fn, 0);
  g.document ??= { querySelector: () => null, activeElement: null };
});

describe("the API history follows the file", () => {
  it("applies each batch by id, as reading the newest entries afresh would show them", async () => {
    const store = await import("../src/app/store");
    const state = await import("../src/areas/api/state");
    send("h1");
    send("h2");
    send("x1", "w2");
    await store.startUp();
    await state.loadApi();
    await settle();
    asked();
    const ids = () => state.history.value.map((h) => h.id).join(" ");
    const afresh = () =>
      listOf("w1")
        .map((h) => h.id)
        .join(" ");
    const many = (from: number, n: number) => [...Array(n).keys()].map((i) => `m${from + i}`);
    const cases: { name: string; write: () => void; batches: Change[][]; asks: string[] }[] = [
      { name: "one sent elsewhere", write: () => send("h3"), batches: [[["w1", "h3", "created"]]], asks: ["of h3"] },
      { name: "one with an older time", write: () => send("h0", "w1", "2025-01-01T00:00:00Z"), batches: [[["w1", "h0", "created"]]], asks: ["of h0"] },
      { name: "one removed", write: () => file.delete("h2"), batches: [[["w1", "h2", "deleted"]]], asks: [] },
      { name: "a send of another workspace", write: () => send("x2", "w2"), batches: [[["w2", "x2", "created"]]], asks: [] },
      { name: "an id of another workspace named as this one's", write: () => {}, batches: [[["w1", "x1", "created"]]], asks: ["of x1"] },
      {
        name: "a burst",
        write: () => {
          send("h4");
          send("h5");
          file.delete("h3");
        },
        batches: [[["w1", "h4", "created"]], [["w1", "h5", "created"]], [["w1", "h3", "deleted"]]],
        asks: ["of h4", "of h5"],
      },
      {
        name: "the list filled: the oldest fall out",
        write: () => many(0, 199).forEach((id) => send(id)),
        batches: [many(0, 199).map((id): Change => ["w1", id, "created"])],
        asks: [`of ${many(0, 199).join(" ")}`],
      },
      { name: "one removed from the full list lets an older one in", write: () => file.delete("m50"), batches: [[["w1", "m50", "deleted"]]], asks: ["api_history_list"] },
    ];
    for (const c of cases) {
      c.write();
      for (const b of c.batches) announce(...b);
      await settle();
      assert.equal(ids(), afresh(), c.name);
      assert.deepEqual(asked(), c.asks, c.name);
    }
    assert.equal(state.history.value.length, 200);
    assert.ok(!calls.some((c) => c.cmd === "api_history_detail"), "no entry is read whole");
  });
});
