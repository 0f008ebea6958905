// Records the page tests answer from their scripted native side.
import type { WorkspaceLayout, WorkspaceLayoutTab } from "../src/native/commands/types";
import { MemoryStorage } from "./memory-storage";

/** A workspace's layout with these tabs, the first one shown unless another is named. */
export function testLayout(workspaceId: string, tabs: WorkspaceLayoutTab[], activeTabId = tabs[0]?.id ?? ""): WorkspaceLayout {
  return {
    workspaceId,
    sidebarCollapsed: false,
    activeTabId,
    tabs,
    selectedApiRequestId: null,
    selectedDatabaseConnectionId: null,
    selectedSshConnectionId: null,
    sidebarWidths: { api: 320, ssh: 248, database: 280, flow: 280 },
    bottomPanelHeight: 220,
    rightInspectorWidth: 300,
    updatedAt: "2026-01-01T00:00:00Z",
  };
}

/** A workspace of the list `workspace_list` answers. */
export const testWorkspace = (id: string, isDefault: boolean) => ({ id, name: id, isDefault, environmentType: "dev", mcpPolicy: "auto" });

/** A native answer of the scripted side: a value, or an error record when `ok` is false. */
export type ScriptedAnswer = { ok: boolean; value: unknown };

/** Makes `win` the page's window with a scripted native side: each command is answered by
 * `answer` a moment later, as the shell replies; the page's storage is kept in memory. */
export function installScriptedNative(win: Record<string, unknown>, answer: (cmd: string, args: Record<string, unknown>) => ScriptedAnswer): void {
  win.webkit = {
    messageHandlers: {
      ostrel: {
        postMessage(text: string) {
          const m = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
          const a = answer(m.cmd, m.args ?? {});
          setTimeout(() => (win.__ostrelIpc as (e: unknown) => void)({ kind: "reply", id: m.id, ok: a.ok, ...(a.ok ? { value: a.value } : { error: a.value }) }), 1);
        },
      },
    },
  };
  (globalThis as unknown as { window: unknown }).window = win;
  (globalThis as unknown as { localStorage: unknown }).localStorage = new MemoryStorage();
}

/** The program's event for records of workspace w1 changed, as the shell delivers it, and the
 * page's reads it starts given time to end. */
export async function recordsChanged(win: Record<string, unknown>, ...records: [entityType: string, entityId: string, change: string][]): Promise<void> {
  const payload = { records: records.map(([entityType, entityId, change]) => ({ entityType, workspaceId: "w1", entityId, change })) };
  (win.__ostrelIpc as (m: unknown) => void)({ kind: "event", event: "records://changed", payload });
  const settle = () => new Promise((r) => setTimeout(r, 20));
  await settle();
  await settle();
}
