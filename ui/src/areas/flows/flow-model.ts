// Pure logic of the flows area: reading the definition text, checking it step by step so a
// problem is shown at the step that has it, the summary of each step, and the run form.

import type { FlowAction, FlowDefinition, FlowInputDefinition, FlowPredicate, FlowStep } from "../../native/commands/flows";
import { codeWordSentence, errorLine } from "../../native/error-sentences";

// ---------------------------------------------------------------- definition text

export type Parsed = { ok: true; value: unknown } | { ok: false; message: string; line: number; column: number };

/** Parses JSON text; a failure names its line and column (1-based). */
export function parseJson(text: string): Parsed {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    const at = /position (\d+)/.exec(message);
    const offset = at ? Number(at[1]) : text.length;
    const before = text.slice(0, offset).split("\n");
    return { ok: false, message, line: before.length, column: (before[before.length - 1]?.length ?? 0) + 1 };
  }
}

export function definitionText(definition: FlowDefinition): string {
  return JSON.stringify(definition, null, 2);
}

/**
 * The 1-based line on which each entry of the top-level "steps" array opens, found by
 * scanning the text (strings and nesting respected). Empty when there is no such array.
 */
export function stepLines(text: string): number[] {
  const lines: number[] = [];
  let line = 1;
  let depth = 0;
  let inString = false;
  let lastKey = "";
  let keyStart = -1;
  let stepsDepth = -1; // the depth inside the steps array, once entered
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (c === "\n") line++;
    if (inString) {
      if (c === "\\") i++;
      else if (c === '"') {
        inString = false;
        if (depth === 1) lastKey = text.slice(keyStart + 1, i);
      }
      continue;
    }
    if (c === '"') {
      inString = true;
      keyStart = i;
    } else if (c === "{" || c === "[") {
      if (stepsDepth >= 0 && depth === stepsDepth && c === "{") lines.push(line);
      depth++;
      if (c === "[" && depth === 2 && lastKey === "steps" && stepsDepth < 0) stepsDepth = 2;
    } else if (c === "}" || c === "]") {
      depth--;
      if (stepsDepth >= 0 && depth < stepsDepth) return lines;
    }
  }
  return lines;
}

// ---------------------------------------------------------------- checks

export interface Issue {
  /** The step's index, or null for the definition or an input. */
  step: number | null;
  /** The input's index when the issue is an input's. */
  input?: number;
  code: string;
  message: string;
}

/** What the workspace holds, to check the resources that steps name; null when not known. */
export interface KnownResources {
  databaseConnections: { id: string; name: string }[] | null;
  sshTasks: { id: string; name: string }[] | null;
  sshConnections: { id: string; name: string }[] | null;
  apiRequests: { id: string; name: string }[] | null;
}

export const NO_RESOURCES: KnownResources = { databaseConnections: null, sshTasks: null, sshConnections: null, apiRequests: null };

const STEP_ID = /^[A-Za-z0-9_-]+$/;
const bytes = (s: string) => new TextEncoder().encode(s).length;
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isInt = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v);
const within = (v: unknown, lo: number, hi: number) => isInt(v) && v >= lo && v <= hi;

export function normalizeInput(entry: FlowInputDefinition | string): FlowInputDefinition {
  return typeof entry === "string" ? { name: entry, type: "json", required: true, secret: false } : entry;
}

function defaultMatches(type: string, value: unknown): boolean {
  switch (type) {
    case "string":
      return typeof value === "string";
    case "number":
      return typeof value === "number";
    case "boolean":
      return typeof value === "boolean";
    default:
      return true;
  }
}

/** The actions a step carries: an action node's action, a poll's or waitUntil's probe. */
export function stepAction(step: FlowStep): FlowAction | null {
  if (step.kind === "action") return step.action ?? null;
  if (step.kind === "poll" || step.kind === "waitUntil") return step.probe ?? null;
  return null;
}

