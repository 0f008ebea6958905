// Pure logic of the Tasks area: the editor's draft of a task and its checks, the manual order
// of the list, the defaults of a run's inputs, and what the run view shows of a run's events.

import type {
  SshTask,
  SshTaskDetail,
  SshTaskRunEvent,
  SshTaskRunStatus,
  SshTaskSaveInput,
  SshTaskStepInput,
  SshTaskStepType,
} from "../../native/commands/ssh";
import type { WorkspaceVariable } from "../../native/commands/types";
import { changedFields, mergeFields } from "../../ui/merge";
import { detectInputs, scanPlaceholders } from "../ssh/task-model";

// ---------------------------------------------------------------- the draft

export interface StepDraft {
  /** Page-local key, stable while the step is edited and moved. */
  key: string;
  id: string | null;
  name: string;
  stepType: SshTaskStepType;
  enabled: boolean;
  configVersion: number | null;
  command: string;
  workingDirectory: string;
  timeoutSeconds: string;
  continueOnError: boolean;
  localPath: string;
  remotePath: string;
  overwrite: boolean;
}

export interface TaskDraft {
  id: string | null;
  name: string;
  description: string;
  defaultConnectionId: string;
  steps: StepDraft[];
}

export const STEP_TYPES: readonly { type: SshTaskStepType; label: string }[] = [
  { type: "command", label: "Command" },
  { type: "upload", label: "Upload" },
  { type: "download", label: "Download" },
];

const DEFAULT_TIMEOUT = 300;
let stepCounter = 0;

export function newStep(stepType: SshTaskStepType): StepDraft {
  return {
    key: `step-${++stepCounter}`,
    id: null,
    name: "",
    stepType,
    enabled: true,
    configVersion: null,
    command: "",
    workingDirectory: "",
    timeoutSeconds: String(DEFAULT_TIMEOUT),
    continueOnError: false,
    localPath: "",
    remotePath: "",
    overwrite: false,
  };
}

