// Whole workspaces as bundle files: export, pick, preview and import. The picked file's text
// travels back through the page to the preview and the import; nothing is kept in between.

export type { Workspace } from "./types";
export type { FileExportResult } from "../records/generated";

export * from "./generated/bundles";
export type { BundleFile } from "./types";

export type {
  BundleLocalPath,
  PathMapping,
  WorkspaceBundleIssue,
  WorkspaceBundleOptions,
  WorkspaceBundlePreview,
} from "../records/generated-desktop";