function stepPredicates(step: FlowStep): FlowPredicate[] {
  const all = [step.predicate, step.successWhen, step.failureWhen];
  if (step.kind === "condition" || step.kind === "poll") return all.slice(0, 1).filter(isObject) as FlowPredicate[];
  if (step.kind === "waitUntil") return all.slice(1).filter(isObject) as FlowPredicate[];
  return [];
}

/** Every pointer a value refers to: "${/…}" inside texts and {"$ref": "/…"} objects. */
export function references(value: unknown): { pointers: string[]; invalid: boolean } {
  const pointers: string[] = [];
  let invalid = false;
  const walk = (v: unknown) => {
    if (typeof v === "string") {
      let from = 0;
      for (let open = v.indexOf("${", from); open >= 0; open = v.indexOf("${", from)) {
        const close = v.indexOf("}", open + 2);
        if (close < 0) {
          invalid = true;
          return;
        }
        pointers.push(v.slice(open + 2, close));
        from = close + 1;
      }
    } else if (Array.isArray(v)) {
      v.forEach(walk);
    } else if (isObject(v)) {
      if ("$ref" in v) {
        if (Object.keys(v).length !== 1 || typeof v.$ref !== "string") invalid = true;
        else pointers.push(v.$ref);
        return;
      }
      Object.values(v).forEach(walk);
    }
  };
  walk(value);
  return { pointers, invalid };
}

/** Where each step can go next: its `next`, the following step, or a condition's branches. */
function successors(steps: FlowStep[], i: number): number[] {
  const step = steps[i]!;
  const at = (id: string | null | undefined) => (id === "$end" ? -1 : steps.findIndex((s) => s.id === id));
  if (step.kind === "condition") return [at(step.ifTrue), at(step.ifFalse)].filter((n) => n > i);
  if (step.next !== undefined && step.next !== null) return [at(step.next)].filter((n) => n > i);
  return i + 1 < steps.length ? [i + 1] : [];
}

/**
 * For each step, the steps that lie on every path from the first step to it (itself
 * excluded); null for a step no path reaches. Branches only point forward, so one pass in
 * list order settles it.
 */
export function alwaysBefore(steps: FlowStep[]): (Set<number> | null)[] {
  const sure: (Set<number> | null)[] = steps.map(() => null);
  if (steps.length === 0) return sure;
  sure[0] = new Set();
  for (let i = 0; i < steps.length; i++) {
    const mine = sure[i];
    if (!mine) continue;
    for (const n of successors(steps, i)) {
      const through = new Set(mine).add(i);
      const current = sure[n];
      sure[n] = current ? new Set([...current].filter((x) => through.has(x))) : through;
    }
  }
  return sure;
}

export function issueMessage(code: string): string {
  return codeWordSentence(code) ?? code;
}

function checkReferences(steps: FlowStep[], i: number, sure: Set<number> | null): string | null {
  const step = steps[i]!;
  const action = stepAction(step);
  const sources: [unknown, boolean][] = [];
  if (action) sources.push([action.arguments, false]);
  for (const p of stepPredicates(step)) sources.push([p, step.kind === "poll" || step.kind === "waitUntil"]);
  for (const [value, probeAllowed] of sources) {
    const { pointers, invalid } = references(value);
    if (invalid) return "FLOW_INVALID_REFERENCE";
    for (const pointer of pointers) {
      const segments = pointer.split("/");
      if (segments[0] !== "" || !["inputs", "steps", "probe"].includes(segments[1] ?? "")) return "FLOW_INVALID_REFERENCE";
      if (segments[1] === "probe" && !probeAllowed) return "FLOW_UNSAFE_REFERENCE";
      if (segments[1] === "steps") {
        const target = segments.length > 2 ? steps.findIndex((s) => s.id === segments[2]) : -1;
        if (target < 0 || !sure?.has(target)) return "FLOW_UNSAFE_REFERENCE";
      }
    }
  }
  return null;
}