export function newDraft(defaultConnectionId = ""): TaskDraft {
  return { id: null, name: "", description: "", defaultConnectionId, steps: [newStep("command")] };
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");

export function draftFromDetail(detail: SshTaskDetail): TaskDraft {
  const steps = [...detail.steps].sort((a, b) => a.position - b.position);
  return {
    id: detail.task.id,
    name: detail.task.name,
    description: detail.task.description,
    defaultConnectionId: detail.localBinding?.defaultConnectionId ?? "",
    steps: steps.map((s) => {
      const c = s.configJson as unknown as Record<string, unknown>;
      const type: SshTaskStepType = s.stepType === "upload" ? "upload" : s.stepType === "download" ? "download" : "command";
      return {
        ...newStep(type),
        id: s.id,
        name: s.name,
        enabled: s.enabled,
        configVersion: s.configVersion,
        command: text(c["command"]),
        workingDirectory: text(c["workingDirectory"]),
        timeoutSeconds: typeof c["timeoutSeconds"] === "number" ? String(c["timeoutSeconds"]) : String(DEFAULT_TIMEOUT),
        continueOnError: c["continueOnError"] === true,
        localPath: text(c["localPath"]),
        remotePath: text(c["remotePath"]),
        overwrite: c["overwrite"] === true,
      };
    }),
  };
}

function stepConfig(step: StepDraft): SshTaskStepInput["configJson"] {
  if (step.stepType === "command") {
    const timeout = Number(step.timeoutSeconds.trim());
    return {
      command: step.command,
      workingDirectory: step.workingDirectory,
      timeoutSeconds: Number.isFinite(timeout) ? timeout : DEFAULT_TIMEOUT,
      continueOnError: step.continueOnError,
    };
  }
  return { localPath: step.localPath, remotePath: step.remotePath, overwrite: step.overwrite };
}

export function inputFromDraft(draft: TaskDraft, workspaceId: string): SshTaskSaveInput {
  return {
    id: draft.id,
    workspaceId,
    name: draft.name,
    description: draft.description,
    defaultConnectionId: draft.defaultConnectionId || null,
    steps: draft.steps.map((s, position) => ({
      id: s.id,
      name: s.name,
      stepType: s.stepType,
      position,
      enabled: s.enabled,
      configVersion: s.configVersion,
      configJson: stepConfig(s),
    })),
  };
}

/** Compares what a save would send, so a draft is unsaved exactly when this differs. */
export const draftKey = (draft: TaskDraft): string => JSON.stringify(inputFromDraft(draft, ""));

/** The inputs the enabled steps ask for, or the refusal of their placeholders. */
export function draftInputs(draft: TaskDraft): { inputs: string[] } | { error: string } {
  return detectInputs(
    draft.steps.map((s) => ({ stepType: s.stepType, enabled: s.enabled, configJson: stepConfig(s) as unknown as Record<string, unknown> })),
  );
}

// ---------------------------------------------------------------- checks

/** Field keys: "name", "description", "connection", and "<step key>.<field>". */
export type FieldErrors = Record<string, string>;

const chars = (s: string) => [...s].length;
// Control characters a command may not hold: all but tab, line feed and carriage return.
const commandControl = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;
const anyControl = /[\u0000-\u001f\u007f-\u009f]/;

function placeholderError(value: string): string | null {
  const found = scanPlaceholders(value);
  return "error" in found ? found.error : null;
}

/** The problems the program would refuse on save, each at its field, in the program's words. */
export function validateDraft(draft: TaskDraft): FieldErrors {
  const errors: FieldErrors = {};
  const name = draft.name.trim();
  if (chars(name) < 1 || chars(name) > 128) errors["name"] = "SSH task name must be between 1 and 128 characters";
  if (chars(draft.description.trim()) > 2000) errors["description"] = "SSH task description must be 2000 characters or fewer";
  if (draft.steps.length > 100) errors["steps"] = "SSH task cannot contain more than 100 steps";
  for (const step of draft.steps) {
    const at = (field: string, message: string) => {
      if (!errors[`${step.key}.${field}`]) errors[`${step.key}.${field}`] = message;
    };
    if (chars(step.name.trim()) > 128) at("name", "SSH task step name must be 128 characters or fewer");
    if (step.stepType === "command") {
      const command = step.command.trim();
      if (!command) at("command", "Command step requires a command");
      else if (chars(command) > 4096) at("command", "ssh task command must be 4096 characters or fewer");
      else if (commandControl.test(command)) at("command", "ssh task command cannot contain control characters other than newlines and tabs");
      const placeholder = placeholderError(step.command);
      if (placeholder) at("command", placeholder);
      if (step.workingDirectory && anyControl.test(step.workingDirectory)) at("workingDirectory", WORKING_FOLDER_CONTROL);
      const dirPlaceholder = placeholderError(step.workingDirectory);
      if (dirPlaceholder) at("workingDirectory", dirPlaceholder);
      const timeout = step.timeoutSeconds.trim();
      if (!/^\d+$/.test(timeout) || Number(timeout) < 1 || Number(timeout) > 3600) at("timeoutSeconds", TIME_LIMIT_RANGE);
    } else {
      for (const field of ["localPath", "remotePath"] as const) {
        const value = step[field];
        if (!value.trim()) at(field, "Upload and Download paths cannot be empty");
        else {
          const placeholder = placeholderError(value.trim());
          if (placeholder) at(field, placeholder);
        }
      }
    }
  }
  return errors;
}

/** The program's refusals that name a field by its key, said with the label the editor shows. */
export const TIME_LIMIT_RANGE = "The time limit must be a whole number of seconds from 1 to 3600.";
export const WORKING_FOLDER_CONTROL = "The working folder cannot contain control characters.";

/** Where a refusal of the program belongs in the editor, when its text names the field. */
export function fieldOfRefusal(message: string, draft: TaskDraft): string | null {
  if (message.includes("SSH task name must be")) return "name";
  if (message.includes("SSH task description")) return "description";
  if (message.includes("more than 100 steps")) return "steps";
  if (/ssh connection|default connection/i.test(message)) return "connection";
  // A step the program names by its name: the first draft step of that name.
  const named = /SSH task step '([^']*)'/.exec(message);
  if (named) {
    const step = draft.steps.find((s) => s.name.trim() === named[1]);
    if (step) return `${step.key}.${step.stepType === "command" ? "command" : "localPath"}`;
  }
  return null;
}

