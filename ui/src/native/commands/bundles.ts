// Whole workspaces as bundle files: export, pick, preview and import. The picked file's text
// travels back through the page to the preview and the import; nothing is kept in between.

import { invoke } from "../index";
import type { Workspace } from "./types";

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

/** Null when the person closed the open dialog. */
export const workspaceBundlePick = () => invoke<BundleFile | null>("workspace_bundle_pick");

export const workspaceBundlePreview = (content: string, options: WorkspaceBundleOptions) =>
  invoke<WorkspaceBundlePreview>("workspace_bundle_preview", { content, options });

export const workspaceBundleImport = (content: string, name: string, options: WorkspaceBundleOptions | null = null) =>
  invoke<Workspace>("workspace_bundle_import", { content, name, options });

/** Builds the bundle, then asks where to save it; `saved` is false when that was cancelled. */
export const workspaceBundleExport = (workspaceId: string, options: WorkspaceBundleOptions | null = null) =>
  invoke<{ saved: boolean }>("workspace_bundle_export", { workspaceId, options });
