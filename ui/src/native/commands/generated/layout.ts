// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { WorkspaceLayout } from "../types";

export const workspaceLayoutGet = (workspaceId: string) =>
  invoke<WorkspaceLayout>("workspace_layout_get", { workspaceId });

export const workspaceLayoutUpdate = (workspaceId: string, layout: WorkspaceLayout) =>
  invoke<WorkspaceLayout>("workspace_layout_update", { workspaceId, layout });
