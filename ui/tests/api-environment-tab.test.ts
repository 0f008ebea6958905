// The API area's environment editor in a tab of its own, against a scripted native side: a
// request's tab keeps showing its request, the environment's tab is named after it and its
// close question names what it shows; a request opened from an environment's tab takes its
// place, or a new tab when something is typed there, as does a request made from a history
// entry, named after it; the tab's environment comes back after a restart.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { testLayout, testWorkspace } from "./fixtures";
import { MemoryStorage } from "./memory-storage";

const storage = new MemoryStorage();

const request = {
  id: "r1",
  workspaceId: "w1",
  name: "One",
  collectionId: "c1",
  parentFolderId: null,
  sortOrder: 0,
  authJson: '{"type":"none"}',
  method: "GET",
  url: "https://a.test/one",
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

function answer(cmd: string, args: Record<string, unknown>): unknown {
  switch (cmd) {
    case "workspace_list":
      return { activeWorkspaceId: "w1", workspaces: [testWorkspace("w1", true)] };
    case "workspace_layout_get":
      return {
        ...testLayout("w1", [
          // A tab whose draft was not kept: the request last selected opens in it.
          { id: "api-1", title: "Upload", kind: "api" },
          // A tab that showed an environment when the window last closed.
          { id: "api-9", title: "Environment · Before", kind: "api" },
        ]),
        selectedApiRequestId: "r1",
      };
    case "workspace_layout_update":
      return args.layout;
    case "api_collection_list":
      return [{ id: "c1", workspaceId: "w1", name: "C", description: null, createdAt: "t", updatedAt: "t" }];
    case "api_saved_request_summaries":
      return [{ id: "r1", workspaceId: "w1", name: "One", collectionId: "c1", parentFolderId: null, sortOrder: 0, method: "GET" }];
    case "api_saved_request_get":
      return request;
    default:
      return [];
  }
}

before(() => {
  const win: Record<string, unknown> = {};
  win.webkit = {
    messageHandlers: {
      ostrel: {
        postMessage(text: string) {
          const m = JSON.parse(text) as { id: number; cmd: string; args?: Record<string, unknown> };
          setTimeout(() => (win.__ostrelIpc as (e: unknown) => void)({ kind: "reply", id: m.id, ok: true, value: answer(m.cmd, m.args ?? {}) }), 1);
        },
      },
    },
  };
  (globalThis as unknown as { window: unknown }).window = win;
  (globalThis as unknown as { localStorage: unknown }).localStorage = storage;
  storage.setItem("ostrel.drafts.v1.api.w1", JSON.stringify({ "api-9": { draft: null, savedKey: "", environment: "e9" } }));
  const g = globalThis as unknown as { requestAnimationFrame?: unknown; document?: unknown };
  g.requestAnimationFrame ??= (fn: () => void) => setTimeout(fn, 0);
  g.document ??= { querySelector: () => null, activeElement: null };
});

describe("an API environment in a tab of its own", () => {
  const tabs = async () => (await import("../src/app/store")).layout.value!.tabs.map((t) => `${t.id} ${t.title}`);
  const active = async () => (await import("../src/app/store")).layout.value!.activeTabId;
  const to = async (tabId: string) => {
    const store = await import("../src/app/store");
    const layouts = await import("../src/app/layout");
    store.updateLayout((l) => layouts.activateTab(l, tabId));
  };

  it("brings back the environment a tab showed before the restart", async () => {
    const store = await import("../src/app/store");
    const api = await import("../src/areas/api/state");
    await store.startUp();
    await api.loadApi();
    assert.equal(api.draft.value?.url, "https://a.test/one");
    assert.deepEqual(await tabs(), ["api-1 One", "api-9 Environment · Before"], "the tab is named after the request it shows");
    await api.openRequest(api.requests.value[0]!);
    // Its tab was not shown since the start: the environment is found there.
    api.showEnvironment("e9", "Before");
    assert.equal(await active(), "api-9");
    assert.equal(api.environmentShown.value, "e9");
    assert.equal(api.draft.peek(), null);
    assert.deepEqual(await tabs(), ["api-1 One", "api-9 Environment · Before"]);
    await to("api-1");
    assert.equal(api.environmentShown.value, null, "the request's tab shows its request");
    assert.equal(api.draft.value?.url, "https://a.test/one");
  });

  it("never shows in a request's tab; its tab is named after it and its close question names it", async () => {
    const api = await import("../src/areas/api/state");
    const forms = await import("../src/ui/form-drafts");
    const services = await import("../src/ui/services");
    // The tab of an environment with nothing typed shows the next one.
    api.showEnvironment("e1", "Local");
    assert.deepEqual(await tabs(), ["api-1 One", "api-9 Environment · Local"]);
    assert.equal(api.environmentShown.value, "e1");

    // Typed in its tab: that tab is marked and its question names the environment; the request's names nothing.
    forms.formDrafts.put("w1", forms.formDraftKey("api-environment", "e1"), {
      editor: "api-environment",
      recordId: "e1",
      tabId: "api-9",
      title: "Environment “Local 2”",
      value: { name: "Local 2" },
    });
    assert.deepEqual(services.tabUnsavedWork("api-1", false), []);
    assert.deepEqual(services.tabUnsavedWork("api-9", true), ["Environment “Local 2” has changes that are not saved."]);

    // Another environment from the request's tab: a tab of its own, the typed one staying.
    await to("api-1");
    api.showEnvironment("e2", "Staging");
    assert.deepEqual(await tabs(), ["api-1 One", "api-9 Environment · Local", "api-2 Environment · Staging"]);
    // Shown again: its own tab, not a new one; back goes to the tab it was shown from.
    api.showEnvironment("e1", "Local");
    assert.equal(await active(), "api-9");
    assert.equal((await tabs()).length, 3);
    api.leaveEnvironment();
    assert.equal(await active(), "api-2");
  });

  it("gives a request opened from an environment's tab that tab, or a new one over typed work", async () => {
    const api = await import("../src/areas/api/state");
    await api.openRequest(api.requests.value[0]!);
    assert.equal(await active(), "api-2");
    assert.equal(api.environmentShown.value, null);
    assert.equal(api.draft.value?.url, "https://a.test/one");
    assert.deepEqual(await tabs(), ["api-1 One", "api-9 Environment · Local", "api-2 One"]);

    api.showEnvironment("e1", "Local");
    await api.openRequest(api.requests.value[0]!);
    assert.equal(await active(), "api-3");
    assert.equal(api.draft.value?.url, "https://a.test/one");
    assert.deepEqual(await tabs(), ["api-1 One", "api-9 Environment · Local", "api-2 One", "api-3 One"]);
  });

  it("keeps each tab's environment for the next start, and names a tab whose environment is gone as empty", async () => {
    const store = await import("../src/app/store");
    const api = await import("../src/areas/api/state");
    const drafts = await import("../src/ui/draft-store");
    const forms = await import("../src/ui/form-drafts");
    drafts.flushDrafts();
    const stored = JSON.parse(storage.getItem("ostrel.drafts.v1.api.w1") ?? "{}") as Record<string, { draft: unknown; environment?: string }>;
    assert.deepEqual(
      Object.fromEntries(Object.entries(stored).map(([tab, r]) => [tab, r.environment ?? (r.draft ? "request" : null)])),
      { "api-1": "request", "api-2": "request", "api-3": "request", "api-9": "e1" },
    );
    await to("api-9");
    forms.formDrafts.drop("w1", forms.formDraftKey("api-environment", "e1"));
    api.clearEnvironment();
    assert.equal(api.environmentShown.value, null);
    assert.equal(store.layout.value!.tabs.find((t) => t.id === "api-9")?.title, "API Client");
  });

  it("names the tab of a request made from a history entry after it, and gives it a tab of its own over a typed environment", async () => {
    const api = await import("../src/areas/api/state");
    const forms = await import("../src/ui/form-drafts");
    const services = await import("../src/ui/services");
    const model = await import("../src/areas/api/model");
    const fromHistory = (url: string) => ({ ...model.newDraft(), name: `GET ${url}`, url });
    // From a request's tab: it takes the tab's place, named after it.
    await to("api-2");
    api.openNewDraft(fromHistory("https://h.test/x"));
    assert.equal(api.draft.value?.url, "https://h.test/x");
    assert.equal(api.draft.value?.id, null);
    assert.ok((await tabs()).includes("api-2 GET https://h.test/x"));

    // From an environment's tab with something typed in it: a tab of its own, the environment's staying.
    api.showEnvironment("e1", "Local");
    const envTab = (await active())!;
    forms.formDrafts.put("w1", forms.formDraftKey("api-environment", "e1"), {
      editor: "api-environment",
      recordId: "e1",
      tabId: envTab,
      title: "Environment “Local 3”",
      value: { name: "Local 3" },
    });
    api.openNewDraft(fromHistory("https://h.test/y"));
    const requestTab = (await active())!;
    assert.notEqual(requestTab, envTab);
    assert.ok((await tabs()).includes(`${requestTab} GET https://h.test/y`));
    assert.deepEqual(services.tabUnsavedWork(requestTab, true), ['"GET https://h.test/y" has changes that are not saved.']);
    await to(envTab);
    assert.equal(api.environmentShown.value, "e1");
    assert.ok((await tabs()).includes(`${envTab} Environment · Local`));
    assert.deepEqual(services.tabUnsavedWork(envTab, true), ["Environment “Local 3” has changes that are not saved."]);
  });
});
