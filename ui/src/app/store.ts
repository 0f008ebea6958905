// The frame's state: workspaces, the active workspace's layout and environments, and the
// view on screen. Every change goes through a command; the signals hold what native answered.

import { batch, computed, signal } from "@preact/signals";
import { workspaceLayoutGet, workspaceLayoutUpdate } from "../native/commands/layout";
import { environmentsList, environmentsOf } from "../native/commands/environments";
import type { WorkspaceEnvironment, WorkspaceLayout, WorkspaceState } from "../native/commands/types";
import { workspaceList, workspaceSetActive } from "../native/commands/workspace";
import { errorText } from "../native/errors";
import { listen } from "../native/index";
import { type RecordChange, onRecordsChanged } from "../native/record-changes";
import {
  type DeletedRecord,
  RECORDS_DELETED_EVENT,
  deletedRecordsOf,
  dropDraftsOfDeletedRecords,
  dropDraftsOfDeletedWorkspaces,
  flushDrafts,
  onDraftsUnwritten,
  pageStorage,
  setDeletedRecordsRule,
  setDraftWorkspaceNames,
} from "../ui/draft-store";
import { withoutDbConnections } from "../areas/db/db-drafts";
import { byPlace, sortedWithChanged, wholeListAt } from "../ui/follow-by-id";
import { reopenPrompts, setFormDraftsWorkspace } from "../ui/form-drafts";
import { confirmDiscard, showToast } from "../ui/services";
import { type Area, activeTab, areaKind, kindArea, layoutArgument, sameLayout, sanitizeLayout } from "./layout";

export type WorkspacePage = "variables" | "environments" | "settings";

export type View =
  | { kind: "area"; area: Area }
  | { kind: "workspace"; page: WorkspacePage; environmentId?: string }
  | { kind: "diagnostics" }
  | { kind: "settings"; section?: string };

export const workspaceState = signal<WorkspaceState | null>(null);
export const layout = signal<WorkspaceLayout | null>(null);
export const layoutStatus = signal<"saved" | "saving" | "error">("saved");
export const environments = signal<WorkspaceEnvironment[]>([]);
export const view = signal<View>({ kind: "area", area: "api" });
export const startupError = signal<string | null>(null);
export const paletteOpen = signal(false);

export const activeWorkspace = computed(() => {
  const state = workspaceState.value;
  return state?.workspaces.find((w) => w.id === state.activeWorkspaceId) ?? null;
});
// The forms' drafts of the workspace on screen mark its tabs and are named when the window closes.
setFormDraftsWorkspace(() => workspaceState.value?.activeWorkspaceId ?? "");
setDraftWorkspaceNames((id) => workspaceState.value?.workspaces.find((w) => w.id === id)?.name ?? id);
// Typed work that no draft can keep any more is said at once (the close question names it too).
onDraftsUnwritten((sentence) => showToast("error", sentence));

export const activeEnvironment = computed(() => environments.value.find((e) => e.isActive) ?? null);

// ---- layout, saved a moment after the last change; a tab closed at once ----

let lastSaved: WorkspaceLayout | null = null;
let saveTimer: ReturnType<typeof setTimeout> | undefined;
const SAVE_DELAY_MS = 400;

/** Whether `next` lacks a tab `current` has. */
function tabGone(current: WorkspaceLayout, next: WorkspaceLayout): boolean {
  const kept = new Set(next.tabs.map((t) => t.id));
  return current.tabs.some((t) => !kept.has(t.id));
}

export function updateLayout(change: (current: WorkspaceLayout) => WorkspaceLayout): void {
  const current = layout.value;
  if (!current) return;
  const next = change(current);
  if (next === current) return;
  layout.value = next;
  layoutStatus.value = "saving";
  clearTimeout(saveTimer);
  // A tab closed is written without waiting: a reload or a crash of the page right after
  // would bring it back, with whatever it held.
  if (tabGone(current, next)) void flushLayout();
  else saveTimer = setTimeout(() => void flushLayout(), SAVE_DELAY_MS);
}

