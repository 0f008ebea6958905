// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { FileExportResult } from "../../records/generated";
import type { EnvironmentExportFormat, EnvironmentImportPreviewReply, WorkspaceEnvironment, WorkspaceEnvironmentVariable, WorkspaceVariableInput } from "../types";

export const environmentsList = (workspaceId: string) =>
  invoke<WorkspaceEnvironment[]>("workspace_environments_list", { workspaceId });

/** The live environments among these ids and those holding one of these variables, in the list's order; an id of none is left out. */
export const environmentsOf = (workspaceId: string, environmentIds: string[], variableIds: string[]) =>
  invoke<WorkspaceEnvironment[]>("workspace_environments_of", { workspaceId, environmentIds, variableIds });

export const environmentCreate = (workspaceId: string, name: string) =>
  invoke<WorkspaceEnvironment>("workspace_environment_create", { workspaceId, name });

/** Renames and replaces the variables in one step (the list is the whole new list). With `baseName` and `base`, the name and rows the screen was read from, only the screen's own changes are applied onto the stored environment (ROW_CONFLICT where a row or the name changed on both sides). */
export const environmentUpdate = (workspaceId: string, environmentId: string, name: string, variables: WorkspaceVariableInput[], baseName: string | null = null, base: WorkspaceVariableInput[] | null = null) =>
  invoke<WorkspaceEnvironment>("workspace_environment_update", { workspaceId, environmentId, name, variables, baseName, base });

export const environmentUpdateMetadata = (workspaceId: string, environmentId: string, name: string, sortOrder: number) =>
  invoke<WorkspaceEnvironment>("workspace_environment_update_metadata", { workspaceId, environmentId, name, sortOrder });

export const environmentsReorder = (workspaceId: string, environmentIds: string[]) =>
  invoke<WorkspaceEnvironment[]>("workspace_environments_reorder", { workspaceId, environmentIds });

export const environmentDelete = (workspaceId: string, environmentId: string) =>
  invoke<WorkspaceEnvironment[]>("workspace_environment_delete", { workspaceId, environmentId });

/** `null` clears the active environment. */
export const environmentSetActive = (workspaceId: string, environmentId: string | null) =>
  invoke<WorkspaceEnvironment[]>("workspace_environment_set_active", { workspaceId, environmentId });

export const environmentVariableCreate = (workspaceId: string, environmentId: string, input: WorkspaceVariableInput) =>
  invoke<WorkspaceEnvironmentVariable>("workspace_environment_variable_create", { workspaceId, environmentId, input });

export const environmentVariableUpdate = (workspaceId: string, environmentId: string, variableId: string, input: WorkspaceVariableInput) =>
  invoke<WorkspaceEnvironmentVariable>("workspace_environment_variable_update", { workspaceId, environmentId, variableId, input });

export const environmentVariableDelete = (workspaceId: string, environmentId: string, variableId: string) =>
  invoke<WorkspaceEnvironmentVariable[]>("workspace_environment_variable_delete", { workspaceId, environmentId, variableId });

/** As workspaceVariablesReplace, for an environment's variables. */
export const environmentVariablesReplace = (workspaceId: string, environmentId: string, variables: WorkspaceVariableInput[], base: WorkspaceVariableInput[] | null = null) =>
  invoke<WorkspaceEnvironmentVariable[]>("workspace_environment_variables_replace", { workspaceId, environmentId, variables, base });

/** Native opens the file dialog; `null` when the user picked nothing. */
export const environmentImportPreview = (workspaceId: string) =>
  invoke<EnvironmentImportPreviewReply | null>("workspace_environment_import_preview", { workspaceId });

export const environmentImport = (workspaceId: string, content: string) =>
  invoke<WorkspaceEnvironment>("workspace_environment_import", { workspaceId, content });

/** Native opens the save dialog; `saved` is false when the user cancelled; `blanked` names each value the file leaves out. */
export const environmentExport = (workspaceId: string, environmentId: string, format: EnvironmentExportFormat) =>
  invoke<FileExportResult>("workspace_environment_export", { workspaceId, environmentId, format });
