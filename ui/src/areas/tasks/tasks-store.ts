// State of the Tasks area: the workspace's tasks in their manual order, its SSH connections,
// what the panel shows, the task being edited, and the live state of runs fed by the
// task-run channel (registered once per page).

import { effect, signal } from "@preact/signals";
import { activeWorkspace } from "../../app/store";
import { createChannel } from "../../native/index";
import {
  connectionsList,
  connectionsOf,
  registerTaskRunChannel,
  tasksList,
  taskGet,
  tasksReorder,
  type SshConnection,
  type SshTask,
  type SshTaskRunEvent,
} from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { focusWhenShown } from "../../ui/focus";
import { formDraftKey, formDrafts } from "../../ui/form-drafts";
import { confirmDialog, showToast } from "../../ui/services";
import type { RecordChange } from "../../native/record-changes";
import { followRecords, loadTickets, readAgain } from "../connections/follow";
import { latestChangeFirst, sortedWithChanged, wholeListAt } from "../../ui/follow-by-id";
import { draftFromDetail, draftKey, emptyRunState, foldRunEvent, followedTask, movedOrder, taskBefore, taskChanges, type FieldErrors, type Elsewhere, type RunState, type TaskDraft } from "./tasks-model";

export type TasksView =
  | { kind: "home" }
  /** taskId null: a new task. */
  | { kind: "task"; taskId: string | null; tab: "steps" | "runs" }
  | { kind: "run"; taskId: string; runId: string };

export const view = signal<TasksView>({ kind: "home" });
export const tasks = signal<SshTask[]>([]);
export const tasksError = signal<string | null>(null);
export const connections = signal<SshConnection[]>([]);
/** Live state of the runs seen on the channel, by run id. */
export const runStates = signal<Record<string, RunState>>({});
/** Grows when a run ends, so lists of runs refresh. */
export const runsFinished = signal(0);

/** The task in the editor: kept here so it survives a visit to another area. */
export interface EditorState {
  taskId: string | null;
  draft: TaskDraft;
  /** `draftKey` of the stored task; the draft is unsaved while its key differs. */
  savedKey: string;
  errors: FieldErrors;
  /** Set by a refused save: from then on the marks follow every edit. */
  checked: boolean;
  /** A refusal of the program that belongs to no single field. */
  refusal: string | null;
  /** What happened to the stored task elsewhere while the form holds typed work. */
  elsewhere?: Elsewhere;
  /** Changed elsewhere: what changed there, in words. */
  changed?: string[];
  /** Changed elsewhere: the parts a save found changed both here and there, in words, for the person to decide. */
  conflicts?: string[];
}
export const editor = signal<EditorState | null>(null);

/** What the drafts keep of a task typed: the form and the key of the stored task. */
export interface TaskForm {
  draft: TaskDraft;
  savedKey: string;
}

export const taskDraftKey = (taskId: string | null): string => formDraftKey("task", taskId);

/** The task's unsaved form kept in the drafts, to show again in place of the stored task. */
export function keptTask(taskId: string | null): EditorState | null {
  const kept = formDrafts.get<TaskForm>(workspaceId(), taskDraftKey(taskId))?.value;
  if (!kept || !kept.draft || typeof kept.savedKey !== "string") return null;
  return { taskId, draft: kept.draft, savedKey: kept.savedKey, errors: {}, checked: false, refusal: null };
}

// Every change of the task in the editor is kept in the drafts of the workspace it was typed
// in while it differs from the stored task (the workspace is read, not followed: a switch
// clears the editor before anything is typed in the next one).
effect(() => {
  const state = editor.value;
  if (!state) return;
  const ws = activeWorkspace.peek()?.id ?? "";
  const key = taskDraftKey(state.taskId);
  if (!editorDirty(state)) return formDrafts.drop(ws, key);
  formDrafts.put<TaskForm>(ws, key, {
    editor: "task",
    recordId: state.taskId,
    tabId: null,
    title: `Task “${state.draft.name.trim() || "New task"}”`,
    value: { draft: state.draft, savedKey: state.savedKey },
  });
});

let loadedFor: string | null = null;

export function workspaceId(): string {
  return activeWorkspace.value?.id ?? "";
}

const tasksLoad = loadTickets();

