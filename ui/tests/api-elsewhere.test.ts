// The API area follows the records the program says changed in the file, against a scripted
// native side: the tree is read again, a request changed elsewhere is followed when nothing was
// typed and marked when something was (a save then asks, and writes nothing; once marked, a
// save writes only what was typed onto the stored request, and asks about a part changed on
// both sides), and one deleted elsewhere keeps what was typed, to be saved as a new request or
// discarded once the person agrees; the history lists the sends of other processes.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { testLayout, testWorkspace } from "./fixtures";
import { MemoryStorage } from "./memory-storage";

const win: Record<string, unknown> = {};
const calls: { cmd: string; args: Record<string, unknown> }[] = [];

function stored(name: string, url: string) {
  return {
    id: "r1",
    workspaceId: "w1",
    name,
    collectionId: "c1",
    parentFolderId: null,
    sortOrder: 0,
    authJson: '{"type":"none"}',
    method: "GET",
    url,
    headersJson: "[]",
    queryJson: "[]",
    body: null,
    bodyKind: "none",
    settingsJson: "{}",
    preRequestScript: null,
    postResponseScript: null,
    scriptSchemaVersion: 1,
    createdAt: "t",
    updatedAt: "t",
    deletedAt: null,
    revision: 1,
    syncStatus: "local",
    remoteId: null,
  };
}

let record: ReturnType<typeof stored> | null = stored("One", "https://a.test/one");
/** The collections and folders the native side holds. */
const collectionRows = [{ id: "c1", workspaceId: "w1", name: "C", description: null, createdAt: "t", updatedAt: "t" }];
const folderRows: { id: string; collectionId: string; parentFolderId: string | null; name: string; sortOrder: number }[] = [];
const folderRecord = (f: (typeof folderRows)[number]) => ({ ...f, workspaceId: "w1", createdAt: "t", updatedAt: "t", deletedAt: null, revision: 1, syncStatus: "local", remoteId: null });
/** Other stored requests, by id. */
const others = new Map<string, ReturnType<typeof stored>>();
/** The history the native side lists, and how long its answer takes. */
let historyRows: { id: string }[] = [];
let historyDelay = 1;
let refuseNextUpdate = false;

function answer(cmd: string, args: Record<string, unknown>): { ok: boolean; value: unknown } {
  calls.push({ cmd, args });
  switch (cmd) {
    case "workspace_list":
      return { ok: true, value: { activeWorkspaceId: "w1", workspaces: [testWorkspace("w1", true)] } };
    case "workspace_layout_get":
      return { ok: true, value: testLayout("w1", [{ id: "api-1", title: "API", kind: "api" }]) };
    case "api_collection_list":
      return { ok: true, value: collectionRows };
    case "api_collections_of":
      return { ok: true, value: collectionRows.filter((c) => (args.collectionIds as string[]).includes(c.id)) };
    case "api_collection_folders_list":
      return { ok: true, value: folderRows.map(folderRecord) };
    case "api_collection_folders_of":
      return { ok: true, value: folderRows.filter((f) => (args.folderIds as string[]).includes(f.id)).map(folderRecord) };
    case "api_saved_request_summaries":
    case "api_saved_request_summaries_of":
      return {
        ok: true,
        value: [...(record ? [record] : []), ...others.values()]
          .filter((r) => cmd === "api_saved_request_summaries" || (args.requestIds as string[]).includes(r.id))
          .map((r) => ({ id: r.id, workspaceId: "w1", name: r.name, collectionId: "c1", parentFolderId: null, sortOrder: 0, method: "GET" })),
      };
    case "api_saved_request_get":
      if (others.has(args.requestId as string)) return { ok: true, value: others.get(args.requestId as string) };
      if (args.requestId !== record?.id) return { ok: false, value: { code: "NOT_FOUND", message: "request not found", details: null } };
      return record ? { ok: true, value: record } : { ok: false, value: { code: "NOT_FOUND", message: "request not found", details: null } };
    case "api_request_update":
    case "api_request_save": {
      // Another writer in between the page's read and its update: the program refuses it.
      if (cmd === "api_request_update" && refuseNextUpdate) {
        refuseNextUpdate = false;
        return { ok: false, value: { code: "ROW_CONFLICT", message: "row conflict: api request changed elsewhere since it was read: name", details: null } };
      }
      const input = args.input as { name: string; url: string };
      record = { ...stored(input.name, input.url), id: cmd === "api_request_save" ? "r2" : "r1" };
      return { ok: true, value: record };
    }
    case "api_request_duplicate": {
      const copy = { ...stored("One (copy)", "https://a.test/one"), id: "r1-copy", sortOrder: 1 };
      others.set(copy.id, copy);
      return { ok: true, value: copy };
    }
    case "api_history_list":
      return { ok: true, value: historyRows };
    case "api_history_of":
      return { ok: true, value: historyRows.filter((h) => (args.ids as string[]).includes(h.id)) };
    case "workspace_environments_list":
      return { ok: true, value: [] };
    default:
      return { ok: true, value: null };
  }
}

