// The API area's drafts against a scripted native side and a storage of the test's own:
// tabs not shown since the start keep their drafts, a request deleted here takes its drafts
// with it, those of requests missing from the list the page loads (deleted elsewhere) are
// kept and marked, those of connections missing go; closing the window names only what no
// draft keeps; a tab left with nothing is named as an empty one.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { testLayout, testWorkspace } from "./fixtures";
import { RoomedStorage } from "./memory-storage";

// About what WebKit's storage holds for the page: every workspace's drafts together.
const ROOM = 2_500_000;
const storage = new RoomedStorage(ROOM);
let saved: { id: string }[] = [];

const layout = testLayout("w1", [
  { id: "api-1", title: "Shown", kind: "api" },
  { id: "api-2", title: "Not shown", kind: "api" },
  { id: "api-3", title: "Saved one", kind: "api" },
  { id: "api-4", title: "Gone by bridge", kind: "api" },
  { id: "database-1", title: "SQL", kind: "database" },
]);

const workspace = (id: string) => testWorkspace(id, true);

function answer(cmd: string): unknown {
  switch (cmd) {
    case "workspace_list":
      return { activeWorkspaceId: "w1", workspaces: [workspace("w1")] };
    case "workspace_layout_get":
      return layout;
    case "api_saved_request_summaries":
      return saved;
    case "database_connections_list":
      return [{ id: "c1" }];
    case "api_request_delete":
      saved = [];
      return null;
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

before(() => {
  const win: Record<string, unknown> = {};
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
      "api-1": { draft: draftOf("Shown", "https://a.test/one"), savedKey: "" },
      "api-2": { draft: draftOf("Not shown", "https://a.test/two?key=k-2"), savedKey: "" },
      "api-3": { draft: draftOf("Saved one", "https://a.test/three", "r1"), savedKey: "" },
      // Its request deleted through the bridge while the window was closed.
      "api-4": { draft: draftOf("Gone by bridge", "https://a.test/four?token=sec-bridge-1", "r-bridge"), savedKey: "" },
    }),
  );
  storage.setItem(
    "ostrel.drafts.v1.database.w1",
    JSON.stringify({
      "database-1": {
        view: { kind: "sql", connectionId: "c1" },
        sql: {
          c1: { text: "select count(*) as token_count", base: "" },
          "c-synced-away": { text: "select 'sec-db-2'", base: "select 'sec-db-2'" },
          "c-typed-away": { text: "select 'typed while away'", base: "" },
        },
        timeouts: { "c-synced-away": 30000 },
      },
      // A tab that showed a connection deleted on another computer.
      "database-2": { view: { kind: "table", connectionId: "c-synced-away", catalog: null, schema: null, table: "t" } },
    }),
  );
  // A workspace deleted while the window was closed.
  storage.setItem("ostrel.drafts.v1.api.w-gone", JSON.stringify({ "api-9": { draft: draftOf("Gone", "https://gone.test/"), savedKey: "" } }));
});

const stored = () => JSON.parse(storage.getItem("ostrel.drafts.v1.api.w1") ?? "{}") as Record<string, { draft: { url: string } }>;