function checkResource(step: FlowStep, known: KnownResources): string | null {
  const action = stepAction(step);
  if (!action) return null;
  if (!isObject(action.arguments)) return "FLOW_ARGUMENTS_OBJECT_REQUIRED";
  if (action.capability === "database") {
    if (known.databaseConnections && !known.databaseConnections.some((c) => c.id === action.resourceId)) return "FLOW_RESOURCE_MISSING";
    const sql = action.arguments.sql;
    if (!(isObject(sql) && typeof sql.$ref === "string") && !(typeof sql === "string" && sql.trim() !== "")) return "FLOW_SQL_REQUIRED";
  }
  if (action.capability === "ssh") {
    if (typeof action.connectionId !== "string" || action.connectionId.trim() === "") return "FLOW_RESOURCE_MISSING";
    if (known.sshTasks && !known.sshTasks.some((t) => t.id === action.resourceId)) return "SSH_TASK_MISSING";
  }
  return null;
}

/**
 * Checks a definition as the store would before saving, in the store's order, and reports
 * the first problem of each step (and of the definition and each input) where it is.
 */
export function validateDefinition(definition: FlowDefinition, known: KnownResources = NO_RESOURCES): Issue[] {
  const issues: Issue[] = [];
  const steps = Array.isArray(definition.steps) ? definition.steps : [];
  const name = typeof definition.name === "string" ? definition.name : "";
  if (name.trim() === "" || bytes(name) > 200 || steps.length < 1 || steps.length > 100) {
    issues.push({ step: null, code: "FLOW_INVALID_DEFINITION", message: issueMessage("FLOW_INVALID_DEFINITION") });
  }
  const inputs = Array.isArray(definition.inputs) ? definition.inputs : [];
  const seenInputs = new Set<string>();
  inputs.forEach((entry, index) => {
    const input = normalizeInput(entry);
    let code: string | null = null;
    if (typeof input.name !== "string" || input.name.trim() === "" || bytes(input.name) > 200 || seenInputs.has(input.name)) {
      code = "FLOW_INVALID_INPUT_DEFINITION";
    } else if ("default" in input && input.default !== undefined) {
      if (input.secret) code = "FLOW_SECRET_DEFAULT_NOT_ALLOWED";
      else if (!defaultMatches(input.type, input.default)) code = "FLOW_INPUT_TYPE_MISMATCH";
    }
    if (typeof input.name === "string") seenInputs.add(input.name);
    if (code) issues.push({ step: null, input: index, code, message: `Input “${String(input.name ?? "")}”: ${issueMessage(code)}` });
  });

  const sure = alwaysBefore(steps);
  const seen = new Set<string>();
  steps.forEach((step, i) => {
    const id = typeof step.id === "string" ? step.id : "";
    const later = (target: unknown) => target === "$end" || steps.slice(i + 1).some((s) => s.id === target);
    let code: string | null = null;
    if (id === "" || bytes(id) > 80 || !STEP_ID.test(id) || seen.has(id) || !within(step.timeoutMs, 1, 3_600_000)) {
      code = "FLOW_INVALID_STEP";
    } else if ((step.next !== undefined && step.next !== null && !later(step.next)) || (step.kind === "condition" && (!later(step.ifTrue) || !later(step.ifFalse)))) {
      code = "FLOW_BRANCH_MUST_POINT_FORWARD";
    } else if (step.kind === "poll" && (!within(step.intervalMs, 10, 60_000) || !within(step.maxAttempts, 1, 1000))) {
      code = "FLOW_INVALID_POLL_BOUNDS";
    } else if (step.kind === "waitUntil" && (!within(step.intervalMs, 10, 60_000) || (step.maxAttempts != null && !within(step.maxAttempts, 1, 1000)))) {
      code = "FLOW_INVALID_WAIT_UNTIL_BOUNDS";
    } else if (step.kind === "waitUntil" && step.probe?.capability === "ssh") {
      code = "FLOW_SSH_PROBE_UNSUPPORTED";
    } else if (step.kind === "wait" && !(isInt(step.durationMs) && step.durationMs < step.timeoutMs)) {
      code = "FLOW_WAIT_EXCEEDS_TIMEOUT";
    }
    seen.add(id);
    code ??= checkReferences(steps, i, sure[i] ?? null) ?? checkResource(step, known);
    if (code) issues.push({ step: i, code, message: issueMessage(code) });
  });
  return issues;
}

