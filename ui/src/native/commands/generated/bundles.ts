// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { FileExportResult } from "../../records/generated";
import type { WorkspaceBundleOptions, WorkspaceBundlePreview } from "../../records/generated-desktop";
import type { BundleFile, Workspace } from "../types";

/** Null when the person closed the open dialog. */
export const workspaceBundlePick = () =>
  invoke<BundleFile | null>("workspace_bundle_pick");

export const workspaceBundlePreview = (content: string, options: WorkspaceBundleOptions) =>
  invoke<WorkspaceBundlePreview>("workspace_bundle_preview", { content, options });

export const workspaceBundleImport = (content: string, name: string, options: WorkspaceBundleOptions | null = null) =>
  invoke<Workspace>("workspace_bundle_import", { content, name, options });

/** Builds the bundle, then asks where to save it; `saved` is false when that was cancelled; `blanked` names each value the file leaves out. */
export const workspaceBundleExport = (workspaceId: string, options: WorkspaceBundleOptions | null = null) =>
  invoke<FileExportResult>("workspace_bundle_export", { workspaceId, options });
