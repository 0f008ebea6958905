// A flow's runs follow other writers run by run: the runs a batch names are read by id, those
// of other flows left out.

import { flowRunsOf, type FlowRunSummary } from "../../native/commands/flows";
import { latestStartFirst } from "../../ui/follow-by-id";
import type { ShownList } from "../connections/follow-shown";

/** How many runs the list shows: the latest. */
export const FLOW_RUNS_SHOWN = 100;

/**
 * The flow's latest runs, the latest start first. One removed from a full list lets an older
 * one in, which only the whole list's reading brings.
 */
export const flowRunsShown = (flowId: string): ShownList<FlowRunSummary> => ({
  entityTypes: ["flowRun"],
  readOf: (workspaceId, ids) => flowRunsOf(workspaceId, flowId, ids),
  before: latestStartFirst,
  kept: (list) => list.slice(0, FLOW_RUNS_SHOWN),
  whole: (changes, shown) => {
    if (shown.length < FLOW_RUNS_SHOWN) return false;
    const listed = new Set(shown.map((r) => r.id));
    return changes.some((c) => c.change === "deleted" && listed.has(c.entityId));
  },
});