/** The FLOW_ code inside a refusal's code or message, else the code itself. */
export function refusalCode(code: string | null, message: string): string | null {
  if (code && code.startsWith("FLOW_")) return code;
  const found = /FLOW_[A-Z0-9_]+/.exec(message);
  if (found) return found[0];
  if (code === "NOT_FOUND" && /SSH task/.test(message)) return "SSH_TASK_MISSING";
  return code;
}

/**
 * Where a refused save is shown: at the first step (or input) whose own check gives the same
 * code, else above the editor. The text says the code and what it means.
 */
export function placeRefusal(code: string | null, message: string, issues: Issue[]): Issue {
  const flowCode = refusalCode(code, message);
  const match = flowCode ? issues.find((i) => i.code === flowCode) : undefined;
  const meaning = flowCode ? codeWordSentence(flowCode) : undefined;
  // The editor lists its issues as "CODE: meaning", and a refusal of the store the same way.
  const text = meaning ? `${flowCode}: ${meaning}` : code ? errorLine(code, message) : message;
  if (match) return { ...match, message: text };
  return { step: null, code: flowCode ?? "ERROR", message: text };
}

// ---------------------------------------------------------------- step summaries

export interface StepSummary {
  id: string;
  name: string;
  kind: string;
  /** What the step works on or does, in words. */
  target: string;
  /** The pointers that its arguments and predicates use. */
  references: string[];
  /** Where it goes after itself. */
  then: string;
}

const KIND_LABELS: Record<string, string> = { action: "Action", condition: "Condition", poll: "Poll", waitUntil: "Wait until", wait: "Wait" };

function nameOf(list: { id: string; name: string }[] | null, id: string | null | undefined, fallback: string): string {
  if (!id) return fallback;
  const found = list?.find((x) => x.id === id);
  if (found) return `“${found.name}”`;
  return list ? `${fallback} ${id} (not found)` : `${fallback} ${id}`;
}

export function actionTarget(action: FlowAction | null | undefined, known: KnownResources): string {
  if (!action) return "no action";
  switch (action.capability) {
    case "api":
      return `API request ${nameOf(known.apiRequests, action.resourceId, "request")}`;
    case "database":
      return `SQL on ${nameOf(known.databaseConnections, action.resourceId, "connection")}`;
    case "ssh":
      return `SSH task ${nameOf(known.sshTasks, action.resourceId, "task")} on ${nameOf(known.sshConnections, action.connectionId, "connection")}`;
    default:
      return `${String(action.capability)} ${action.resourceId}`;
  }
}

function predicateText(p: FlowPredicate | null | undefined): string {
  if (!p) return "?";
  const side = (v: unknown) => (isObject(v) && typeof v.$ref === "string" ? v.$ref : JSON.stringify(v));
  return `${side(p.left)} ${p.op} ${side(p.right)}`;
}

export function stepSummaries(definition: FlowDefinition, known: KnownResources = NO_RESOURCES): StepSummary[] {
  const steps = Array.isArray(definition.steps) ? definition.steps : [];
  return steps.map((step, i) => {
    let target: string;
    switch (step.kind) {
      case "action":
        target = actionTarget(step.action, known);
        break;
      case "poll":
        target = `${actionTarget(step.probe, known)} until ${predicateText(step.predicate)} (every ${step.intervalMs ?? "?"} ms, ${step.maxAttempts ?? "?"} tries)`;
        break;
      case "waitUntil":
        target = `${actionTarget(step.probe, known)} until ${predicateText(step.successWhen)}`;
        break;
      case "condition":
        target = `if ${predicateText(step.predicate)}`;
        break;
      case "wait":
        target = `${step.durationMs ?? "?"} ms`;
        break;
      default:
        target = "unknown kind";
    }
    const refs = new Set<string>();
    const action = stepAction(step);
    if (action) references(action.arguments).pointers.forEach((p) => refs.add(p));
    for (const p of stepPredicates(step)) references(p).pointers.forEach((x) => refs.add(x));
    let then: string;
    if (step.kind === "condition") then = `true → ${step.ifTrue ?? "?"}, false → ${step.ifFalse ?? "?"}`;
    else if (step.next !== undefined && step.next !== null) then = `→ ${step.next}`;
    else then = i + 1 < steps.length ? `→ ${steps[i + 1]!.id}` : "→ end";
    return { id: String(step.id ?? ""), name: String(step.name ?? ""), kind: KIND_LABELS[step.kind] ?? String(step.kind), target, references: [...refs], then };
  });
}