const settle = () => new Promise((r) => setTimeout(r, 30));

/** The program's event for records changed, as the shell delivers it. */
async function changed(...records: [entityType: string, entityId: string, change: string][]): Promise<void> {
  const payload = { records: records.map(([entityType, entityId, change]) => ({ entityType, workspaceId: "w1", entityId, change })) };
  (win.__ostrelIpc as (m: unknown) => void)({ kind: "event", event: "records://changed", payload });
  await settle();
  await settle();
}

before(() => {
  win.webkit = {
    messageHandlers: {
      ostrel: {
        postMessage(text: string) {
          const m = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
          const a = answer(m.cmd, m.args ?? {});
          const delay = m.cmd === "api_history_list" ? historyDelay : 1;
          setTimeout(() => (win.__ostrelIpc as (e: unknown) => void)({ kind: "reply", id: m.id, ok: a.ok, ...(a.ok ? { value: a.value } : { error: a.value }) }), delay);
        },
      },
    },
  };
  (globalThis as unknown as { window: unknown }).window = win;
  (globalThis as unknown as { localStorage: unknown }).localStorage = new MemoryStorage();
  // The editor's focus moves find no editor drawn here.
  const g = globalThis as unknown as { requestAnimationFrame?: unknown; document?: unknown };
  g.requestAnimationFrame ??= (fn: () => void) => setTimeout(fn, 0);
  g.document ??= { querySelector: () => null, activeElement: null };
});

const writes = () => calls.filter((c) => c.cmd === "api_request_update" || c.cmd === "api_request_save").length;