/** What the sidebar says when a delete was refused: a running task is told plainly. */
export function deleteRefusalText(name: string, message: string): string {
  if (/delete an SSH task while it is running/i.test(message)) {
    return `“${name}” was not deleted: a task cannot be deleted while it is running. Cancel its run, then delete it.`;
  }
  return `“${name}” was not deleted. ${message}`;
}

// ---------------------------------------------------------------- manual order

/** The task ids in the order after moving one task to `toIndex` (clamped); null when nothing moves. */
export function movedOrder(tasks: readonly Pick<SshTask, "id">[], taskId: string, toIndex: number): string[] | null {
  const ids = tasks.map((t) => t.id);
  const from = ids.indexOf(taskId);
  if (from < 0) return null;
  const to = Math.min(Math.max(0, toIndex), ids.length - 1);
  if (to === from) return null;
  ids.splice(from, 1);
  ids.splice(to, 0, taskId);
  return ids;
}

/** Moves an element of a list (steps in the editor); the same list when nothing moves. */
export function moveItem<T>(list: readonly T[], from: number, to: number): readonly T[] {
  if (from < 0 || from >= list.length || to < 0 || to >= list.length || from === to) return list;
  const copy = [...list];
  const [item] = copy.splice(from, 1);
  copy.splice(to, 0, item as T);
  return copy;
}

// ---------------------------------------------------------------- run inputs

export interface InputDefault {
  value: string;
  secret: boolean;
  /** Where the value came from: "environment" or "workspace"; null when none. */
  source: "environment" | "workspace" | null;
}

const SECRET_MARKER = "@ostrel-secret:";

/**
 * The starting values of a run's inputs: the enabled variable of the same name, the active
 * environment's over the workspace's, an exact key before one that differs only in case.
 * Values that are references to stored secrets are left for the person to type.
 */
export function inputDefaults(
  inputs: readonly string[],
  workspaceVars: readonly WorkspaceVariable[],
  environmentVars: readonly WorkspaceVariable[],
): Record<string, InputDefault> {
  const out: Record<string, InputDefault> = {};
  const find = (list: readonly WorkspaceVariable[], name: string) => {
    const live = list.filter((v) => v.isEnabled && !v.deletedAt);
    return live.find((v) => v.key === name) ?? live.find((v) => v.key.toLowerCase() === name.toLowerCase());
  };
  for (const name of inputs) {
    const env = find(environmentVars, name);
    const ws = find(workspaceVars, name);
    const hit = env ?? ws;
    if (!hit || hit.value.includes(SECRET_MARKER)) {
      out[name] = { value: "", secret: hit?.isSecret ?? false, source: null };
      continue;
    }
    out[name] = { value: hit.value, secret: hit.isSecret, source: env ? "environment" : "workspace" };
  }
  return out;
}

/**
 * The run form as typed, apart from the starting values: the texts typed (those of inputs marked
 * secret apart, never written to disk), the Secret marks changed and the connection chosen.
 */
export interface TypedTaskRun {
  connectionId: string;
  values: Record<string, string>;
  secrets: Record<string, string>;
  secret: Record<string, boolean>;
}

export const NO_TASK_RUN: TypedTaskRun = { connectionId: "", values: {}, secrets: {}, secret: {} };

/** An input of the run form as shown: what was typed over its starting value. */
export function shownTaskInput(typed: TypedTaskRun, name: string, start: InputDefault): InputDefault {
  const value = typed.secrets[name] ?? typed.values[name];
  return { value: value ?? start.value, secret: typed.secret[name] ?? start.secret, source: value === undefined ? start.source : null };
}

/**
 * The run form after an input is typed or its Secret mark changed: a text or mark back at its
 * starting one is no typing, and a text marked secret goes with the secrets.
 */