describe("API drafts across a restart", () => {
  it("keeps the drafts of tabs not shown since the start while the shown one changes", async () => {
    const store = await import("../src/app/store");
    const api = await import("../src/areas/api/state");
    const drafts = await import("../src/ui/draft-store");
    saved = [{ id: "r1" }];
    await store.startUp();
    assert.equal(storage.getItem("ostrel.drafts.v1.api.w-gone"), null, "the deleted workspace's drafts are gone");
    await api.loadApi();
    assert.equal(api.draft.value?.url, "https://a.test/one");
    api.editDraft({ url: "https://a.test/one-edited" });
    drafts.flushDrafts();
    assert.deepEqual(
      Object.fromEntries(Object.entries(stored()).map(([tab, r]) => [tab, r.draft.url])),
      {
        "api-1": "https://a.test/one-edited",
        "api-2": "https://a.test/two?key=k-2",
        "api-3": "https://a.test/three",
        "api-4": "https://a.test/four?token=sec-bridge-1",
      },
    );
  });

  it("keeps, marked, the drafts of requests missing from the loaded list, and drops those of connections but the SQL typed for them", async () => {
    const db = await import("../src/areas/db/db-store");
    const drafts = await import("../src/ui/draft-store");
    // The API list was loaded above: the draft of the request gone elsewhere stays, marked.
    const gone = stored()["api-4"]?.draft as { url?: string; deletedElsewhere?: boolean } | undefined;
    assert.equal(gone?.url, "https://a.test/four?token=sec-bridge-1");
    assert.equal(gone?.deletedElsewhere, true);
    assert.equal((stored()["api-3"]?.draft as { deletedElsewhere?: boolean }).deletedElsewhere, undefined, "a saved one is not marked");
    await db.loadConnections();
    drafts.flushDrafts();
    const kept = JSON.parse(storage.getItem("ostrel.drafts.v1.database.w1") ?? "{}") as Record<string, { view?: unknown; sql?: Record<string, unknown>; timeouts?: Record<string, unknown> }>;
    assert.deepEqual(Object.keys(kept["database-1"]?.sql ?? {}), ["c1", "c-typed-away"]);
    assert.deepEqual(kept["database-1"]?.timeouts ?? {}, {});
    assert.deepEqual(kept["database-2"]?.view ?? { kind: "home" }, { kind: "home" });
    assert.ok(![...storage.items.values()].some((v) => v.includes("sec-db-2")), "the gone connection's saved SQL is on disk");
    assert.equal(db.tabViews.value["database-2"]?.kind ?? "home", "home");
    // Typed and not saved: kept, and the tab is marked unsaved for it.
    assert.equal(db.sqlTexts.get("database-1:c-typed-away"), "select 'typed while away'");
    assert.ok(db.sqlUnsaved.value.has("database-1:c-typed-away"));
  });

  it("marks a tab not shown since the start as unsaved from the draft kept for it", async () => {
    const services = await import("../src/ui/services");
    assert.match(services.tabUnsavedWork("api-2", false).join(" "), /"Not shown" has changes that are not saved/);
  });

  it("drops the drafts of a request deleted here, also in a tab not shown, and only those", async () => {
    const api = await import("../src/areas/api/state");
    const drafts = await import("../src/ui/draft-store");
    const services = await import("../src/ui/services");
    const deleting = api.deleteRequest({ id: "r1", name: "Saved one" } as never);
    services.dialog.value?.kind === "confirm" && services.dialog.value.resolve(true);
    await deleting;
    drafts.flushDrafts();
    assert.deepEqual(Object.keys(stored()).sort(), ["api-1", "api-2", "api-4"]);
    // Its tab, not shown since the start, holds nothing now: it is named as an empty one.
    const store = await import("../src/app/store");
    assert.deepEqual(
      store.layout.value!.tabs.filter((t) => t.kind === "api").map((t) => t.title),
      ["Shown", "Not shown", "API Client", "Gone by bridge"],
    );
  });

  it("names only the work no draft keeps when the window closes", async () => {
    const services = await import("../src/ui/services");
    const titles = new Map(layout.tabs.map((t) => [t.id, t.title]));
    const title = (id: string) => titles.get(id) ?? "";
    // The shown request has unsaved edits, kept as a draft.
    assert.deepEqual(services.workLostOnExit([...titles.keys()], title, "api-1"), []);
    services.tabGuards.push({ unsaved: (id) => (id === "api-2" ? "A form is not saved." : null) });
    services.editorHooks.isDirty = () => true;
    services.editorHooks.kept = false;
    assert.deepEqual(services.workLostOnExit([...titles.keys()], title, "api-1"), [
      "Not shown: A form is not saved.",
      "Shown: The editor has changes that are not saved.",
    ]);
    assert.deepEqual(services.workLostOnExit([], title, null), ["The editor has changes that are not saved."]);
  });

  it("keeps a request too large to write while the window is open only, beside the other tabs' drafts on disk, says so once and names it at the close", async () => {
    const api = await import("../src/areas/api/state");
    const drafts = await import("../src/ui/draft-store");
    const forms = await import("../src/ui/form-drafts");
    const services = await import("../src/ui/services");
    const told: string[] = [];
    drafts.onDraftsUnwritten((sentence) => told.push(sentence));
    const lostAtClose = () => services.workLostOnExit([], () => "", null).filter((line) => line.includes(forms.FORM_TOO_LARGE));
    const before = Object.keys(stored());
    api.editDraft({ name: "Upload", rawBody: "b".repeat(forms.FORM_ON_DISK_LIMIT) });
    drafts.flushDrafts();
    api.editDraft({ rawBody: "c".repeat(forms.FORM_ON_DISK_LIMIT) });
    drafts.flushDrafts();
    assert.deepEqual(Object.keys(stored()), before.filter((tab) => tab !== "api-1"), "the other tabs' drafts are written");
    assert.equal(api.draft.value?.rawBody.length, forms.FORM_ON_DISK_LIMIT, "the window keeps it");
    assert.deepEqual(told, [`Request “Upload”: ${forms.FORM_TOO_LARGE}`], "said once, as it is typed");
    assert.deepEqual(lostAtClose(), [`Request “Upload”: ${forms.FORM_TOO_LARGE}`]);
    // Small again: written, and no longer named.
    api.editDraft({ rawBody: "{}" });
    drafts.flushDrafts();
    assert.equal((stored()["api-1"]?.draft as { rawBody?: string } | undefined)?.rawBody, "{}");
    assert.deepEqual(lostAtClose(), []);

    // A body past the storage's whole room: the entry is still written, and another tab's typing with it.
    api.editDraft({ rawBody: "d".repeat(ROOM + 1) });
    drafts.flushDrafts();
    const store = await import("../src/app/store");
    const layouts = await import("../src/app/layout");
    store.updateLayout((l) => layouts.activateTab(l, "api-2"));
    api.editDraft({ url: "https://a.test/two-typed-beside-it" });
    drafts.flushDrafts();
    assert.equal(stored()["api-2"]?.draft.url, "https://a.test/two-typed-beside-it");
    assert.equal(stored()["api-1"], undefined, "kept in memory only");
    assert.deepEqual(drafts.draftsUnwritten(), [], "no write was refused");
    assert.deepEqual(told.slice(1), [`Request “Upload”: ${forms.FORM_TOO_LARGE}`]);
    store.updateLayout((l) => layouts.activateTab(l, "api-1"));
    assert.equal(api.draft.value?.rawBody.length, ROOM + 1, "the window keeps it");
    // Its tab closed after the question: no longer named at the close, at once.
    services.tabClosed("api-1");
    assert.deepEqual(lostAtClose(), []);
  });

  it("keeps the database tabs' drafts when another tab closes before the area was shown", async () => {
    await import("../src/areas/db/db-store");
    const services = await import("../src/ui/services");
    const drafts = await import("../src/ui/draft-store");
    services.tabClosed("api-2");
    drafts.flushDrafts();
    const db = JSON.parse(storage.getItem("ostrel.drafts.v1.database.w1") ?? "{}") as Record<string, { sql?: Record<string, { text: string }> }>;
    assert.equal(db["database-1"]?.sql?.c1?.text, "select count(*) as token_count");
  });
});