/** Loads the tasks and connections of the active workspace; a new workspace starts at home. */
export async function loadTasks(): Promise<void> {
  const ws = workspaceId();
  if (!ws) return;
  if (loadedFor !== ws) {
    loadedFor = ws;
    // A task typed in the workspace before (a switch, a reload, a restart) is shown again; else
    // a task's run form with inputs typed.
    const typed = formDrafts.list(ws).find((d) => d.editor === "task");
    const run = formDrafts.list(ws).find((d) => d.editor === "task-run" && !!d.recordId);
    view.value = typed
      ? { kind: "task", taskId: typed.recordId, tab: "steps" }
      : run?.recordId
        ? { kind: "task", taskId: run.recordId, tab: "runs" }
        : { kind: "home" };
    editor.value = null;
  }
  ensureRunChannel();
  try {
    const latest = tasksLoad();
    const [list, conns] = await Promise.all([tasksList(ws), connectionsList(ws)]);
    if (workspaceId() !== ws || !latest()) return;
    tasks.value = list;
    connections.value = conns;
    tasksError.value = null;
  } catch (e) {
    tasksError.value = errorText(e);
  }
}

// The list, the connections the editor offers and the task in the editor follow their
// changes, whoever made them.
followRecords(["sshTask", "sshTaskStep", "connection"], async (changes) => {
  await followTasks(changes);
  await followOpenTask();
});

/** Past this many tasks changed in one batch, the list is read whole again. */
const WHOLE_TASKS_AT = 50;

/**
 * Applies a batch to the list: the tasks named are read one by one (a deleted one leaves) and
 * put in their places (a step changed leaves the list as it is), the connections named read
 * by id; the whole list is read for a bulk write, or when a read fails.
 */
async function followTasks(changes: readonly RecordChange[]): Promise<void> {
  const ws = workspaceId();
  const last = new Map(changes.filter((c) => c.entityType === "sshTask").map((c) => [c.entityId, c.change]));
  const ids = [...last.keys()];
  if (loadedFor !== ws || ids.length > WHOLE_TASKS_AT || changes.some((c) => c.entityType === "workspace")) return loadTasks();
  const reads = ids.filter((id) => last.get(id) !== "deleted");
  // The connections named are read by id, all of them again for a bulk write.
  const connectionIds = [...new Set(changes.filter((c) => c.entityType === "connection").map((c) => c.entityId))];
  const connectionsWhole = connectionIds.length > wholeListAt(connections.peek().length);
  if (ids.length === 0 && connectionIds.length === 0) return;
  const latest = tasksLoad();
  const [read, conns] = await Promise.all([
    Promise.all(reads.map((id) => readAgain(() => taskGet(ws, id)))),
    connectionIds.length > 0 ? readAgain(() => (connectionsWhole ? connectionsList(ws) : connectionsOf(ws, connectionIds))) : null,
  ]);
  if (read.some((r) => r === undefined) || conns === undefined) return loadTasks();
  if (workspaceId() !== ws || !latest()) return;
  const changed = new Map<string, SshTask | null>(ids.map((id) => [id, null]));
  reads.forEach((id, i) => {
    const detail = read[i];
    if (detail && !detail.task.deletedAt) changed.set(id, detail.task);
  });
  const shown = new Set(tasks.peek().map((t) => t.id));
  if ([...changed].some(([id, t]) => t || shown.has(id))) tasks.value = sortedWithChanged(tasks.peek(), changed, taskBefore);
  if (conns && connectionsWhole) connections.value = conns;
  else if (conns) {
    const now = new Map<string, SshConnection | null>(connectionIds.map((id) => [id, null]));
    for (const c of conns) now.set(c.id, c);
    const listed = new Set(connections.peek().map((c) => c.id));
    if (conns.length > 0 || connectionIds.some((id) => listed.has(id))) connections.value = sortedWithChanged(connections.peek(), now, latestChangeFirst);
  }
}


/** The editor's saves started, and those still running: a task read meanwhile may be older than the save. */
export const editorSaves = { started: 0, running: 0 };

/**
 * Reads the task in the editor again: a form without typed work shows the stored task (or, the
 * task deleted, goes home and says so); typed work stays, marked with what happened elsewhere.
 */