// ---------------------------------------------------------------- new steps

export const ARGUMENT_TEMPLATES: Record<string, unknown> = {
  api: {},
  database: { sql: "SELECT 1" },
  ssh: { inputs: {} },
};

/** A new definition for the workspace: one short wait step to start from. */
export function newDefinition(workspaceId: string): FlowDefinition {
  return { id: "", workspaceId, name: "New flow", revision: 0, inputs: [], steps: [{ id: "start", name: "Start", timeoutMs: 60000, next: null, kind: "wait", durationMs: 100 }] };
}

/** An id made from `base` that no step has yet. */
export function freeStepId(steps: FlowStep[], base: string): string {
  const clean = base.replace(/[^A-Za-z0-9_-]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 60) || "step";
  const ids = new Set(steps.map((s) => s.id));
  if (!ids.has(clean)) return clean;
  let n = 2;
  while (ids.has(`${clean}-${n}`)) n++;
  return `${clean}-${n}`;
}

export interface NewStep {
  kind: "action" | "wait";
  name: string;
  capability: "api" | "database" | "ssh";
  resourceId: string;
  connectionId: string | null;
  arguments: unknown;
  durationMs: number;
  timeoutMs: number;
}

export function addStep(definition: FlowDefinition, add: NewStep): FlowDefinition {
  const steps = Array.isArray(definition.steps) ? definition.steps : [];
  const id = freeStepId(steps, add.name || add.kind);
  const base = { id, name: add.name || id, timeoutMs: add.timeoutMs, next: null };
  const step: FlowStep =
    add.kind === "wait"
      ? { ...base, kind: "wait", durationMs: add.durationMs }
      : {
          ...base,
          kind: "action",
          action: { capability: add.capability, resourceId: add.resourceId, connectionId: add.capability === "ssh" ? add.connectionId : null, arguments: add.arguments },
        };
  return { ...definition, steps: [...steps, step] };
}

// ---------------------------------------------------------------- run form

export interface InputField {
  name: string;
  type: string;
  required: boolean;
  secret: boolean;
  description: string;
  hasDefault: boolean;
  /** What the field shows at first: the default as text, or nothing. */
  initial: string;
}

export function inputFields(definition: FlowDefinition): InputField[] {
  const inputs = Array.isArray(definition.inputs) ? definition.inputs : [];
  return inputs.map((entry) => {
    const input = normalizeInput(entry);
    const hasDefault = "default" in input && input.default !== undefined;
    let initial = "";
    if (hasDefault) {
      if (input.type === "string" && typeof input.default === "string") initial = input.default;
      else if (input.type === "boolean") initial = input.default === true ? "true" : "false";
      else initial = JSON.stringify(input.default);
    } else if (input.type === "boolean") {
      initial = "false";
    }
    return { name: input.name, type: input.type, required: !!input.required, secret: !!input.secret, description: input.description ?? "", hasDefault, initial };
  });
}

export type RunInputs =
  | { ok: true; inputs: Record<string, unknown>; secretInputNames: string[] }
  | { ok: false; errors: Record<string, string> };

/**
 * The `inputs` of a run from the form's texts. An empty optional field is left out so the
 * store applies the declared default; a required one must be filled.
 */
/** The run form's text as typed: the values that are not the field's first text, its secrets apart (never written to disk). */
export interface TypedRunInputs {
  values: Record<string, string>;
  secrets: Record<string, string>;
}

export const NO_RUN_INPUTS: TypedRunInputs = { values: {}, secrets: {} };

