// Records as the commands answer them (camelCase JSON), and the page's own types the
// generated page functions name; it imports only the generated records, so the page
// functions (generated/) import from here without a circle.

import type { CollectionImportPreview, QueryHistoryEntry } from "../records/generated";
import type { AccountProfile, WorkspaceBundlePreview } from "../records/generated-desktop";

// A WorkspaceVariableInput is one variable as the page sends it; its `id` continues a stored
// variable in a replace.
export type {
  LayoutTabKind,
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

// ---- the page's own types other modules re-export

// api.ts
export type ApiCollectionExportFormat = "json" | "yaml" | "ostrel" | "postman";
export interface CollectionImportPreviewReply {
  content: string;
  preview: CollectionImportPreview;
}

// bundles.ts
export interface BundleFile {
  content: string;
  preview: WorkspaceBundlePreview | null;
  encrypted: boolean;
}

// cloud.ts
export type AccountState = { kind: "signedOut" } | { kind: "signingIn" } | { kind: "signedIn"; profile: AccountProfile };
export type SyncAccountContext = { kind: "inactive" } | { kind: "ready" } | { kind: "error"; code: string };
export interface AccountSnapshot {
  account: AccountState;
  syncContext: SyncAccountContext;
}

// db.ts
// A history entry as the page records it.
export type QueryHistoryInput = QueryHistoryEntry;

// system.ts
export interface BuildUpdateInfo {
  name: string;
  version: string;
  distribution: string;
  channel: string;
  commit: string | null;
  updaterEnabled: boolean;
  endpoint: string | null;
}
export type TelemetrySendOutcome = "sent" | "alreadySentToday" | "disabled" | "networkDisabled" | "failed";
