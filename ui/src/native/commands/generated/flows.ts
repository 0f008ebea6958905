// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { FlowDefinition, FlowRun, FlowRunInput, FlowRunSummary } from "../../records/generated";

export const flowList = (workspaceId: string) =>
  invoke<FlowDefinition[]>("flow_list", { workspaceId });

export const flowGet = (workspaceId: string, flowId: string) =>
  invoke<FlowDefinition>("flow_get", { workspaceId, flowId });

/** An empty id creates the flow; otherwise `revision` must be the stored one. */
export const flowSave = (input: FlowDefinition) =>
  invoke<FlowDefinition>("flow_save", { input });

export const flowDelete = (workspaceId: string, flowId: string) =>
  invoke<null>("flow_delete", { workspaceId, flowId });

/** Refused with CONFIRMATION_REQUIRED until `input.confirmEffects` is true. */
export const flowRun = (input: FlowRunInput, expectedRevision: number) =>
  invoke<FlowRun>("flow_run", { input, expectedRevision });

export const flowRunsList = (workspaceId: string, flowId: string) =>
  invoke<FlowRunSummary[]>("flow_runs_list", { workspaceId, flowId });

/** The flow's runs among these ids, in the list's order; an id of none is left out. */
export const flowRunsOf = (workspaceId: string, flowId: string, runIds: string[]) =>
  invoke<FlowRunSummary[]>("flow_runs_of", { workspaceId, flowId, runIds });

export const flowRunGet = (workspaceId: string, runId: string) =>
  invoke<FlowRun>("flow_run_get", { workspaceId, runId });

export const flowRunCancel = (workspaceId: string, runId: string) =>
  invoke<FlowRun>("flow_run_cancel", { workspaceId, runId });
