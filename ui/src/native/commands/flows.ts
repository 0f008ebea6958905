// Saved flows (definitions with revisions) and their runs.

export * from "./generated/flows";

// A FlowStep holds its own keys and, flat beside them, those of its node kind.
export type {
  FlowAction,
  FlowAttempt,
  FlowCapability,
  FlowDefinition,
  FlowInputDefinition,
  FlowInputType,
  FlowNodeKind,
  FlowOperator,
  FlowPredicate,
  FlowRun,
  FlowRunInput,
  FlowRunStatus,
  FlowRunSummary,
  FlowStep,
  FlowStepRun,
  FlowStepRunStatus,
} from "../records/generated";

