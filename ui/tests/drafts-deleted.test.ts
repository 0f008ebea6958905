// Drafts of records the program says are deleted (its event, for a delete through the bridge
// or by sync) go at once, on disk too: in tabs not shown, in areas not loaded yet, and a
// deleted workspace's whole; but typed requests stay, in every workspace, and the API area
// marks them, for the person to save as a new request or discard.
// No list is loaded again for it: the lists the scripted native side answers still name the
// deleted records.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { testLayout, testWorkspace } from "./fixtures";
import { MemoryStorage } from "./memory-storage";

const storage = new MemoryStorage();
const win: Record<string, unknown> = {};

const layout = testLayout("w1", [
  { id: "api-1", title: "Shown", kind: "api" },
  { id: "api-2", title: "Not shown", kind: "api" },
  { id: "api-3", title: "Unsaved", kind: "api" },
  { id: "database-1", title: "SQL", kind: "database" },
]);

const workspace = (id: string) => testWorkspace(id, id === "w1");

function answer(cmd: string): unknown {
  switch (cmd) {
    case "workspace_list":
      return { activeWorkspaceId: "w1", workspaces: ["w1", "w2", "w-doomed"].map(workspace) };
    case "workspace_layout_get":
      return layout;
    case "api_saved_request_summaries":
      return [{ id: "r1" }, { id: "r2" }, { id: "r-shown" }];
    case "database_connections_list":
      return [{ id: "c1" }, { id: "c2" }, { id: "c-typed" }, { id: "c-open" }, { id: "c-open-typed" }];
    case "workspace_environments_list":
    case "api_collection_list":
    case "api_collection_folders_list":
    case "api_history_list":
      return [];
    default:
      return null;
  }
}

function draftOf(name: string, url: string, id: string | null = null) {
  return { id, name, method: "GET", url, headers: [], params: [], formRows: [], parts: [] };
}

/** The program's event for deleted records, as the shell delivers it. */
async function deleted(...records: [entityType: string, workspaceId: string, entityId: string][]): Promise<void> {
  const payload = { records: records.map(([entityType, workspaceId, entityId]) => ({ entityType, workspaceId, entityId })) };
  (win.__ostrelIpc as (m: unknown) => void)({ kind: "event", event: "records://deleted", payload });
  await new Promise((r) => setTimeout(r, 5));
}

const onDisk = (text: string) => [...storage.items.values()].some((v) => v.includes(text));
const entry = (key: string) => JSON.parse(storage.getItem(`ostrel.drafts.v1.${key}`) ?? "null") as Record<string, unknown> | null;

before(() => {
  win.webkit = {
    messageHandlers: {
      ostrel: {
        postMessage(text: string) {
          const m = JSON.parse(text) as { id: number; cmd: string };
          setTimeout(() => (win.__ostrelIpc as (e: unknown) => void)({ kind: "reply", id: m.id, ok: true, value: answer(m.cmd) }), 1);
        },
      },
    },
  };
  (globalThis as unknown as { window: unknown }).window = win;
  (globalThis as unknown as { localStorage: unknown }).localStorage = storage;
  storage.setItem(
    "ostrel.drafts.v1.api.w1",
    JSON.stringify({
      "api-1": { draft: draftOf("Shown", "https://a.test/shown", "r-shown"), savedKey: "" },
      "api-2": { draft: draftOf("Not shown", "https://a.test/two?token=sec-request-2", "r2"), savedKey: "" },
      "api-3": { draft: draftOf("Unsaved", "https://a.test/three"), savedKey: "" },
    }),
  );
  storage.setItem(
    "ostrel.drafts.v1.database.w1",
    JSON.stringify({
      "database-1": {
        view: { kind: "sql", connectionId: "c2" },
        sql: {
          c1: { text: "select 1", base: "" },
          c2: { text: "select 'sec-dsn-2'", base: "select 'sec-dsn-2'" },
          "c-typed": { text: "select 'typed'", base: "" },
          "c-open": { text: "select 3", base: "select 3" },
          "c-open-typed": { text: "select 'typed, open'", base: "" },
        },
        timeouts: { c2: 30000 },
      },
    }),
  );
  storage.setItem("ostrel.drafts.v1.api.w2", JSON.stringify({ "api-7": { draft: draftOf("Other", "https://b.test/?k=sec-other", "r9"), savedKey: "" } }));
  storage.setItem("ostrel.drafts.v1.api.w-doomed", JSON.stringify({ "api-8": { draft: draftOf("Doomed", "https://c.test/?k=sec-doomed"), savedKey: "" } }));
});

