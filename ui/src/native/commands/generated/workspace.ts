// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { Workspace, WorkspaceState } from "../types";

export const workspaceList = () =>
  invoke<WorkspaceState>("workspace_list");

export const workspaceCreate = (name: string, options: { environmentType?: string | null; mcpPolicy?: string | null } = {}) =>
  invoke<Workspace>("workspace_create", { name, environmentType: options.environmentType ?? null, mcpPolicy: options.mcpPolicy ?? null });

export const workspaceRename = (workspaceId: string, name: string) =>
  invoke<Workspace>("workspace_rename", { workspaceId, name });

export const workspaceDelete = (workspaceId: string) =>
  invoke<WorkspaceState>("workspace_delete", { workspaceId });

export const workspaceDeleteIfEmpty = (workspaceId: string, revision: number) =>
  invoke<boolean>("workspace_delete_if_empty", { workspaceId, revision });

export const workspaceHoldsNothing = (workspaceId: string) =>
  invoke<boolean>("workspace_holds_nothing", { workspaceId });

export const workspaceSetActive = (workspaceId: string) =>
  invoke<WorkspaceState>("workspace_set_active", { workspaceId });

export const workspaceSetDefault = (workspaceId: string) =>
  invoke<WorkspaceState>("workspace_set_default", { workspaceId });

export const workspaceUpdateEnvironment = (workspaceId: string, environmentType: string) =>
  invoke<Workspace>("workspace_update_environment", { workspaceId, environmentType });

export const workspaceUpdateMcpPolicy = (workspaceId: string, mcpPolicy: string) =>
  invoke<Workspace>("workspace_update_mcp_policy", { workspaceId, mcpPolicy });
