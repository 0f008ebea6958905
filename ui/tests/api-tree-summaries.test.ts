// The API area's tree comes from the requests' summaries, against a scripted native side: the
// full list is never asked for, and a request's whole record is read when it is opened (the
// one selected at the start, one clicked in the tree, one renamed).
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { testLayout, testWorkspace } from "./fixtures";
import { MemoryStorage } from "./memory-storage";

const storage = new MemoryStorage();
const win: Record<string, unknown> = {};
const calls: { cmd: string; args: Record<string, unknown> }[] = [];

const layout = { ...testLayout("w1", [{ id: "api-1", title: "Shown", kind: "api" }]), selectedApiRequestId: "r-selected" };

const summary = (id: string, name: string, parentFolderId: string | null = null, sortOrder = 0) => ({
  id,
  workspaceId: "w1",
  name,
  collectionId: "c1",
  parentFolderId,
  sortOrder,
  method: "POST",
});

const whole = (id: string) => ({
  ...summary(id, `whole ${id}`),
  authJson: '{"type":"none"}',
  url: `https://a.test/${id}`,
  headersJson: "[]",
  queryJson: "[]",
  body: `{"id":"${id}"}`,
  bodyKind: "json",
  settingsJson: '{"timeoutMs":null}',
  preRequestScript: null,
  postResponseScript: null,
  scriptSchemaVersion: 1,
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
  deletedAt: null,
  revision: 1,
  syncStatus: "local",
  remoteId: null,
});

function answer(cmd: string, args: Record<string, unknown>): unknown {
  switch (cmd) {
    case "workspace_list":
      return { activeWorkspaceId: "w1", workspaces: [testWorkspace("w1", true)] };
    case "workspace_layout_get":
      return layout;
    case "api_collection_list":
      return [{ id: "c1", workspaceId: "w1", name: "C", description: null, createdAt: "", updatedAt: "" }];
    case "api_collection_folders_list":
      return [{ id: "f1", workspaceId: "w1", collectionId: "c1", parentFolderId: null, name: "F", sortOrder: 0 }];
    case "api_saved_request_summaries":
      return [summary("r-selected", "Selected", null, 2), summary("r-top", "Top", null, 1), summary("r-in", "Inside", "f1")];
    case "api_saved_request_get":
      return whole(String(args.requestId));
    case "api_request_update":
      return { ...whole(String(args.requestId)), name: (args.input as { name: string }).name };
    case "workspace_environments_list":
    case "api_history_list":
      return [];
    default:
      return null;
  }
}

const asked = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const settle = () => new Promise((r) => setTimeout(r, 10));

before(() => {
  win.webkit = {
    messageHandlers: {
      ostrel: {
        postMessage(text: string) {
          const m = JSON.parse(text) as { id: number; cmd: string; args?: Record<string, unknown> };
          const args = m.args ?? {};
          calls.push({ cmd: m.cmd, args });
          setTimeout(() => (win.__ostrelIpc as (e: unknown) => void)({ kind: "reply", id: m.id, ok: true, value: answer(m.cmd, args) }), 1);
        },
      },
    },
  };
  (globalThis as unknown as { window: unknown }).window = win;
  (globalThis as unknown as { localStorage: unknown }).localStorage = storage;
});

describe("API tree from summaries", () => {
  it("builds the tree from the summaries and opens the selected request's whole record", async () => {
    const store = await import("../src/app/store");
    const api = await import("../src/areas/api/state");
    await store.startUp();
    await api.loadApi();
    assert.deepEqual(asked("api_saved_requests"), [], "the full list is never asked for");
    assert.deepEqual(asked("api_saved_request_summaries"), [{ workspaceId: "w1" }]);
    const top = api.tree.value[0];
    assert.ok(top?.kind === "collection");
    assert.deepEqual(
      top.children.map((n) => [n.kind, n.id, n.kind === "folder" ? n.children.map((c) => c.id) : []]),
      [
        ["folder", "f1", ["r-in"]],
        ["request", "r-top", []],
        ["request", "r-selected", []],
      ],
    );
    assert.deepEqual(asked("api_saved_request_get"), [{ workspaceId: "w1", requestId: "r-selected" }]);
    assert.equal(api.draft.value?.id, "r-selected");
    assert.equal(api.draft.value?.url, "https://a.test/r-selected");
    assert.equal(api.draft.value?.name, "whole r-selected");
  });

  it("reads a request's whole record when it is opened from the tree", async () => {
    const api = await import("../src/areas/api/state");
    await api.openRequest(summary("r-in", "Inside", "f1"));
    assert.deepEqual(asked("api_saved_request_get").at(-1), { workspaceId: "w1", requestId: "r-in" });
    assert.equal(api.draft.value?.id, "r-in");
    assert.equal(api.draft.value?.url, "https://a.test/r-in");
    assert.equal(api.draft.value?.rawBody, '{"id":"r-in"}');
  });

  it("renames a request over its whole record, not over the summary", async () => {
    const api = await import("../src/areas/api/state");
    const services = await import("../src/ui/services");
    void api.renameRequest(summary("r-top", "Top", null, 1));
    await settle();
    const shown = services.dialog.value;
    assert.ok(shown?.kind === "prompt");
    assert.equal(await shown.submit("Renamed"), null);
    const update = asked("api_request_update").at(-1) as { requestId: string; input: { name: string; url: string; body: string } };
    assert.equal(update.requestId, "r-top");
    assert.equal(update.input.name, "Renamed");
    assert.equal(update.input.url, "https://a.test/r-top");
    assert.equal(update.input.body, '{"id":"r-top"}');
  });
});
