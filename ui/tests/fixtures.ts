// Records the page tests answer from their scripted native side.
import type { WorkspaceLayout, WorkspaceLayoutTab } from "../src/native/commands/types";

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
