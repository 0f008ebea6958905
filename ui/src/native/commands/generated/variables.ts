// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { WorkspaceVariable, WorkspaceVariableInput } from "../types";

export const workspaceVariablesList = (workspaceId: string) =>
  invoke<WorkspaceVariable[]>("workspace_variables_list", { workspaceId });

/** The list sent is the whole new list: its order is the display order, left-out variables are deleted. */
export const workspaceVariablesReplace = (workspaceId: string, variables: WorkspaceVariableInput[]) =>
  invoke<WorkspaceVariable[]>("workspace_variables_replace", { workspaceId, variables });

export const workspaceVariableCreate = (workspaceId: string, input: WorkspaceVariableInput) =>
  invoke<WorkspaceVariable>("workspace_variable_create", { workspaceId, input });

export const workspaceVariableUpdate = (workspaceId: string, variableId: string, input: WorkspaceVariableInput) =>
  invoke<WorkspaceVariable>("workspace_variable_update", { workspaceId, variableId, input });

export const workspaceVariableDelete = (workspaceId: string, variableId: string) =>
  invoke<WorkspaceVariable[]>("workspace_variable_delete", { workspaceId, variableId });

export const workspaceVariablesResolve = (workspaceId: string, input: string, activeEnvironmentId: string | null = null) =>
  invoke<string>("workspace_variables_resolve", { workspaceId, activeEnvironmentId, input });
