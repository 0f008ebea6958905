// The frame's store against a scripted native side: layout saves are debounced, skipped
// when nothing the commands store changed, and flushed before another workspace loads.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import type { WorkspaceLayout } from "../src/native/commands/types";

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
const layouts = new Map<string, WorkspaceLayout>();

function defaultLayout(workspaceId: string): WorkspaceLayout {
  return {
    workspaceId,
    sidebarCollapsed: false,
    activeTabId: "api-main",
    tabs: [
      { id: "api-main", title: "API Client", kind: "api" },
      { id: "ssh-main", title: "SSH Terminal", kind: "ssh" },
    ],
    selectedApiRequestId: null,
    selectedDatabaseConnectionId: null,
    selectedSshConnectionId: null,
    sidebarWidths: { api: 320, ssh: 248, database: 280, flow: 280 },
    bottomPanelHeight: 220,
    rightInspectorWidth: 300,
    updatedAt: "2026-01-01T00:00:00Z",
  };
}

const workspace = (id: string) => ({ id, name: id, isDefault: id === "w1", environmentType: "dev", mcpPolicy: "auto" });

function answer(cmd: string, args: Record<string, unknown>): unknown {
  switch (cmd) {
    case "workspace_list":
      return { activeWorkspaceId: "w1", workspaces: [workspace("w1"), workspace("w2")] };
    case "workspace_set_active":
      return { activeWorkspaceId: args.workspaceId, workspaces: [workspace("w1"), workspace("w2")] };
    case "workspace_layout_get":
      return layouts.get(args.workspaceId as string) ?? defaultLayout(args.workspaceId as string);
    case "workspace_layout_update": {
      const stored = { ...(args.layout as WorkspaceLayout), updatedAt: `2026-01-01T00:00:0${calls.length % 10}Z` };
      layouts.set(args.workspaceId as string, stored);
      return stored;
    }
    case "workspace_environments_list":
      return [];
    default:
      return null;
  }
}

before(() => {
  const win: Record<string, unknown> = {};
  win.webkit = {
    messageHandlers: {
      ostrel: {
        postMessage(text: string) {
          const m = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
          calls.push({ cmd: m.cmd, args: m.args });
          setTimeout(() => (win.__ostrelIpc as (e: unknown) => void)({ kind: "reply", id: m.id, ok: true, value: answer(m.cmd, m.args) }), 1);
        },
      },
    },
  };
  (globalThis as unknown as { window: unknown }).window = win;
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const updates = () => calls.filter((c) => c.cmd === "workspace_layout_update");

describe("layout saving", () => {
  it("saves once after a burst of changes, and not for a change back to what is stored", async () => {
    const store = await import("../src/app/store");
    const layout = await import("../src/app/layout");
    await store.startUp();
    assert.equal(store.activeWorkspace.value?.id, "w1");
    assert.equal(store.layout.value?.activeTabId, "api-main");

    store.updateLayout((l) => l);
    for (const width of [300, 310, 340]) store.updateLayout((l) => layout.setSidebarWidth(l, "api", width));
    assert.equal(store.layoutStatus.value, "saving");
    assert.equal(updates().length, 0, "nothing is sent while changes keep coming");
    await sleep(500);
    assert.equal(updates().length, 1);
    const sent = updates()[0]!.args as { workspaceId: string; layout: WorkspaceLayout };
    assert.equal(sent.workspaceId, "w1");
    assert.equal(sent.layout.sidebarWidths.api, 340);
    assert.equal(store.layoutStatus.value, "saved");

    // Away and back again before the save: nothing to write.
    store.updateLayout((l) => layout.setSidebarCollapsed(l, true));
    store.updateLayout((l) => layout.setSidebarCollapsed(l, false));
    await sleep(500);
    assert.equal(updates().length, 1);
    assert.equal(store.layoutStatus.value, "saved");
  });

  it("writes a pending change before switching and loads the other workspace's layout", async () => {
    const store = await import("../src/app/store");
    const layout = await import("../src/app/layout");
    layouts.set("w2", { ...defaultLayout("w2"), activeTabId: "ssh-main" });
    store.updateLayout((l) => layout.activateTab(l, "ssh-main"));
    const before = updates().length;
    await store.switchWorkspace("w2");
    const order = calls.map((c) => c.cmd);
    const saved = order.lastIndexOf("workspace_layout_update");
    const activated = order.lastIndexOf("workspace_set_active");
    assert.equal(updates().length, before + 1);
    assert.ok(saved < activated, "the layout of the workspace left behind is saved first");
    assert.equal((updates().at(-1)!.args as { workspaceId: string }).workspaceId, "w1");
    assert.equal(store.activeWorkspace.value?.id, "w2");
    assert.equal(store.layout.value?.workspaceId, "w2");
    assert.equal(store.layout.value?.activeTabId, "ssh-main");
    await sleep(500);
    assert.equal(updates().length, before + 1, "loading a layout writes nothing");
  });

  it("writes a tab closed at once, with the changes waiting before it; a tab opened waits", async () => {
    const store = await import("../src/app/store");
    const layout = await import("../src/app/layout");
    const before = updates().length;
    store.updateLayout((l) => layout.setSidebarWidth(l, "api", 280));
    store.updateLayout((l) => layout.closeTab(l, "ssh-main"));
    assert.equal(updates().length, before + 1, "the close is sent without waiting");
    const sent = updates().at(-1)!.args.layout as WorkspaceLayout;
    assert.deepEqual(sent.tabs.map((t) => t.id), ["api-main"]);
    assert.equal(sent.sidebarWidths.api, 280);
    await sleep(500);
    assert.equal(updates().length, before + 1, "nothing is left to write after it");
    assert.equal(store.layoutStatus.value, "saved");

    store.updateLayout((l) => layout.openTab(l, "ssh"));
    assert.equal(updates().length, before + 1);
    await sleep(500);
    assert.equal(updates().length, before + 2);
  });
});