describe("the API area follows the file", () => {
  it("follows a change elsewhere with nothing typed, and marks it with typed edits: a save then writes nothing", async () => {
    const store = await import("../src/app/store");
    const api = await import("../src/areas/api/state");
    await store.startUp();
    await api.loadApi();
    await api.openRequest(api.requests.value[0]!);
    assert.equal(api.draft.value?.url, "https://a.test/one");

    record = { ...record!, name: "Renamed", url: "https://a.test/agent" };
    await changed(["apiRequest", "r1", "updated"]);
    assert.equal(api.draft.value?.name, "Renamed", "followed with nothing typed");
    assert.equal(api.dirty.value, false);
    assert.equal(api.requests.value[0]?.name, "Renamed", "the tree read again");

    api.editDraft({ url: "https://a.test/mine" });
    record = { ...record!, url: "https://a.test/agent-2" };
    await changed(["apiRequest", "r1", "updated"]);
    assert.equal(api.draft.value?.url, "https://a.test/mine", "the typed URL stays");
    assert.equal(api.draft.value?.changedElsewhere, true);

    const before = writes();
    assert.equal(await api.saveDraft(), false);
    assert.equal(writes(), before, "a save over the change elsewhere wrote");
    assert.equal(await api.saveDraft(true), true);
    assert.equal(record?.url, "https://a.test/mine");
    assert.equal(api.draft.value?.changedElsewhere, undefined);
  });

  it("asks at Ctrl+S when the change elsewhere has not been heard of yet, but not for an echo of its own save", async () => {
    const api = await import("../src/areas/api/state");
    api.editDraft({ url: "https://a.test/mine-2" });
    record = { ...record!, name: "Agent's" };
    const before = writes();
    assert.equal(await api.saveDraft(), false);
    assert.equal(writes(), before);
    assert.equal(api.draft.value?.changedElsewhere, true);
    await api.loadStoredRequest();
    assert.equal(api.draft.value?.name, "Agent's");
    api.editDraft({ url: "https://a.test/mine-3" });
    assert.equal(await api.saveDraft(), true);
    await changed(["apiRequest", "r1", "updated"]);
    assert.equal(api.draft.value?.changedElsewhere, undefined, "its own save came back as a change");
  });

  it("keeps the typed edits of a request deleted elsewhere, marked, until saved as a new one", async () => {
    const api = await import("../src/areas/api/state");
    api.editDraft({ url: "https://a.test/typed" });
    record = null;
    await changed(["apiRequest", "r1", "deleted"]);
    assert.deepEqual(api.requests.value, []);
    assert.equal(api.draft.value?.url, "https://a.test/typed");
    assert.equal(api.draft.value?.deletedElsewhere, true);
    const before = writes();
    assert.equal(await api.saveDraft(), false, "Ctrl+S saved over a deleted request");
    assert.equal(writes(), before);
    assert.equal(await api.saveAsNewRequest(), true);
    const saved = calls.filter((c) => c.cmd === "api_request_save").at(-1);
    assert.equal((saved?.args.input as { url: string; collectionId: string }).url, "https://a.test/typed");
    assert.equal((saved?.args.input as { collectionId: string }).collectionId, "c1", "saved in its collection, which is still there");
    assert.equal(api.draft.value?.id, "r2");
    assert.equal(api.draft.value?.deletedElsewhere, undefined);
  });

  it("saves only what was typed onto a change elsewhere once marked, and asks about a part changed on both sides", async () => {
    const api = await import("../src/areas/api/state");
    await api.openRequest(api.requests.value[0]!);
    await api.loadStoredRequest();
    api.editDraft({ url: "https://a.test/merged" });
    record = { ...record!, name: "Renamed by the agent" };
    const before = writes();
    assert.equal(await api.saveDraft(), false, "the first Ctrl+S says what changed");
    assert.equal(writes(), before);
    assert.equal(api.draft.value?.changedElsewhere, true);
    assert.deepEqual(api.draft.value?.changed, ["name"]);
    assert.equal(await api.saveDraft(), true, "the next writes the typed URL onto it");
    const update = calls.filter((c) => c.cmd === "api_request_update").at(-1)!;
    const sent = update.args.input as { name: string; url: string };
    assert.deepEqual([sent.name, sent.url], ["Renamed by the agent", "https://a.test/merged"], "the rename elsewhere kept");
    assert.equal((update.args.base as { name: string }).name, "Renamed by the agent", "checked against the stored request it merged onto");
    assert.equal(api.draft.value?.name, "Renamed by the agent", "the editor shows what was stored");
    assert.equal(api.dirty.value, false);

    // Both sides change the URL: nothing is written, and the editor names it.
    api.editDraft({ url: "https://a.test/mine-again" });
    record = { ...record!, url: "https://a.test/theirs-again" };
    assert.equal(await api.saveDraft(), false);
    assert.equal(await api.saveDraft(), false);
    assert.deepEqual(api.draft.value?.conflicts, ["URL"]);
    assert.equal(record?.url, "https://a.test/theirs-again");
    assert.equal(await api.saveDraft(true), true, "Save mine over it");
    assert.equal(record?.url, "https://a.test/mine-again");
  });

  it("marks the draft when another writer comes in between the check and the update", async () => {
    const api = await import("../src/areas/api/state");
    api.editDraft({ url: "https://a.test/raced" });
    refuseNextUpdate = true;
    const renamed = { ...record!, name: "Renamed in between" };
    // The other writer's rename lands once the page has read the request.
    const read = calls.length;
    const landing = setInterval(() => {
      if (calls.slice(read).some((c) => c.cmd === "api_saved_request_get")) {
        record = renamed;
        clearInterval(landing);
      }
    }, 0);
    assert.equal(await api.saveDraft(), false);
    clearInterval(landing);
    assert.equal(api.draft.value?.changedElsewhere, true);
    assert.deepEqual(api.draft.value?.changed, ["name"], "what changed is said");
    assert.equal(api.draft.value?.url, "https://a.test/raced", "the typed URL stays");
    assert.notEqual(record?.url, "https://a.test/raced");
  });

  it("asks before it discards the typed edits of a request deleted elsewhere", async () => {
    const api = await import("../src/areas/api/state");
    const services = await import("../src/ui/services");
    await api.loadStoredRequest();
    api.editDraft({ url: "https://a.test/typed-then-gone" });
    const kept = record;
    record = null;
    await changed(["apiRequest", kept!.id, "deleted"]);
    assert.equal(api.draft.value?.deletedElsewhere, true);
    for (const agree of [false, true]) {
      const discarding = api.discardDeletedDraft();
      const asked = services.dialog.value;
      assert.equal(asked?.kind, "confirm", "no question before the typed edits go");
      if (asked?.kind === "confirm") asked.resolve(agree);
      await discarding;
      assert.equal(api.draft.value?.url, agree ? undefined : "https://a.test/typed-then-gone");
    }
    record = kept;
  });

  it("lists the sends another process adds and removes, never an answer a later reading overtook", async () => {
    const api = await import("../src/areas/api/state");
    const shown = () => api.history.value.map((h) => h.id);
    historyRows = [{ id: "h1" }];
    await changed(["apiHistory", "h1", "created"]);
    assert.deepEqual(shown(), ["h1"]);
    // A slow reading, overtaken by the reading of the next send.
    historyRows = [{ id: "h2" }, { id: "h1" }];
    historyDelay = 60;
    const slow = api.reloadHistory(true);
    historyRows = [{ id: "h3" }, { id: "h2" }, { id: "h1" }];
    historyDelay = 1;
    await changed(["apiHistory", "h3", "created"]);
    await slow;
    assert.deepEqual(shown(), ["h3", "h2", "h1"], "the overtaken answer was shown");
    historyRows = [{ id: "h1" }];
    await changed(["apiHistory", "h3", "deleted"], ["apiHistory", "h2", "deleted"]);
    assert.deepEqual(shown(), ["h1"]);
  });

  it("applies a batch record by record, reading the requests it names at once, and the whole list only for a bulk write", async () => {
    const api = await import("../src/areas/api/state");
    const listed = () => calls.filter((c) => c.cmd === "api_saved_request_summaries").length;
    const named = () => calls.filter((c) => c.cmd === "api_saved_request_summaries_of").map((c) => (c.args.requestIds as string[]).join(" "));
    const namedBefore = named().length;
    const names = () => api.requests.value.map((r) => r.name).sort();
    const before = listed();
    const shownBefore = names();
    others.set("r7", { ...stored("Seven", "https://a.test/7"), id: "r7" });
    others.set("r8", { ...stored("Eight", "https://a.test/8"), id: "r8" });
    await changed(["apiRequest", "r7", "created"], ["apiRequest", "r8", "created"]);
    assert.deepEqual(names(), [...shownBefore, "Eight", "Seven"].sort());
    others.set("r7", { ...others.get("r7")!, name: "Seven again" });
    others.delete("r8");
    await changed(["apiRequest", "r7", "updated"], ["apiRequest", "r8", "deleted"]);
    assert.deepEqual(names(), [...shownBefore, "Seven again"].sort());
    assert.equal(listed(), before, "the whole list was read for a few changes");
    assert.deepEqual(named().slice(namedBefore), ["r7 r8", "r7"], "each batch's live requests in one reading, a deleted one not read");

    for (let i = 0; i < 250; i++) others.set(`b${i}`, { ...stored(`Bulk ${i}`, "https://a.test/b"), id: `b${i}` });
    const read = named().length;
    await changed(...[...Array(250).keys()].map((i): [string, string, string] => ["apiRequest", `b${i}`, "created"]));
    assert.equal(listed(), before + 1, "a bulk write reads the list once");
    assert.equal(named().length, read, "a bulk write reads no request by its id");
    assert.equal(names().filter((n) => n.startsWith("Bulk ")).length, 250);
    assert.ok(names().includes("Seven again"));
  });

  it("puts the collections and folders a batch names in their places, reading neither list whole", async () => {
    const api = await import("../src/areas/api/state");
    const whole = () => calls.filter((c) => c.cmd === "api_collection_list" || c.cmd === "api_collection_folders_list").length;
    const before = whole();
    const shape = () => api.tree.value.map((c) => [c.name, c.kind === "request" ? [] : c.children.filter((n) => n.kind === "folder").map((n) => n.name)]);
    folderRows.push({ id: "f1", collectionId: "c1", parentFolderId: null, name: "Later", sortOrder: 1 }, { id: "f2", collectionId: "c1", parentFolderId: null, name: "First", sortOrder: 0 });
    collectionRows.push({ id: "c0", workspaceId: "w1", name: "A", description: null, createdAt: "t", updatedAt: "t" });
    await changed(["apiFolder", "f1", "created"], ["apiFolder", "f2", "created"], ["apiCollection", "c0", "created"]);
    assert.deepEqual(shape(), [["A", []], ["C", ["First", "Later"]]]);
    folderRows.splice(1, 1);
    collectionRows[0] = { ...collectionRows[0]!, name: "B" };
    await changed(["apiFolder", "f2", "deleted"], ["apiCollection", "c1", "updated"]);
    assert.deepEqual(shape(), [["A", []], ["B", ["Later"]]]);
    assert.deepEqual(api.collections.value.map((c) => c.name), ["A", "B"]);
    assert.deepEqual(api.folders.value.map((f) => f.id), ["f1"]);
    assert.equal(whole(), before, "no list read whole");
    const named = calls.filter((c) => c.cmd === "api_collections_of" || c.cmd === "api_collection_folders_of").map((c) => `${c.cmd} ${JSON.stringify(c.args)}`);
    assert.deepEqual(named, [
      'api_collections_of {"workspaceId":"w1","collectionIds":["c0"]}',
      'api_collection_folders_of {"workspaceId":"w1","folderIds":["f1","f2"]}',
      'api_collections_of {"workspaceId":"w1","collectionIds":["c1"]}',
    ], "each batch's live records in one reading of each kind, a deleted one not read");
  });

  it("shows the person's own save, rename and copy as the program answered them, reading no list again", async () => {
    const api = await import("../src/areas/api/state");
    const services = await import("../src/ui/services");
    await api.openRequest(api.requests.value.find((r) => r.id === "r1")!);
    const read = () => calls.filter((c) => c.cmd === "api_saved_request_summaries" || c.cmd === "api_saved_request_summaries_of").length;
    const names = () => api.requests.value.map((r) => r.name);
    const before = read();
    api.editDraft({ name: "Saved here" });
    assert.equal(await api.saveDraft(), true);
    assert.ok(names().includes("Saved here"));
    const renaming = api.renameRequest(api.requests.value.find((r) => r.id === "r1")!);
    const asked = services.dialog.value;
    assert.equal(asked?.kind, "prompt");
    if (asked?.kind === "prompt") assert.equal(await asked.submit("Renamed here"), null);
    asked?.resolve();
    await renaming;
    assert.ok(names().includes("Renamed here") && !names().includes("Saved here"));
    await api.duplicateRequest(api.requests.value.find((r) => r.id === "r1")!);
    assert.ok(names().includes("One (copy)"));
    assert.equal(read(), before, "a list was read again after the person's own act");
    others.delete("r1-copy");
    await changed(["apiRequest", "r1-copy", "deleted"]);
  });

  it("reads only well-formed changes from the event", async () => {
    const changes = await import("../src/native/record-changes");
    const good = { entityType: "apiRequest", workspaceId: "w", entityId: "r", change: "restored" };
    assert.deepEqual(changes.recordChangesOf({ records: [good, { ...good, change: "moved" }, { ...good, entityId: 1 }, null] }), [good]);
    assert.deepEqual(changes.recordChangesOf({ records: "x" }), []);
    const gone = { entityType: "workspace", workspaceId: "w", entityId: "w", change: "deleted" } as const;
    const other = { ...good, workspaceId: "v" } as const;
    assert.deepEqual(changes.changesOf([good as never, gone, other as never, { ...good, entityType: "flow" } as never], "w", ["apiRequest"]), [good, gone]);
  });
});
