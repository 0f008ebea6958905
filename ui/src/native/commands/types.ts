// Records as the commands answer them (camelCase JSON).

export type EnvironmentType = "dev" | "test" | "prod";
export type McpPolicy = "auto" | "disabled" | "read_only" | "guarded" | "full_access";

export const ENVIRONMENT_TYPES: readonly EnvironmentType[] = ["dev", "test", "prod"];
export const MCP_POLICIES: readonly McpPolicy[] = ["auto", "disabled", "read_only", "guarded", "full_access"];

export interface Workspace {
  id: string;
  name: string;
  isDefault: boolean;
  lastOpenedAt: string | null;
  environmentType: string;
  mcpPolicy: string;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
}

export interface WorkspaceState {
  activeWorkspaceId: string;
  workspaces: Workspace[];
}

export type LayoutTabKind = "api" | "ssh" | "database" | "flow";

export interface WorkspaceLayoutTab {
  id: string;
  title: string;
  kind: LayoutTabKind | (string & {});
}

export interface WorkspaceSidebarWidths {
  api: number;
  ssh: number;
  database: number;
  flow: number;
}

export interface WorkspaceLayout {
  workspaceId: string;
  sidebarCollapsed: boolean;
  activeTabId: string;
  tabs: WorkspaceLayoutTab[];
  selectedApiRequestId: string | null;
  selectedDatabaseConnectionId: string | null;
  selectedSshConnectionId: string | null;
  sidebarWidths: WorkspaceSidebarWidths;
  bottomPanelHeight: number;
  rightInspectorWidth: number;
  updatedAt: string;
}

/** One variable as the page sends it; `id` continues a stored variable in a replace. */
export interface WorkspaceVariableInput {
  id?: string | null;
  key: string;
  value: string;
  isSecret?: boolean;
  isEnabled?: boolean;
  description?: string | null;
  sortOrder?: number;
}

export interface WorkspaceVariable {
  id: string;
  workspaceId: string;
  key: string;
  value: string;
  isSecret: boolean;
  isEnabled: boolean;
  description: string | null;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
}

export interface WorkspaceEnvironmentVariable extends WorkspaceVariable {
  environmentId: string;
}

export interface WorkspaceEnvironment {
  id: string;
  workspaceId: string;
  name: string;
  sortOrder: number;
  isActive: boolean;
  variables: WorkspaceEnvironmentVariable[];
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
}

export type EnvironmentImportWarning = "environmentCopy" | "secretExport" | (string & {});

export interface EnvironmentImportPreview {
  conflict: boolean;
  format: "ostrel" | "postman" | (string & {});
  name: string;
  variables: { isEnabled: boolean; isSecret: boolean; key: string }[];
  warnings: EnvironmentImportWarning[];
}

export interface EnvironmentImportPreviewReply {
  content: string;
  preview: EnvironmentImportPreview;
}

export type EnvironmentExportFormat = "ostrel" | "postman";

export interface ExportResult {
  saved: boolean;
}
