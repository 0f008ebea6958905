// Whole workspaces as bundle files: export, pick, preview and import. The picked file's text
// travels back through the page to the preview and the import; nothing is kept in between.

export type { Workspace } from "./types";

export * from "./generated/bundles";

export interface PathMapping {
  from: string;
  to: string;
}

export interface BundleLocalPath {
  entityId: string;
  field: string;
  path: string;
}

export interface WorkspaceBundleOptions {
  mcpPolicy?: string | null;
  password?: string | null;
  includeSecrets?: boolean;
  keepLocalPaths?: boolean;
  pathMappings?: PathMapping[];
  pathOverrides?: BundleLocalPath[];
  checkPaths?: boolean;
}

export interface WorkspaceBundleIssue {
  entityId: string;
  name: string;
  code: string;
  field: string;
  status: string;
}

export interface WorkspaceBundlePreview {
  name: string;
  environmentType: string;
  counts: Record<string, number>;
  reconfigure: WorkspaceBundleIssue[];
  paths: BundleLocalPath[];
}

export interface BundleFile {
  content: string;
  preview: WorkspaceBundlePreview | null;
  encrypted: boolean;
}
