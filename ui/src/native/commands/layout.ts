// The per-workspace window layout.

import { invoke } from "../index";
import type { WorkspaceLayout } from "./types";

export const workspaceLayoutGet = (workspaceId: string) =>
  invoke<WorkspaceLayout>("workspace_layout_get", { workspaceId });

export const workspaceLayoutUpdate = (workspaceId: string, layout: WorkspaceLayout) =>
  invoke<WorkspaceLayout>("workspace_layout_update", { workspaceId, layout });
