// The workspace's environments follow the file change by change, against a scripted native
// side: a batch reads the environments it names and those holding a variable it names, by id,
// once for a burst, and leaves the list as reading it whole would show it; a bulk write reads
// the list whole once.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { announceRecords, installScriptedNative, readingsOf, scriptedAnswer, settle, type ScriptedCall } from "./fixtures";

const win: Record<string, unknown> = {};
const calls: ScriptedCall[] = [];

interface Env {
  id: string;
  workspaceId: string;
  name: string;
  sortOrder: number;
  createdAt: string;
}
interface Var {
  id: string;
  environmentId: string;
  key: string;
  sortOrder: number;
  createdAt: string;
  deleted: boolean;
}
/** The live environments stored, and the variables (deleted ones kept as rows); the one active on this device. */
const envs = new Map<string, Env>();
const vars = new Map<string, Var>();
let active: string | null = null;
let clock = 0;
const stamp = () => `2026-01-01T00:00:${String(++clock).padStart(6, "0")}Z`;
const env = (id: string, name: string, sortOrder: number, workspaceId = "w1") =>
  envs.set(id, { id, workspaceId, name, sortOrder, createdAt: envs.get(id)?.createdAt ?? stamp() });
const variable = (id: string, environmentId: string, key: string, deleted = false) =>
  vars.set(id, { id, environmentId, key, sortOrder: 0, createdAt: vars.get(id)?.createdAt ?? stamp(), deleted });

const byPlace = (a: { sortOrder: number; createdAt: string; id: string }, b: { sortOrder: number; createdAt: string; id: string }) =>
  a.sortOrder - b.sortOrder || (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : a.id < b.id ? -1 : 1);

/** The list the program gives: the workspace's live environments with their live variables, by place. */
const listOf = (workspaceId: string, pick: (e: Env) => boolean = () => true) =>
  [...envs.values()]
    .filter((e) => e.workspaceId === workspaceId && pick(e))
    .sort(byPlace)
    .map((e) => ({
      ...e,
      isActive: e.id === active,
      updatedAt: "t",
      deletedAt: null,
      revision: 1,
      variables: [...vars.values()]
        .filter((v) => v.environmentId === e.id && !v.deleted)
        .sort(byPlace)
        .map(({ deleted: _deleted, ...v }) => ({ ...v, workspaceId, value: "v", isSecret: false, isEnabled: true })),
    }));

/** The list in the API client's flat form, as the program gives it. */
const flatListOf = (workspaceId: string) =>
  listOf(workspaceId).map((e) => ({
    id: e.id,
    workspaceId: e.workspaceId,
    name: e.name,
    variables: e.variables.map((v) => ({ key: v.key, value: v.value, enabled: v.isEnabled })),
    isActive: e.isActive,
    createdAt: e.createdAt,
    updatedAt: e.updatedAt,
  }));

const answer = scriptedAnswer(calls, (cmd, args) => {
  switch (cmd) {
    case "workspace_environments_list":
      return { ok: true, value: listOf(args.workspaceId as string) };
    case "api_environments_list":
      return { ok: true, value: flatListOf(args.workspaceId as string) };
    case "workspace_environments_of": {
      const named = new Set(args.environmentIds as string[]);
      for (const id of args.variableIds as string[]) if (vars.has(id)) named.add(vars.get(id)!.environmentId);
      return { ok: true, value: listOf(args.workspaceId as string, (e) => named.has(e.id)) };
    }
  }
});

type Change = [workspaceId: string, entityType: string, entityId: string, change: string];
const announce = (...records: Change[]) =>
  announceRecords(
    win,
    records.map(([workspaceId, entityType, entityId, change]) => ({ entityType, workspaceId, entityId, change })),
  );
/** The environments' readings since the last look. */
const asked = () =>
  readingsOf(calls, "workspace_environments_", "workspace_environments_of", (args) => `[${(args.environmentIds as string[]).join(" ")}] [${(args.variableIds as string[]).join(" ")}]`);

before(() => installScriptedNative(win, answer));