/** The typed run inputs after `text` is typed into the field: a text back at its first one is no typing. */
export function typeRunInput(typed: TypedRunInputs, field: InputField, text: string): TypedRunInputs {
  const without = (m: Record<string, string>) => Object.fromEntries(Object.entries(m).filter(([k]) => k !== field.name));
  const next = { values: without(typed.values), secrets: without(typed.secrets) };
  if (text !== field.initial) (field.secret ? next.secrets : next.values)[field.name] = text;
  return next;
}

export function runInputs(fields: InputField[], values: Record<string, string>): RunInputs {
  const inputs: Record<string, unknown> = {};
  const errors: Record<string, string> = {};
  for (const f of fields) {
    const text = values[f.name] ?? f.initial;
    if (f.type !== "boolean" && f.type !== "string" && text.trim() === "") {
      if (f.required && !f.hasDefault) errors[f.name] = "Required.";
      continue;
    }
    if (f.type === "string") {
      if (text !== "") inputs[f.name] = text;
      else if (f.required && !f.hasDefault) errors[f.name] = "Required.";
    } else if (f.type === "number") {
      const n = Number(text.trim());
      if (!Number.isFinite(n)) errors[f.name] = "Enter a number.";
      else inputs[f.name] = n;
    } else if (f.type === "boolean") {
      inputs[f.name] = text === "true";
    } else {
      const parsed = parseJson(text);
      if (parsed.ok) inputs[f.name] = parsed.value;
      else errors[f.name] = `Not valid JSON: ${parsed.message}`;
    }
  }
  if (Object.keys(errors).length > 0) return { ok: false, errors };
  const secretInputNames = fields.filter((f) => f.secret && f.name in inputs).map((f) => f.name);
  return { ok: true, inputs, secretInputNames };
}

// ---------------------------------------------------------------- runs

export const RUN_STATUS_LABELS: Record<string, string> = {
  running: "Running",
  succeeded: "Succeeded",
  failed: "Failed",
  timedOut: "Timed out",
  cancelled: "Cancelled",
  interrupted: "Interrupted",
  validationFailed: "Not started",
  pending: "Pending",
  skipped: "Skipped",
};

const RUN_ERRORS: Record<string, string> = {
  FLOW_CANCELLED: "Stopped on request.",
  FLOW_TIMEOUT: "The step ran longer than its timeout.",
  FLOW_INTERRUPTED: "The program stopped while the run was going on.",
  FLOW_MAX_ATTEMPTS: "The condition was not met within the allowed attempts.",
  FLOW_FAILURE_CONDITION: "The failure condition was met.",
  FLOW_RESOURCE_CHANGED: "What the step uses was changed after the run started.",
  FLOW_SSH_FAILED: "The SSH task failed; its log is in the step's output.",
  FLOW_REQUIRED_INPUT_MISSING: "A required input has no value.",
  FLOW_INPUT_TYPE_MISMATCH: "An input's value does not match its type.",
  FLOW_MISSING_REFERENCE: "A reference points at a value that is not there.",
  FLOW_OUTPUT_TOO_LARGE: "A step's output is too large to keep.",
};

/** A run's or step's error code with what it means, when known. */
export function runErrorText(error: string): string {
  const code = /^FLOW_[A-Z0-9_]+/.exec(error)?.[0];
  const meaning = code ? (RUN_ERRORS[code] ?? (code.startsWith("FLOW_HTTP_STATUS_") ? `The server answered HTTP ${code.slice(17)}.` : undefined)) : undefined;
  return meaning ? `${error} · ${meaning}` : error;
}

export function kindLabel(kind: string): string {
  return KIND_LABELS[kind] ?? kind;
}

export function statusLabel(status: string): string {
  return RUN_STATUS_LABELS[status] ?? status;
}

export function isFinished(status: string): boolean {
  return status !== "running";
}

/** JSON shown as indented text; absent values as an empty string. */
export function shownJson(value: unknown): string {
  if (value === undefined) return "";
  if (typeof value === "string") return value;
  return JSON.stringify(value, null, 2);
}