export function typeTaskInput(typed: TypedTaskRun, name: string, start: InputDefault, change: { value?: string; secret?: boolean }): TypedTaskRun {
  const shown = shownTaskInput(typed, name, start);
  const value = change.value ?? shown.value;
  const secret = change.secret ?? shown.secret;
  const without = <V>(m: Record<string, V>) => Object.fromEntries(Object.entries(m).filter(([k]) => k !== name));
  const next: TypedTaskRun = { connectionId: typed.connectionId, values: without(typed.values), secrets: without(typed.secrets), secret: without(typed.secret) };
  if (value !== start.value) (secret ? next.secrets : next.values)[name] = value;
  if (secret !== start.secret) next.secret[name] = secret;
  return next;
}

/** The typed run form of the task's inputs now: what was typed for an input the steps no longer name goes. */
export function typedForInputs(typed: TypedTaskRun, inputs: readonly string[]): TypedTaskRun {
  const only = <V>(m: Record<string, V>) => Object.fromEntries(Object.entries(m).filter(([k]) => inputs.includes(k)));
  return { connectionId: typed.connectionId, values: only(typed.values), secrets: only(typed.secrets), secret: only(typed.secret) };
}

/** The inputs a run still lacks: missing or blank, in the task's order. */
export const missingInputs = (inputs: readonly string[], values: Record<string, string>): string[] =>
  inputs.filter((name) => !(values[name] ?? "").trim());

// ---------------------------------------------------------------- the run view

export type StepStatus = "running" | "success" | "failed" | "cancelled" | (string & {});

export interface StepState {
  stepId: string;
  name: string;
  stepType: string;
  position: number;
  status: StepStatus;
  exitCode: number | null;
  durationMs: number | null;
  error: string | null;
  transfer: { direction: string; transferredBytes: number; totalBytes: number; bytesPerSecond: number } | null;
}

export interface RunState {
  runId: string;
  status: SshTaskRunStatus | (string & {});
  error: string | null;
  steps: StepState[];
  /** Events of the run seen so far. */
  seen: number;
}

export const emptyRunState = (runId: string): RunState => ({ runId, status: "running", error: null, steps: [], seen: 0 });

/** The run view after one event of the run; events of other runs leave it as it is. */
export function foldRunEvent(state: RunState, event: SshTaskRunEvent): RunState {
  if (event.runId !== state.runId) return state;
  const seen = state.seen + 1;
  if (event.kind === "run") {
    return { ...state, status: event.status ?? state.status, error: event.error ?? state.error, seen };
  }
  if (!event.stepId) return { ...state, seen };
  const index = state.steps.findIndex((s) => s.stepId === event.stepId);
  const before: StepState =
    index >= 0
      ? state.steps[index]!
      : {
          stepId: event.stepId,
          name: event.stepName ?? "",
          stepType: event.stepType ?? "",
          position: event.position ?? state.steps.length,
          status: "running",
          exitCode: null,
          durationMs: null,
          error: null,
          transfer: null,
        };
  let after: StepState;
  if (event.kind === "step") {
    after = {
      ...before,
      status: event.status ?? before.status,
      exitCode: event.exitCode ?? before.exitCode,
      durationMs: event.durationMs ?? before.durationMs,
      error: event.error ?? before.error,
    };
  } else if (event.kind === "transfer") {
    after = {
      ...before,
      transfer: {
        direction: event.direction ?? "",
        transferredBytes: event.transferredBytes ?? 0,
        totalBytes: event.totalBytes ?? 0,
        bytesPerSecond: event.bytesPerSecond ?? 0,
      },
    };
  } else if (event.kind === "output" && index < 0) {
    after = before;
  } else {
    return { ...state, seen };
  }
  const steps = index >= 0 ? state.steps.map((s, i) => (i === index ? after : s)) : [...state.steps, after];
  steps.sort((a, b) => a.position - b.position);
  return { ...state, steps, seen };
}

export const isFinished = (status: string) => status !== "running";