export async function followOpenTask(): Promise<void> {
  const state = editor.peek();
  if (!state?.taskId || editorSaves.running > 0) return;
  const saves = editorSaves.started;
  const ws = workspaceId();
  const id = state.taskId;
  const detail = await readAgain(() => taskGet(ws, id));
  if (detail === undefined) return;
  const stored = detail && draftFromDetail(detail);
  const now = editor.peek();
  // A save since the read answers for the stored task itself.
  if (!now || now.taskId !== id || workspaceId() !== ws || editorSaves.started !== saves || editorSaves.running > 0) return;
  const elsewhere = followedTask(now, stored);
  if (elsewhere === "gone") {
    editor.value = null;
    view.value = { kind: "home" };
    showToast("info", `The task “${now.draft.name.trim() || "Task"}” was deleted.`);
    return;
  }
  const next = elsewhere ?? now;
  // A task changed elsewhere says what changed there, as it is now.
  const changed = next.elsewhere === "changed" && stored ? taskChanges(next.savedKey, stored) : undefined;
  if (elsewhere || JSON.stringify(changed) !== JSON.stringify(now.changed)) {
    editor.value = { ...next, changed, conflicts: next.elsewhere === "changed" ? next.conflicts : undefined };
  }
}

export function taskById(id: string): SshTask | undefined {
  return tasks.value.find((t) => t.id === id);
}

export function connectionName(id: string | null): string {
  if (!id) return "";
  const c = connections.value.find((x) => x.id === id);
  return c ? c.name : "deleted connection";
}

export const editorDirty = (state: EditorState | null = editor.value): boolean =>
  !!state && draftKey(state.draft) !== state.savedKey;

/** Shows another view; unsaved edits of the task editor are confirmed before they are dropped. */
export async function show(next: TasksView): Promise<boolean> {
  const state = editor.value;
  const leaves = !!state && (next.kind === "home" || next.taskId !== state.taskId);
  if (leaves && editorDirty(state)) {
    const agreed = await confirmDialog({
      title: "Discard unsaved changes?",
      message: `The task “${state.draft.name.trim() || "New task"}” has changes that are not saved. They are lost if you go on.`,
      confirmLabel: "Discard changes",
      danger: true,
    });
    if (!agreed) return false;
  }
  if (leaves && state && editorDirty(state)) formDrafts.drop(workspaceId(), taskDraftKey(state.taskId));
  if (leaves) editor.value = null;
  view.value = next;
  return true;
}

/** Opens the editor of a new task with the keyboard in its name. */
export async function newTask(): Promise<void> {
  if (!(await show({ kind: "task", taskId: null, tab: "steps" }))) return;
  focusWhenShown(
    () => document.querySelector<HTMLElement>(".task-form input[name=name]"),
    (el) => (el as HTMLInputElement).select(),
  );
}

/** Moves a task to a new place in the manual order and stores that order. */
export async function moveTask(taskId: string, toIndex: number): Promise<void> {
  const ids = movedOrder(tasks.value, taskId, toIndex);
  if (!ids) return;
  const before = tasks.value;
  // Shown at once; the stored order comes back from the command.
  tasks.value = ids.map((id) => before.find((t) => t.id === id)!);
  try {
    tasks.value = await tasksReorder(workspaceId(), ids);
  } catch (e) {
    tasks.value = before;
    showToast("error", `The order was not saved. ${errorText(e)}`);
  }
}

// ---- the task-run channel ----

let channelState: "none" | "registering" | "registered" = "none";

function ensureRunChannel(): void {
  if (channelState !== "none") return;
  channelState = "registering";
  const channel = createChannel((message) => receive(message as SshTaskRunEvent));
  registerTaskRunChannel(channel.ref).then(
    () => (channelState = "registered"),
    (e: unknown) => {
      // The run view still follows the log file and the run row without it.
      channel.close();
      channelState = "none";
      console.warn("task-run channel:", errorText(e));
    },
  );
}

function receive(event: SshTaskRunEvent): void {
  if (!event || typeof event.runId !== "string") return;
  const current = runStates.value[event.runId] ?? emptyRunState(event.runId);
  runStates.value = { ...runStates.value, [event.runId]: foldRunEvent(current, event) };
  if (event.kind === "run" && event.status && event.status !== "running") runsFinished.value++;
}