export async function flushLayout(): Promise<void> {
  clearTimeout(saveTimer);
  const current = layout.value;
  if (!current || (lastSaved && sameLayout(current, lastSaved))) {
    layoutStatus.value = "saved";
    return;
  }
  try {
    const saved = await workspaceLayoutUpdate(current.workspaceId, layoutArgument(current));
    lastSaved = saved;
    // Keep edits made while the save was on its way.
    if (layout.value === current) layout.value = sanitizeLayout(saved);
    if (layout.value && sameLayout(layout.value, saved)) layoutStatus.value = "saved";
  } catch (error) {
    layoutStatus.value = "error";
    showToast("error", `The layout was not saved. ${errorText(error)}`);
  }
}

// ---- workspaces ----

async function loadWorkspace(workspaceId: string): Promise<void> {
  const [loaded, envs] = await Promise.all([workspaceLayoutGet(workspaceId), environmentsList(workspaceId)]);
  const usable = sanitizeLayout(loaded);
  batch(() => {
    lastSaved = loaded;
    layout.value = usable;
    layoutStatus.value = "saved";
    environments.value = envs;
    environmentsRead = workspaceId;
    const tab = activeTab(usable);
    if (view.value.kind === "area" && tab && areaKind(view.value.area) !== tab.kind) {
      view.value = { kind: "area", area: kindArea(tab.kind) };
    }
    if (view.value.kind === "workspace" && view.value.environmentId) {
      view.value = { kind: "workspace", page: "environments" };
    }
  });
  if (usable !== loaded) updateLayout(() => ({ ...usable }));
  // The prompts typed into before a reload or a new start open again, over the workspace they belong to.
  void reopenPrompts(workspaceId);
}

const idsOf = (records: readonly DeletedRecord[], entityType: string) =>
  new Set(records.filter((r) => r.entityType === entityType).map((r) => r.entityId));

// What the areas' stored drafts lose with deleted records, whether or not the area was shown.
// The API area keeps its drafts of requests deleted elsewhere: it marks them when it loads.
setDeletedRecordsRule("database", (stored, records) => withoutDbConnections(stored as never, idsOf(records, "connection")));

let watchingDeletions = false;

const ENVIRONMENT_TYPES = new Set(["workspaceEnvironment", "workspaceEnvironmentVariable"]);

/** What the frame follows of other writers' changes: the workspace list and the environments. */
function followRecordChanges(): void {
  onRecordsChanged((changes) => {
    if (changes.some((c) => c.entityType === "workspace")) void refreshWorkspaceList();
    const active = workspaceState.value?.activeWorkspaceId;
    const of = changes.filter((c) => c.workspaceId === active && ENVIRONMENT_TYPES.has(c.entityType));
    if (of.length === 0) return;
    environmentChanges.push(...of);
    followingEnvironments ??= followEnvironments();
  });
}

/** The workspace whose environments were read last. */
let environmentsRead = "";
/** The changes that come while a batch is followed: followed together after it. */
let environmentChanges: RecordChange[] = [];
let followingEnvironments: Promise<void> | null = null;

async function followEnvironments(): Promise<void> {
  try {
    while (environmentChanges.length > 0) {
      const changes = environmentChanges;
      environmentChanges = [];
      await followEnvironmentChanges(changes);
    }
  } finally {
    followingEnvironments = null;
  }
}

/**
 * Applies a batch to the environments: those named, and those holding a variable named, are
 * read by id and put in their places (one not read is gone); all of them are read again when
 * that is cheaper (a bulk write) or the reading fails.
 */
async function followEnvironmentChanges(changes: readonly RecordChange[]): Promise<void> {
  const workspaceId = workspaceState.value?.activeWorkspaceId;
  const here = changes.filter((c) => c.workspaceId === workspaceId);
  if (!workspaceId || here.length === 0) return;
  const environmentIds = new Set<string>();
  const variableIds = new Set<string>();
  for (const c of here) (c.entityType === "workspaceEnvironment" ? environmentIds : variableIds).add(c.entityId);
  const listed = environments.peek();
  if (environmentsRead !== workspaceId || environmentIds.size + variableIds.size > wholeListAt(listed.length)) return refreshEnvironments();
  // The environment shown holding a variable named is read by its own id: a variable gone from the file names none.
  for (const e of listed) if (e.variables.some((v) => variableIds.has(v.id))) environmentIds.add(e.id);
  let read: WorkspaceEnvironment[];
  try {
    read = await environmentsOf(workspaceId, [...environmentIds], [...variableIds]);
  } catch {
    return refreshEnvironments();
  }
  if (workspaceState.value?.activeWorkspaceId !== workspaceId || environmentsRead !== workspaceId) return;
  const changed = new Map<string, WorkspaceEnvironment | null>([...environmentIds].map((id) => [id, null]));
  for (const e of read) changed.set(e.id, e);
  if (read.length > 0 || listed.some((e) => changed.has(e.id))) environments.value = sortedWithChanged(environments.peek(), changed, byPlace);
}