describe("the environments follow the file", () => {
  it("apply each batch by id, as reading the list afresh would show it", async () => {
    const store = await import("../src/app/store");
    env("e1", "Staging", 0);
    env("e2", "Live", 1);
    env("x1", "Elsewhere", 0, "w2");
    variable("v1", "e1", "host");
    variable("v2", "e2", "token");
    await store.startUp();
    asked();
    const shown = () => JSON.stringify(store.environments.value);
    const E = "workspaceEnvironment";
    const V = "workspaceEnvironmentVariable";
    const cases: { name: string; write: () => void; batches: Change[][]; asks: string[] }[] = [
      { name: "one created", write: () => env("e3", "Test", 2), batches: [[["w1", E, "e3", "created"]]], asks: ["of [e3] []"] },
      { name: "one moved first", write: () => env("e3", "Test", -1), batches: [[["w1", E, "e3", "updated"]]], asks: ["of [e3] []"] },
      { name: "a variable added", write: () => variable("v3", "e1", "port"), batches: [[["w1", V, "v3", "created"]]], asks: ["of [] [v3]"] },
      { name: "a variable deleted", write: () => variable("v1", "e1", "host", true), batches: [[["w1", V, "v1", "deleted"]]], asks: ["of [e1] [v1]"] },
      { name: "a variable gone from the file", write: () => vars.delete("v2"), batches: [[["w1", V, "v2", "deleted"]]], asks: ["of [e2] [v2]"] },
      // Chosen by another process: the environment left and the one chosen are announced changed.
      { name: "one made active", write: () => (active = "e1"), batches: [[["w1", E, "e1", "updated"]]], asks: ["of [e1] []"] },
      { name: "another made active", write: () => (active = "e2"), batches: [[["w1", E, "e1", "updated"], ["w1", E, "e2", "updated"]]], asks: ["of [e1 e2] []"] },
      { name: "one deleted", write: () => envs.delete("e3"), batches: [[["w1", E, "e3", "deleted"]]], asks: ["of [e3] []"] },
      { name: "a delete of what is not listed", write: () => {}, batches: [[["w1", E, "nothing", "deleted"]]], asks: ["of [nothing] []"] },
      { name: "a change of another workspace", write: () => env("x1", "Elsewhere again", 0, "w2"), batches: [[["w2", E, "x1", "updated"]]], asks: [] },
      { name: "an id of another workspace named as this one's", write: () => {}, batches: [[["w1", E, "x1", "updated"]]], asks: ["of [x1] []"] },
      {
        name: "a burst",
        write: () => {
          env("e4", "Demo", 5);
          env("e1", "Staging renamed", 0);
          variable("v4", "e2", "user");
        },
        batches: [[["w1", E, "e4", "created"]], [["w1", E, "e1", "updated"]], [["w1", V, "v4", "created"]]],
        asks: ["of [e4] []", "of [e1] [v4]"],
      },
    ];
    for (const c of cases) {
      c.write();
      for (const b of c.batches) announce(...b);
      await settle();
      assert.equal(shown(), JSON.stringify(listOf("w1")), c.name);
      assert.deepEqual(asked(), c.asks, c.name);
    }

    assert.equal(store.activeEnvironment.value?.id, "e2");

    const bulk: Change[] = [];
    for (let i = 0; i < 250; i++) {
      variable(`b${i}`, "e2", `bulk${i}`);
      bulk.push(["w1", V, `b${i}`, "created"]);
    }
    announce(...bulk);
    await settle();
    assert.equal(shown(), JSON.stringify(listOf("w1")));
    assert.deepEqual(asked(), ["workspace_environments_list"]);
  });

  it("the API client's flat list is the frame's, read by id, never the flat list again", async () => {
    const state = await import("../src/areas/api/state");
    const flat = await import("../src/areas/api/Environments");
    await flat.reloadApiEnvironments();
    const stop = flat.followFlatEnvironments();
    asked();
    calls.splice(0);
    const E = "workspaceEnvironment";
    const V = "workspaceEnvironmentVariable";
    const cases: { name: string; write: () => void; batch: Change[]; asks: string[] }[] = [
      { name: "one renamed", write: () => env("e1", "Staging again", 0), batch: [["w1", E, "e1", "updated"]], asks: ["of [e1] []"] },
      { name: "a variable added", write: () => variable("v9", "e2", "path"), batch: [["w1", V, "v9", "created"]], asks: ["of [] [v9]"] },
      { name: "another made active", write: () => (active = "e1"), batch: [["w1", E, "e1", "updated"], ["w1", E, "e2", "updated"]], asks: ["of [e1 e2] []"] },
      { name: "one deleted", write: () => envs.delete("e4"), batch: [["w1", E, "e4", "deleted"]], asks: ["of [e4] []"] },
    ];
    for (const c of cases) {
      c.write();
      announce(...c.batch);
      await settle();
      assert.equal(JSON.stringify(state.apiEnvironments.value), JSON.stringify(flatListOf("w1")), c.name);
      assert.ok(!calls.some((call) => call.cmd === "api_environments_list"), c.name);
      assert.deepEqual(asked(), c.asks, c.name);
    }
    stop();
  });
});