describe("drafts of deleted records", () => {
  it("go from disk when the program says so, before any area is shown (but the SQL typed and not saved)", async () => {
    const store = await import("../src/app/store");
    await store.startUp();
    await deleted(["apiRequest", "w1", "r2"], ["connection", "w1", "c2"], ["connection", "w1", "c-typed"], ["apiRequest", "w2", "r9"], ["workspace", "w-doomed", "w-doomed"]);
    // Typed requests stay, whatever became of their records: the API area marks them.
    assert.deepEqual(Object.keys(entry("api.w1") ?? {}).sort(), ["api-1", "api-2", "api-3"]);
    assert.deepEqual(Object.keys(entry("api.w2") ?? {}), ["api-7"], "the other workspace's typed request");
    assert.equal(entry("api.w-doomed"), null, "the deleted workspace's drafts");
    const db = entry("database.w1") as Record<string, { view?: unknown; sql?: Record<string, unknown>; timeouts?: unknown }>;
    assert.deepEqual(Object.keys(db["database-1"]?.sql ?? {}).sort(), ["c-open", "c-open-typed", "c-typed", "c1"]);
    assert.deepEqual(db["database-1"]?.view, { kind: "home" });
    for (const secret of ["sec-dsn-2", "sec-doomed"]) assert.ok(!onDisk(secret), secret);
  });

  it("stay in the API tabs of a shown area, marked, the one on screen too; SQL drafts go and are not written back, but the SQL typed and not saved", async () => {
    const api = await import("../src/areas/api/state");
    const dbStore = await import("../src/areas/db/db-store");
    const drafts = await import("../src/ui/draft-store");
    await api.loadApi();
    await dbStore.loadConnections();
    assert.equal(api.draft.value?.url, "https://a.test/shown");
    await deleted(["apiRequest", "w1", "r-shown"], ["connection", "w1", "c-open"], ["connection", "w1", "c-open-typed"], ["apiRequest", "w1", "r-unknown"]);
    assert.equal(api.draft.value?.url, "https://a.test/shown");
    assert.equal(api.draft.value?.deletedElsewhere, true);
    drafts.flushDrafts();
    assert.deepEqual(Object.keys(entry("api.w1") ?? {}).sort(), ["api-1", "api-2", "api-3"]);
    assert.equal((entry("api.w1")?.["api-1"] as { draft: { deletedElsewhere?: boolean } }).draft.deletedElsewhere, true);
    const db = entry("database.w1") as Record<string, { sql?: Record<string, unknown> }>;
    assert.deepEqual(Object.keys(db["database-1"]?.sql ?? {}).sort(), ["c-open-typed", "c-typed", "c1"]);
    assert.ok(dbStore.sqlUnsaved.value.has("database-1:c-open-typed"));
  });

  it("reads only well-formed records from the event", async () => {
    const drafts = await import("../src/ui/draft-store");
    assert.deepEqual(drafts.deletedRecordsOf(null), []);
    assert.deepEqual(drafts.deletedRecordsOf({ records: "x" }), []);
    assert.deepEqual(
      drafts.deletedRecordsOf({ records: [{ entityType: "apiRequest", workspaceId: "w", entityId: "r" }, { entityType: 1 }, null] }),
      [{ entityType: "apiRequest", workspaceId: "w", entityId: "r" }],
    );
  });
});