export async function startUp(): Promise<void> {
  if (!watchingDeletions) {
    watchingDeletions = true;
    listen(RECORDS_DELETED_EVENT, (payload) => dropDraftsOfDeletedRecords(pageStorage(), deletedRecordsOf(payload)));
    followRecordChanges();
  }
  try {
    const state = await workspaceList();
    dropDraftsOfDeletedWorkspaces(pageStorage(), state.workspaces.map((w) => w.id));
    workspaceState.value = state;
    await loadWorkspace(state.activeWorkspaceId);
    startupError.value = null;
  } catch (error) {
    startupError.value = errorText(error);
  }
}

/** Applies a state answer; loads the workspace when it became another one. */
export async function applyWorkspaceState(state: WorkspaceState): Promise<void> {
  const before = workspaceState.value?.activeWorkspaceId;
  // The drafts of the workspace left are written while its layout still says what is open.
  if (before !== state.activeWorkspaceId) {
    flushDrafts();
    await flushLayout();
  }
  dropDraftsOfDeletedWorkspaces(pageStorage(), state.workspaces.map((w) => w.id));
  workspaceState.value = state;
  if (before !== state.activeWorkspaceId) await loadWorkspace(state.activeWorkspaceId);
}

export async function switchWorkspace(workspaceId: string): Promise<void> {
  if (workspaceId === workspaceState.value?.activeWorkspaceId) return;
  if (!(await confirmDiscard())) return;
  try {
    await flushLayout();
    await applyWorkspaceState(await workspaceSetActive(workspaceId));
  } catch (error) {
    showToast("error", errorText(error));
  }
}

export async function refreshWorkspaces(): Promise<void> {
  await applyWorkspaceState(await workspaceList());
}

let workspaceReads = 0;

/**
 * Reads the workspace list again (another writer added, renamed or deleted one): the switcher
 * shows it, the workspace on screen stays, unless it is gone, when the list's own active one opens.
 */
export async function refreshWorkspaceList(): Promise<void> {
  const read = ++workspaceReads;
  try {
    const state = await workspaceList();
    const current = workspaceState.value;
    if (read !== workspaceReads || !current) return;
    if (state.workspaces.some((w) => w.id === current.activeWorkspaceId)) {
      workspaceState.value = { ...state, activeWorkspaceId: current.activeWorkspaceId };
    } else {
      await applyWorkspaceState(state);
    }
  } catch (error) {
    showToast("error", `The workspace list could not be read again. ${errorText(error)}`);
  }
}

let environmentReads = 0;

/** Reads the active workspace's environments again (another writer changed them). */
export async function refreshEnvironments(): Promise<void> {
  const workspaceId = workspaceState.value?.activeWorkspaceId;
  if (!workspaceId) return;
  const read = ++environmentReads;
  try {
    const list = await environmentsList(workspaceId);
    if (read === environmentReads && workspaceState.value?.activeWorkspaceId === workspaceId) {
      environments.value = list;
      environmentsRead = workspaceId;
    }
  } catch (error) {
    if (read === environmentReads && workspaceState.value?.activeWorkspaceId === workspaceId) {
      showToast("error", `The environments could not be read again. ${errorText(error)}`);
    }
  }
}

export function setEnvironments(list: WorkspaceEnvironment[]): void {
  environments.value = list;
}

export function replaceEnvironment(env: WorkspaceEnvironment): void {
  environments.value = environments.value.map((e) => (e.id === env.id ? env : e));
}

/** Shows another view; unsaved editor changes are confirmed first unless `discarded`. */
export async function go(next: View, discarded = false): Promise<void> {
  const current = view.value;
  if (JSON.stringify(current) === JSON.stringify(next)) return;
  if (!discarded && current.kind === "workspace" && !(await confirmDiscard())) return;
  view.value = next;
}