export function formatDuration(ms: number | null): string {
  if (ms === null || !Number.isFinite(ms) || ms < 0) return "";
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(s < 10 ? 1 : 0)} s`;
  const m = Math.floor(s / 60);
  return `${m} min ${Math.round(s - m * 60)} s`;
}

/** The time a run took, from its RFC 3339 start and end (empty while it runs). */
export function runDuration(startedAt: string, finishedAt: string | null): string {
  if (!finishedAt) return "";
  const ms = Date.parse(finishedAt) - Date.parse(startedAt);
  return Number.isFinite(ms) ? formatDuration(Math.max(0, ms)) : "";
}

/** What happened elsewhere to the stored task of a form holding typed work. */
export type Elsewhere = "changed" | "deleted" | null;

/** The part of the editor's state that follows the stored task. */
export interface FollowedForm {
  draft: TaskDraft;
  /** `draftKey` of the stored task the form started from. */
  savedKey: string;
  elsewhere?: Elsewhere;
}

/**
 * The editor's state once the stored task is `stored` (null: deleted): a form without typed
 * work takes the stored task ("gone" when it was deleted); typed work stays, marked with what
 * happened. Null when nothing is to change.
 */
export function followedTask<S extends FollowedForm>(state: S, stored: TaskDraft | null): S | "gone" | null {
  const dirty = draftKey(state.draft) !== state.savedKey;
  if (stored === null) return dirty ? (state.elsewhere === "deleted" ? null : { ...state, elsewhere: "deleted" }) : "gone";
  const key = draftKey(stored);
  if (key === state.savedKey) return state.elsewhere ? { ...state, elsewhere: null } : null;
  if (!dirty) {
    // The cards of steps still there keep their keys, so they stay where they are on screen.
    const keys = new Map(state.draft.steps.filter((s) => s.id).map((s) => [s.id, s.key]));
    const draft = { ...stored, steps: stored.steps.map((s) => ({ ...s, key: (s.id && keys.get(s.id)) || s.key })) };
    return { ...state, draft, savedKey: key, elsewhere: null };
  }
  return state.elsewhere === "changed" ? null : { ...state, elsewhere: "changed" };
}

// ---------------------------------------------------------------- saves over changes elsewhere

/** The task as stored, as a save's `base`: the fields the save compares, as they were read. */
export function taskBase(detail: SshTaskDetail): SshTaskSaveInput {
  return {
    id: detail.task.id,
    workspaceId: detail.task.workspaceId,
    name: detail.task.name,
    description: detail.task.description,
    defaultConnectionId: detail.localBinding?.defaultConnectionId ?? null,
    steps: detail.steps.map((s) => ({
      id: s.id,
      name: s.name,
      stepType: s.stepType as SshTaskStepType,
      position: s.position,
      enabled: s.enabled,
      configVersion: s.configVersion,
      configJson: s.configJson,
    })),
  };
}

/** The parts of a task a save merges, and how the page names them. */
const TASK_PARTS = ["name", "description", "defaultConnectionId", "steps"] as const;
const PART_WORDS: Record<(typeof TASK_PARTS)[number], string> = {
  name: "name",
  description: "description",
  defaultConnectionId: "connection it runs on",
  steps: "steps",
};
const words = (parts: readonly (typeof TASK_PARTS)[number][]): string[] => parts.map((p) => PART_WORDS[p]);

/** The input a draft key stands for (`draftKey`: the input of a save, no workspace). */
const keyInput = (key: string): SshTaskSaveInput => JSON.parse(key) as SshTaskSaveInput;

/** What changed elsewhere in the stored task against the task the form was read as (`savedKey`), in words. */
export function taskChanges(savedKey: string, stored: TaskDraft): string[] {
  return words(changedFields(keyInput(savedKey), inputFromDraft(stored, ""), TASK_PARTS));
}

type StepInput = SshTaskSaveInput["steps"][number];

/** A step's content, wherever it stands. */
const stepContent = (s: StepInput): string => JSON.stringify({ ...s, position: 0 });

/** Whether `list` keeps the steps of `ids` it still holds in their order there. */
function keepsOrder(ids: readonly string[], list: readonly StepInput[]): boolean {
  const at = new Map(ids.map((id, i) => [id, i]));
  const places = list.flatMap((s) => (s.id && at.has(s.id) ? [at.get(s.id)!] : []));
  return places.every((p, i) => i === 0 || places[i - 1]! < p);
}

/**
 * The steps typed here (`mine`, against `base`) applied onto the stored ones (`theirs`), step by
 * step: a step edited, removed or added on one side takes that side's state, one added on
 * either side stays after the step it follows there, and the order of whichever side moved
 * steps stands. A step changed on both sides (removed on one), or steps moved on both sides,
 * is a conflict, in words.
 */
export function mergedSteps(base: readonly StepInput[], mine: readonly StepInput[], theirs: readonly StepInput[]): { steps: StepInput[] } | { conflicts: string[] } {
  const byId = (list: readonly StepInput[]) => new Map(list.flatMap((s) => (s.id ? [[s.id, s] as const] : [])));
  const mineById = byId(mine);
  const theirsById = byId(theirs);
  const conflicts: string[] = [];
  for (const b of base) {
    const m = mineById.get(b.id!);
    const t = theirsById.get(b.id!);
    const mineChanged = !m || stepContent(m) !== stepContent(b);
    const theirsChanged = !t || stepContent(t) !== stepContent(b);
    const same = (!m && !t) || (!!m && !!t && stepContent(m) === stepContent(t));
    if (mineChanged && theirsChanged && !same) conflicts.push(`step “${b.name.trim() || b.stepType}”`);
  }
  const baseIds = base.map((s) => s.id!);
  const mineMoved = !keepsOrder(baseIds, mine);
  if (mineMoved && !keepsOrder(baseIds, theirs)) conflicts.push("order of the steps");
  if (conflicts.length > 0) return { conflicts };
  const inBase = new Set(baseIds);
  // The side whose order stands; the other's new steps go in after the step they follow there.
  const [skeleton, other] = mineMoved ? [mine, theirs] : [theirs, mine];
  const merged: StepInput[] = [];
  for (const s of skeleton) {
    if (!s.id || !inBase.has(s.id)) {
      merged.push(s);
      continue;
    }
    const m = mineById.get(s.id);
    const t = theirsById.get(s.id);
    const b = base.find((x) => x.id === s.id)!;
    if (!m || !t) continue;
    merged.push(stepContent(m) !== stepContent(b) ? m : t);
  }
  other.forEach((s, i) => {
    if (s.id && inBase.has(s.id)) return;
    const before = other.slice(0, i).reverse().find((x) => merged.includes(x) || (x.id && merged.some((y) => y.id === x.id)));
    const at = before ? merged.findIndex((y) => y === before || (before.id && y.id === before.id)) + 1 : 0;
    merged.splice(at, 0, s);
  });
  return { steps: merged.map((s, position) => ({ ...s, position })) };
}

/**
 * The draft's own changes (against `savedKey`) applied onto the stored task: the input to save,
 * or the parts changed both here and elsewhere, in words.
 */
export function mergedTask(savedKey: string, draft: TaskDraft, stored: TaskDraft, workspaceId: string): { input: SshTaskSaveInput } | { conflicts: string[] } {
  const base = keyInput(savedKey);
  const mine = inputFromDraft(draft, "");
  const theirs = inputFromDraft(stored, "");
  const fields = mergeFields(base, mine, theirs, ["name", "description", "defaultConnectionId"] as const);
  const steps = mergedSteps(base.steps, mine.steps, theirs.steps);
  const conflicts = [...words(fields.conflicts), ...("conflicts" in steps ? steps.conflicts : [])];
  if (conflicts.length > 0 || "conflicts" in steps) return { conflicts };
  return { input: { ...fields.merged, steps: steps.steps, id: stored.id, workspaceId } };
}

/** The order of the tasks list: place, then name without ASCII case (by code point, as the file compares its text), then id. */
export function taskBefore(a: { sortOrder: number; name: string; id: string }, b: { sortOrder: number; name: string; id: string }): number {
  if (a.sortOrder !== b.sortOrder) return a.sortOrder - b.sortOrder;
  const fold = (s: string) => [...s.replace(/[A-Z]/g, (c) => c.toLowerCase())].map((c) => c.codePointAt(0)!);
  const x = fold(a.name);
  const y = fold(b.name);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return x.length - y.length || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}
