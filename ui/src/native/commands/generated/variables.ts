// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { WorkspaceVariable, WorkspaceVariableInput } from "../types";

export const workspaceVariablesList = (workspaceId: string) =>
  invoke<WorkspaceVariable[]>("workspace_variables_list", { workspaceId });

/** The live variables among these ids, in the list's order; an id of none is left out. */
export const workspaceVariablesOf = (workspaceId: string, variableIds: string[]) =>
  invoke<WorkspaceVariable[]>("workspace_variables_of", { workspaceId, variableIds });

/** The list sent is the whole new list: its order is the display order, left-out variables are deleted. With `base`, the rows the screen was read from, only what the screen changed against them (rows added, edited, moved, removed) is applied onto the stored rows: a row changed elsewhere meanwhile keeps that change, and one changed on both sides fails with ROW_CONFLICT. */
export const workspaceVariablesReplace = (workspaceId: string, variables: WorkspaceVariableInput[], base: WorkspaceVariableInput[] | null = null) =>
  invoke<WorkspaceVariable[]>("workspace_variables_replace", { workspaceId, variables, base });

export const workspaceVariableCreate = (workspaceId: string, input: WorkspaceVariableInput) =>
  invoke<WorkspaceVariable>("workspace_variable_create", { workspaceId, input });

export const workspaceVariableUpdate = (workspaceId: string, variableId: string, input: WorkspaceVariableInput) =>
  invoke<WorkspaceVariable>("workspace_variable_update", { workspaceId, variableId, input });

export const workspaceVariableDelete = (workspaceId: string, variableId: string) =>
  invoke<WorkspaceVariable[]>("workspace_variable_delete", { workspaceId, variableId });

export const workspaceVariablesResolve = (workspaceId: string, input: string, activeEnvironmentId: string | null = null) =>
  invoke<string>("workspace_variables_resolve", { workspaceId, activeEnvironmentId, input });
