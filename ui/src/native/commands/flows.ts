// Saved flows (definitions with revisions) and their runs.

export * from "./generated/flows";

export type FlowCapability = "api" | "ssh" | "database";
export type FlowOperator = "eq" | "ne" | "gt" | "ge" | "lt" | "le" | "in";
export type FlowNodeKind = "action" | "condition" | "poll" | "waitUntil" | "wait";
export type FlowInputType = "string" | "number" | "boolean" | "json";

export interface FlowAction {
  capability: FlowCapability | (string & {});
  resourceId: string;
  connectionId: string | null;
  arguments: unknown;
}

export interface FlowPredicate {
  left: unknown;
  op: FlowOperator | (string & {});
  right: unknown;
}

/** A step: its own keys and, flat beside them, those of its node kind. */
export interface FlowStep {
  id: string;
  name: string;
  timeoutMs: number;
  next?: string | null;
  kind: FlowNodeKind | (string & {});
  action?: FlowAction;
  predicate?: FlowPredicate;
  ifTrue?: string;
  ifFalse?: string;
  probe?: FlowAction;
  intervalMs?: number;
  maxAttempts?: number | null;
  successWhen?: FlowPredicate;
  failureWhen?: FlowPredicate | null;
  probeErrorPolicy?: string;
  intervalStrategy?: string;
  durationMs?: number;
}

export interface FlowInputDefinition {
  name: string;
  type: FlowInputType | (string & {});
  required?: boolean;
  /** Absent: no default; null is a default of null. */
  default?: unknown;
  secret?: boolean;
  description?: string | null;
}

export interface FlowDefinition {
  id: string;
  workspaceId: string;
  name: string;
  revision: number;
  /** A bare name stands for a required input of type json. */
  inputs: (FlowInputDefinition | string)[];
  steps: FlowStep[];
}

export type FlowRunStatus = "running" | "succeeded" | "failed" | "timedOut" | "cancelled" | "interrupted" | "validationFailed";
export type FlowStepRunStatus = "pending" | "running" | "succeeded" | "failed" | "timedOut" | "cancelled" | "interrupted" | "skipped";

export interface FlowRunInput {
  workspaceId: string;
  flowId: string;
  environmentId?: string | null;
  inputs: Record<string, unknown>;
  secretInputNames: string[];
  initiator: "human" | "mcp";
  confirmEffects: boolean;
}

export interface FlowAttempt {
  number: number;
  input: unknown;
  output?: unknown;
  error?: string | null;
  durationMs: number;
}

export interface FlowStepRun {
  stepId: string;
  status: FlowStepRunStatus | (string & {});
  durationMs: number;
  attempts: FlowAttempt[];
  error?: string | null;
  startedAt?: string | null;
  nextCheckAt?: string | null;
  output?: unknown;
}

export interface FlowRun {
  id: string;
  workspaceId: string;
  flowId: string;
  definition: FlowDefinition;
  context: FlowRunInput;
  resources: Record<string, unknown>;
  status: FlowRunStatus | (string & {});
  error: string | null;
  startedAt: string;
  finishedAt: string | null;
  steps: FlowStepRun[];
}

export interface FlowRunSummary {
  id: string;
  flowId: string;
  status: FlowRunStatus | (string & {});
  startedAt: string;
  finishedAt: string | null;
}
