// Saved flows (definitions with revisions) and their runs.

export * from "./generated/flows";

// A FlowStep holds its own keys and, flat beside them, those of its node kind.
export type {
  FlowAction,
  FlowAttempt,
  FlowDefinition,
  FlowInputDefinition,
  FlowPredicate,
  FlowRun,
  FlowRunInput,
  FlowRunSummary,
  FlowStep,
  FlowStepRun,
} from "../records/generated";

export type FlowCapability = "api" | "ssh" | "database";
export type FlowOperator = "eq" | "ne" | "gt" | "ge" | "lt" | "le" | "in";
export type FlowNodeKind = "action" | "condition" | "poll" | "waitUntil" | "wait";
export type FlowInputType = "string" | "number" | "boolean" | "json";

export type FlowRunStatus = "running" | "succeeded" | "failed" | "timedOut" | "cancelled" | "interrupted" | "validationFailed";
export type FlowStepRunStatus = "pending" | "running" | "succeeded" | "failed" | "timedOut" | "cancelled" | "interrupted" | "skipped";
