// Records as the commands answer them (camelCase JSON).

// A WorkspaceVariableInput is one variable as the page sends it; its `id` continues a stored
// variable in a replace.
export type {
  Workspace,
  WorkspaceEnvironment,
  WorkspaceEnvironmentVariable,
  WorkspaceLayout,
  WorkspaceLayoutTab,
  WorkspaceSidebarWidths,
  WorkspaceState,
  WorkspaceVariable,
  WorkspaceVariableInput,
} from "../records/generated";

export type EnvironmentType = "dev" | "test" | "prod";
export type McpPolicy = "auto" | "disabled" | "read_only" | "guarded" | "full_access";

export const ENVIRONMENT_TYPES: readonly EnvironmentType[] = ["dev", "test", "prod"];
export const MCP_POLICIES: readonly McpPolicy[] = ["auto", "disabled", "read_only", "guarded", "full_access"];

export type LayoutTabKind = "api" | "ssh" | "database" | "flow";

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
