// The API area's state: the collections tree, the request open in the editor, the send in
// flight and its result, and history. Every change goes through a command.

import { batch, computed, effect, signal, untracked } from "@preact/signals";
import {
  type ApiCollection,
  type ApiCollectionFolder,
  type ApiEnvironment,
  type ApiHistoryItem,
  type ApiRequestInput,
  type ApiSavedRequest,
  type ApiSavedRequestSummary,
  type RequestExecutionResult,
  apiCancelRequest,
  apiCollectionCreate,
  apiCollectionDelete,
  apiCollectionFolderCreate,
  apiCollectionFolderDelete,
  apiCollectionFolderMove,
  apiCollectionFolderRename,
  apiCollectionFoldersList,
  apiCollectionFoldersOf,
  apiCollectionFoldersReorder,
  apiCollectionList,
  apiCollectionsOf,
  apiCollectionRename,
  apiHistoryList,
  apiRequestDelete,
  apiRequestDuplicate,
  apiRequestMove,
  apiRequestSave,
  apiRequestUpdate,
  apiRequestsReorder,
  apiSavedRequestGet,
  apiSavedRequestSummaries,
  apiSavedRequestSummariesOf,
  apiSendRequestV2Held,
} from "../../native/commands/api";
import { NativeError, errorText } from "../../native/errors";
import { type RecordChange, onRecordsChanged } from "../../native/record-changes";
import { activateTab, activeTab, openTab, renameTab } from "../../app/layout";
import { activeWorkspace, layout, updateLayout } from "../../app/store";
import { type PromptOptions, confirmDialog, exitLosses, promptDialog, registerPromptOpener, showToast, tabGuards } from "../../ui/services";
import { DraftStore, draftWorkspaceName, onRecordsDeleted, pageStorage, tellDraftNotKept } from "../../ui/draft-store";
import { FORM_ON_DISK_LIMIT, FORM_TOO_LARGE, formDrafts } from "../../ui/form-drafts";
import { TabStates } from "../../ui/tab-states";
import { focusWhenShown } from "../../ui/focus";
import { loadTickets } from "../connections/follow";
import { followShown } from "../connections/follow-shown";
import { API_HISTORY_SHOWN, apiHistoryShown } from "./history-follow";
import {
  type Draft,
  type DropStep,
  type TreeRow,
  contentOfKey,
  draftFromSaved,
  draftKey,
  mergedRequest,
  requestChanges,
  reviveDraft,
  inputFromDraft,
  newDraft,
  newId,
  readTimeout,
} from "./model";
import { ApiTree } from "./tree";

export const collections = signal<ApiCollection[]>([]);
export const folders = signal<ApiCollectionFolder[]>([]);
/** The tree, kept up to date change by change; treeVersion counts its changes. */
const apiTree = new ApiTree();
const treeVersion = signal(0);
/** The tree's visible rows and the index of a node's row in them (-1: none), in a new object at each change of the tree. */
export const treeRows = computed((): { rows: readonly TreeRow[]; rowOf: (id: string) => number } => {
  void treeVersion.value;
  const rows = apiTree.rows;
  // Rows the tree walked again since are no longer its own: an index in them is looked for.
  return { rows, rowOf: (id) => (rows === apiTree.rows ? apiTree.rowOf(id) : rows.findIndex((r) => r.node.id === id)) };
});
// What the tree shows of each saved request; a request's whole record is read when it is opened.
export const requests = computed(() => (void treeVersion.value, apiTree.requests()));
export const history = signal<ApiHistoryItem[]>([]);
export const loadError = signal<string | null>(null);
export const expanded = signal<ReadonlySet<string>>(new Set());
export const sidebarTab = signal<"collections" | "history" | "environments">("collections");
export const apiEnvironments = signal<ApiEnvironment[]>([]);
/** The environment the API tab on screen shows, in place of a request: each tab shows one record. */
export const environmentShown = signal<string | null>(null);

export const tree = computed(() => (void treeVersion.value, apiTree.roots));

/** Says the tree changed; with `c` and `f`, the collections and folders it was built with. */
function treeChanged(c?: ApiCollection[] | null, f?: ApiCollectionFolder[] | null): void {
  batch(() => {
    if (c) collections.value = c;
    if (f) folders.value = f;
    treeVersion.value = treeVersion.peek() + 1;
  });
}

// Containers opened or closed: their rows come or go.
effect(() => {
  if (apiTree.setExpanded(expanded.value)) treeChanged();
});

/** The request in the editor and the text it was saved with. */
export const draft = signal<Draft | null>(null);
export const savedKey = signal<string>("");
export const dirty = computed(() => !!draft.value && draftKey(draft.value) !== savedKey.value);
export const editorError = signal<string | null>(null);

/** The send in flight, its result and the history entry shown instead of a send. */
export const inFlight = signal<{ executionId: string; started: number } | null>(null);
export const result = signal<RequestExecutionResult | null>(null);
export const sendError = signal<string | null>(null);
export const historyShown = signal<string | null>(null);

const ws = () => activeWorkspace.value?.id ?? "";
let loadedFor = "";
/** The history's readings: an answer a later one overtook is left out. */
const historyLoad = loadTickets();

// ---- one draft per tab ----

/** What an API tab keeps while another one is on screen. */
interface TabApi {
  draft: Draft | null;
  savedKey: string;
  editorError: string | null;
  inFlight: { executionId: string; started: number } | null;
  result: RequestExecutionResult | null;
  sendError: string | null;
  historyShown: string | null;
  environmentShown: string | null;
}

/** A tab's draft across a restart, with the part of the request it showed (Headers, Auth…), or the environment it showed. */
type StoredDraft = { draft: Draft | null; savedKey: string; section?: string; environment?: string };

/** Each API tab's draft across a restart, per workspace. */
const stored = new DraftStore<StoredDraft>(pageStorage(), "api");
/** What was stored for each workspace at the start; a tab takes its record when first shown. */
const restored = new Map<string, Record<string, StoredDraft>>();

function restoredRecords(workspaceId: string): Record<string, StoredDraft> {
  let forWorkspace = restored.get(workspaceId);
  if (!forWorkspace) {
    forWorkspace = stored.read(workspaceId);
    restored.set(workspaceId, forWorkspace);
  }
  return forWorkspace;
}

function restoredDraft(key: string): { draft: Draft | null; savedKey: string } {
  const [workspaceId = "", tabId = ""] = key.split("\u0000");
  const found = restoredRecords(workspaceId)[tabId];
  const draft = found ? reviveDraft(found.draft) : null;
  return draft ? { draft: { ...draft, workspace: workspaceId }, savedKey: typeof found!.savedKey === "string" ? found!.savedKey : "" } : { draft: null, savedKey: "" };
}

/**
 * The API tabs whose draft is too large to write (a huge body), by tab key, with what the close
 * names them by: each is kept while the window is open only, so that it keeps no other tab's
 * draft from being written.
 */
const tooLarge = new Map<string, string>();

exitLosses.push(() => {
  const active = ws();
  return [...tooLarge].map(([key, title]) => {
    const [workspaceId = ""] = key.split("\u0000");
    const line = `${title}: ${FORM_TOO_LARGE}`;
    return workspaceId === active ? line : `In workspace “${draftWorkspaceName(workspaceId)}”, ${line}`;
  });
});

/** The environment a tab showed before the restart (none when it held a request): kept with the drafts, or typed in it. */
function restoredEnvironment(key: string): string | null {
  const [workspaceId = "", tabId = ""] = key.split("\u0000");
  const found = restoredRecords(workspaceId)[tabId];
  if (found && reviveDraft(found.draft)) return null;
  if (typeof found?.environment === "string") return found.environment;
  const typed = untracked(() => formDrafts.list(workspaceId)).find((d) => d.tabId === tabId && d.editor === "api-environment");
  return typed?.recordId ?? null;
}

function collectDrafts(workspaceId: string): Record<string, StoredDraft> | null {
  const l = layout.peek();
  // The layout of another workspace says nothing about this one's tabs.
  if (!l || l.workspaceId !== workspaceId) return null;
  const open = new Set(l.tabs.filter((t) => t.kind === "api").map((t) => t.id));
  const out: Record<string, StoredDraft> = {};
  const seen = new Set<string>();
  const tooLargeBefore = new Set([...tooLarge.keys()].filter((key) => key.startsWith(`${workspaceId}\u0000`)));
  for (const key of tooLargeBefore) tooLarge.delete(key);
  for (const [key, s] of tabs.entries()) {
    const [ws = "", tabId = ""] = key.split("\u0000");
    if (ws !== workspaceId) continue;
    seen.add(tabId);
    if (open.has(tabId) && !s.draft && s.environmentShown) out[tabId] = { draft: null, savedKey: "", environment: s.environmentShown };
    if (!open.has(tabId) || !s.draft) continue;
    const section = shownSections.peek()[tabId] ?? restoredRecords(workspaceId)[tabId]?.section;
    const record: StoredDraft = { draft: { ...s.draft, workspace: undefined }, savedKey: s.savedKey, ...(section ? { section } : {}) };
    if (JSON.stringify(record).length > FORM_ON_DISK_LIMIT) {
      const title = `Request “${s.draft.name.trim() || "New request"}”`;
      tooLarge.set(key, title);
      if (!tooLargeBefore.has(key)) tellDraftNotKept(`${title}: ${FORM_TOO_LARGE}`);
      continue;
    }
    out[tabId] = record;
  }
  // A tab not shown since the start keeps what was stored for it.
  for (const [tabId, record] of Object.entries(restoredRecords(workspaceId))) {
    if (open.has(tabId) && !seen.has(tabId) && record) out[tabId] = record;
  }
  return out;
}

/** The part of the request each API tab shows, kept while other tabs are on screen and, with
 * the tab's draft, across a restart. */
const shownSections = signal<Record<string, string>>({});

/** The part of the request the tab shows: picked in this run, else stored before the restart. */
export function sectionOf(tabId: string): string | undefined {
  const picked = shownSections.value[tabId];
  if (picked) return picked;
  const section = restoredRecords(ws())[tabId]?.section;
  return typeof section === "string" ? section : undefined;
}

export function setSectionOf(tabId: string, section: string): void {
  shownSections.value = { ...shownSections.peek(), [tabId]: section };
  saveDrafts();
}

function saveDrafts(): void {
  const workspaceId = ws();
  stored.schedule(workspaceId, () => collectDrafts(workspaceId));
}

/** Forgets, on disk too, the drafts of the requests the person deleted here: `ids`. */
function dropDraftsOfDeletedRequests(ids: ReadonlySet<string>): void {
  dropDraftsOfRequests(ws(), (d) => !!d?.id && ids.has(d.id));
}

/** Forgets, on disk too, the drafts of a workspace's tabs, shown or not, whose request `gone` says is deleted. */
function dropDraftsOfRequests(workspaceId: string, gone: (d: { id?: string | null } | null | undefined) => boolean): void {
  const current = workspaceId === ws();
  // The tabs left with nothing are named as empty ones.
  const emptied: string[] = [];
  if (current && gone(draft.peek())) {
    openDraft(null);
    const shown = layout.peek()?.activeTabId;
    if (shown) emptied.push(shown);
  }
  for (const [key, s] of tabs.entries()) {
    if (!key.startsWith(`${workspaceId}\u0000`) || !gone(s.draft)) continue;
    tabs.update(key, (t) => ({ ...t, draft: null, savedKey: "" }));
    emptied.push(key.split("\u0000")[1] ?? "");
  }
  const records = restoredRecords(workspaceId);
  for (const [tabId, record] of Object.entries(records)) {
    if (!gone(record?.draft)) continue;
    delete records[tabId];
    emptied.push(tabId);
  }
  if (current) for (const tabId of emptied) nameShownTab(undefined, tabId);
  stored.rewrite(workspaceId, (all) => Object.fromEntries(Object.entries(all).filter(([, record]) => !gone(record?.draft))));
  parkedVersion.value = parkedVersion.peek() + 1;
  if (current) saveDrafts();
}

/**
 * Marks the drafts of a workspace's tabs, shown or not, whose request `verdict` says is gone,
 * and clears the mark of those it says are live (null: as they are); on disk too. What was
 * typed stays: the person saves it as a new request or discards it.
 */
function markDraftsOfRequests(workspaceId: string, verdict: (id: string) => "gone" | "live" | null): void {
  const mark = <D extends Draft | null | undefined>(d: D): D => {
    if (!d?.id) return d;
    const v = verdict(d.id);
    const deleted = v === "gone";
    if (v === null || deleted === !!d.deletedElsewhere) return d;
    return { ...d, deletedElsewhere: deleted ? true : undefined };
  };
  let changed = false;
  if (workspaceId === ws()) {
    const shown = draft.peek();
    const next = mark(shown);
    if (next !== shown) {
      draft.value = next;
      changed = true;
    }
  }
  for (const [key, s] of tabs.entries()) {
    if (!key.startsWith(`${workspaceId}\u0000`)) continue;
    const next = mark(s.draft);
    if (next === s.draft) continue;
    tabs.update(key, (t) => ({ ...t, draft: next }));
    changed = true;
  }
  const marked = (all: Record<string, StoredDraft>): Record<string, StoredDraft> => {
    const out: Record<string, StoredDraft> = {};
    for (const [tabId, record] of Object.entries(all)) {
      const d = record ? reviveDraft(record.draft) : null;
      const next = mark(d);
      out[tabId] = next === d ? record : { ...record, draft: next! };
      if (next !== d) changed = true;
    }
    return out;
  };
  const records = restoredRecords(workspaceId);
  Object.assign(records, marked(records));
  if (workspaceId !== ws()) {
    // Another workspace's tabs are not drawn: their drafts are marked where they are stored.
    stored.rewrite(workspaceId, marked);
    return;
  }
  if (!changed) return;
  parkedVersion.value = parkedVersion.peek() + 1;
  // Written a moment later: the stored drafts' own rule for deleted records runs first.
  saveDrafts();
}

/** Marks the drafts of the requests missing from the list just loaded, and clears the others'. */
function markDraftsOfMissingRequests(): void {
  markDraftsOfRequests(ws(), (id) => (apiTree.request(id) ? "live" : "gone"));
}

// A request deleted elsewhere (by sync, by another process): its drafts are kept, marked.
onRecordsDeleted((records) => {
  const byWorkspace = new Map<string, Set<string>>();
  for (const r of records) {
    if (r.entityType === "workspace") for (const key of [...tooLarge.keys()]) if (key.startsWith(`${r.entityId}\u0000`)) tooLarge.delete(key);
    if (r.entityType !== "apiRequest") continue;
    const ids = byWorkspace.get(r.workspaceId) ?? new Set<string>();
    ids.add(r.entityId);
    byWorkspace.set(r.workspaceId, ids);
  }
  for (const [workspaceId, ids] of byWorkspace) markDraftsOfRequests(workspaceId, (id) => (ids.has(id) ? "gone" : null));
});

const tabs = new TabStates<TabApi>(
  (key) => ({ ...restoredDraft(key), editorError: null, inFlight: null, result: null, sendError: null, historyShown: null, environmentShown: restoredEnvironment(key) }),
  () => ({
    draft: draft.peek(),
    savedKey: savedKey.peek(),
    editorError: editorError.peek(),
    inFlight: inFlight.peek(),
    result: result.peek(),
    sendError: sendError.peek(),
    historyShown: historyShown.peek(),
    environmentShown: environmentShown.peek(),
  }),
  (s) =>
    batch(() => {
      draft.value = s.draft;
      savedKey.value = s.savedKey;
      editorError.value = s.editorError;
      inFlight.value = s.inFlight;
      result.value = s.result;
      sendError.value = s.sendError;
      historyShown.value = s.historyShown;
      environmentShown.value = s.environmentShown;
    }),
);
/** Raised when a parked tab's state changes, so its unsaved mark is drawn again. */
const parkedVersion = signal(0);

const tabKey = (workspaceId: string, tabId: string) => `${workspaceId}\u0000${tabId}`;

// The area's signals always hold the active API tab's draft.
effect(() => {
  const l = layout.value;
  const workspaceId = activeWorkspace.value?.id;
  const tab = l ? activeTab(l) : undefined;
  if (!workspaceId || !tab || tab.kind !== "api") return;
  tabs.show(tabKey(workspaceId, tab.id));
  parkedVersion.value = parkedVersion.peek() + 1;
});

function tabUnsaved(tabId: string): string | null {
  void parkedVersion.value;
  const key = tabKey(ws(), tabId);
  if (key === tabs.shown) return dirty.value ? `"${draft.value?.name ?? "The request"}" has changes that are not saved.` : null;
  // A tab not shown since the start is marked from the draft kept for it.
  const s = tabs.get(key) ?? restoredDraft(key);
  return s?.draft && draftKey(s.draft) !== s.savedKey ? `"${s.draft.name}" has changes that are not saved.` : null;
}

tabGuards.push({
  unsaved: tabUnsaved,
  kept: true,
  closed: (tabId) => {
    tabs.drop(tabKey(ws(), tabId));
    // A closed tab's draft too large to write is no longer named at the close.
    tooLarge.delete(tabKey(ws(), tabId));
    saveDrafts();
  },
});

// Every change of the draft on screen is kept for the next start, a moment later.
effect(() => {
  void draft.value;
  void savedKey.value;
  saveDrafts();
});

export async function loadApi(force = false): Promise<void> {
  const workspaceId = ws();
  if (!workspaceId || (!force && loadedFor === workspaceId)) return;
  loadedFor = workspaceId;
  try {
    const latestHistory = historyLoad();
    const [c, f, r, h] = await Promise.all([
      apiCollectionList(workspaceId),
      apiCollectionFoldersList(workspaceId),
      apiSavedRequestSummaries(workspaceId),
      readHistoryWhole(workspaceId),
    ]);
    if (workspaceId !== ws()) return;
    const selected = layout.value?.selectedApiRequestId;
    const found = selected && !environmentShown.peek() && (!draft.value || draft.value.workspace !== workspaceId) ? r.find((x) => x.id === selected) : undefined;
    // The selected request's whole record, read alone.
    const opened = found ? await apiSavedRequestGet(workspaceId, found.id).catch(() => null) : null;
    if (workspaceId !== ws()) return;
    batch(() => {
      showWholeTree(c, f, r);
      if (latestHistory()) showHistory(workspaceId, h);
      loadError.value = null;
      if (expanded.value.size === 0) expanded.value = new Set(c.map((x) => x.id));
      if (!environmentShown.peek() && (!draft.value || draft.value.workspace !== workspaceId)) {
        openDraft(opened ? draftFromSaved(opened) : null, workspaceId);
        if (layout.peek()?.workspaceId === workspaceId) nameShownTab(opened?.name);
      }
    });
    treeOf = workspaceId;
    markDraftsOfMissingRequests();
    followChanges();
  } catch (error) {
    loadError.value = errorText(error);
  }
}

/** The workspace whose tree was read last. */
let treeOf: string | null = null;

/** Shows the tree read whole. */
function showWholeTree(c: ApiCollection[], f: ApiCollectionFolder[], r: ApiSavedRequestSummary[]): void {
  apiTree.reset(c, f, r, expanded.peek());
  treeChanged(c, f);
}

export async function reloadTree(): Promise<void> {
  const workspaceId = ws();
  if (!workspaceId) return;
  try {
    const [c, f, r] = await Promise.all([
      apiCollectionList(workspaceId),
      apiCollectionFoldersList(workspaceId),
      apiSavedRequestSummaries(workspaceId),
    ]);
    if (workspaceId !== ws()) return;
    showWholeTree(c, f, r);
    treeOf = workspaceId;
    markDraftsOfMissingRequests();
  } catch (error) {
    showToast("error", errorText(error));
  }
}

/** A request the person saved, renamed or copied, put in the tree as the program answered it; the whole tree is read when it was not read yet. */
async function showSaved(saved: ApiSavedRequest): Promise<void> {
  if (treeOf !== ws() || saved.workspaceId !== ws()) return reloadTree();
  const { id, workspaceId, name, collectionId, parentFolderId, sortOrder, method } = saved;
  if (apiTree.setRequests(new Map([[id, { id, workspaceId, name, collectionId, parentFolderId, sortOrder, method }]]))) treeChanged();
}

// ---- following the file ----

const TREE_TYPES = new Set(["apiCollection", "apiFolder", "apiRequest"]);
let following = false;
/** The changes come while the tree is read again: they are followed in one more reading after it. */
let waiting: RecordChange[] = [];
let reading: Promise<void> | null = null;

/**
 * Follows what the program says changed in the file (another process, sync, this page's own
 * saves coming back): the tree is read again, the drafts of requests gone are marked, and an
 * open request changed elsewhere is read again, or, with typed edits, marked.
 */
function followChanges(): void {
  if (following) return;
  following = true;
  onRecordsChanged((changes) => {
    const of = changes.filter((c) => TREE_TYPES.has(c.entityType) || (c.entityType === "workspace" && c.change === "deleted"));
    if (of.length === 0) return;
    waiting.push(...of);
    if (!reading) reading = readChanges();
  });
}

async function readChanges(): Promise<void> {
  try {
    while (waiting.length > 0) {
      const changes = waiting;
      waiting = [];
      const workspaceId = ws();
      const here = changes.filter((c) => c.workspaceId === workspaceId);
      if (here.length === 0 || loadedFor !== workspaceId) continue;
      await followTree(workspaceId, here);
      const edited = new Set(here.filter((c) => c.entityType === "apiRequest" && (c.change === "updated" || c.change === "restored")).map((c) => c.entityId));
      for (const id of edited) await followRequest(workspaceId, id);
    }
  } finally {
    reading = null;
  }
}

/** Past this many requests changed in one batch, the whole list is read again instead. */
const wholeListAt = (listed: number) => Math.max(200, Math.floor(listed / 20));

/**
 * Applies a batch of changes to the tree record by record: the requests, collections and
 * folders named are read (a deleted one leaves) and put in their places; the whole tree is read
 * again when that is cheaper (a bulk write) or a read fails.
 */
async function followTree(workspaceId: string, changes: readonly RecordChange[]): Promise<void> {
  if (treeOf !== workspaceId) return reloadTree();
  const changed = { apiRequest: new Map<string, RecordChange["change"]>(), apiCollection: new Map<string, RecordChange["change"]>(), apiFolder: new Map<string, RecordChange["change"]>() };
  for (const c of changes) if (c.entityType in changed) changed[c.entityType as keyof typeof changed].set(c.entityId, c.change);
  const named = changed.apiRequest.size + changed.apiCollection.size + changed.apiFolder.size;
  if (named > wholeListAt(apiTree.size) || changes.some((c) => c.entityType === "workspace")) return reloadTree();
  // The ids of a kind to read: one not among those its reading gives is gone.
  const live = (m: Map<string, RecordChange["change"]>) => [...m].filter(([, change]) => change !== "deleted").map(([id]) => id);
  const asNow = <T extends { id: string }>(m: Map<string, RecordChange["change"]>, got: T[]) => {
    const now = new Map<string, T | null>();
    for (const [id] of m) now.set(id, null);
    for (const r of got) if (m.has(r.id)) now.set(r.id, r);
    return now;
  };
  let read: [Map<string, ApiCollection | null>, Map<string, ApiCollectionFolder | null>, Map<string, ApiSavedRequestSummary | null>];
  try {
    const [requestIds, collectionIds, folderIds] = [live(changed.apiRequest), live(changed.apiCollection), live(changed.apiFolder)];
    const [c, f, r] = await Promise.all([
      collectionIds.length > 0 ? apiCollectionsOf(workspaceId, collectionIds) : [],
      folderIds.length > 0 ? apiCollectionFoldersOf(workspaceId, folderIds) : [],
      requestIds.length > 0 ? apiSavedRequestSummariesOf(workspaceId, requestIds) : [],
    ]);
    read = [asNow(changed.apiCollection, c), asNow(changed.apiFolder, f), asNow(changed.apiRequest, r)];
  } catch {
    return reloadTree();
  }
  if (workspaceId !== ws()) return;
  const [c, f, summaries] = read;
  const moved = apiTree.setRequests(summaries);
  const containers = c.size + f.size > 0;
  if (containers) apiTree.setContainerChanges(c, f);
  if (moved || containers) treeChanged(containers ? apiTree.collections() : null, containers ? apiTree.folders() : null);
  markDraftsOfRequests(workspaceId, (id) => (summaries.has(id) ? (summaries.get(id) ? "live" : "gone") : null));
}

/**
 * The stored request `id` changed: each tab holding it without typed edits shows it as stored
 * now; one with typed edits keeps them and is marked. A request only moved (here too) is
 * followed to its place.
 */
async function followRequest(workspaceId: string, id: string): Promise<void> {
  const holding = tabs.entries().filter(([key, s]) => key.startsWith(`${workspaceId}\u0000`) && s.draft?.id === id);
  const shownHolds = draft.peek()?.id === id;
  if (holding.length === 0 && !shownHolds) return;
  let stored;
  try {
    stored = await apiSavedRequestGet(workspaceId, id);
  } catch {
    return; // gone again: the tree's reading marks it
  }
  if (workspaceId !== ws()) return;
  const follow = (s: { draft: Draft | null; savedKey: string }): { draft: Draft | null; savedKey: string } => {
    const d = s.draft;
    if (!d || d.id !== id || !s.savedKey) return s;
    if (!changedSince(stored, s.savedKey)) {
      if (d.collectionId === stored.collectionId && d.parentFolderId === stored.parentFolderId) return s;
      const placed = { ...d, collectionId: stored.collectionId, parentFolderId: stored.parentFolderId };
      return { draft: placed, savedKey: draftKey(d) === s.savedKey ? draftKey(placed) : s.savedKey };
    }
    if (draftKey(d) === s.savedKey) {
      const fresh = { ...draftFromSaved(stored), workspace: workspaceId };
      return { draft: fresh, savedKey: draftKey(fresh) };
    }
    return d.changedElsewhere ? s : { ...s, draft: { ...d, changedElsewhere: true } };
  };
  for (const [key] of holding) {
    let followed: Draft | null = null;
    tabs.update(key, (t) => {
      const next = follow(t);
      if (next.draft !== t.draft && next.savedKey !== t.savedKey) followed = next.draft;
      return { ...t, ...next };
    });
    if (followed) nameShownTab((followed as Draft).name, key.split("\u0000")[1]);
  }
  if (tabs.shown === null && shownHolds) {
    const next = follow({ draft: draft.peek(), savedKey: savedKey.peek() });
    batch(() => {
      draft.value = next.draft;
      savedKey.value = next.savedKey;
    });
  }
  parkedVersion.value = parkedVersion.peek() + 1;
}

/** Reads the history again; `quiet`, a failed reading keeps the list without a word. */
export async function reloadHistory(quiet = false): Promise<void> {
  const workspaceId = ws();
  if (!workspaceId) return;
  try {
    const latest = historyLoad();
    const list = await readHistoryWhole(workspaceId);
    if (workspaceId === ws() && latest()) showHistory(workspaceId, list);
  } catch (error) {
    if (!quiet) showToast("error", errorText(error));
  }
}

/** The workspace whose history the list holds. */
let historyOf = "";
/** The whole readings of the history running. */
let historyReads = 0;

function readHistoryWhole(workspaceId: string): Promise<ApiHistoryItem[]> {
  historyReads++;
  return apiHistoryList(workspaceId, API_HISTORY_SHOWN).finally(() => historyReads--);
}

function showHistory(workspaceId: string, list: ApiHistoryItem[]): void {
  history.value = list;
  historyOf = workspaceId;
}

// The history follows the sends of other processes (the MCP server's) and its rows removed,
// the entries named read by id. A batch that comes while the whole list is read reads it again
// too: the answer on its way is older than the batch, and a later reading overtakes it.
followShown(
  { ...apiHistoryShown, whole: (changes, shown) => historyReads > 0 || !!apiHistoryShown.whole?.(changes, shown) },
  ws,
  { get: () => (historyOf ? { workspaceId: historyOf, list: history.peek() } : null), set: showHistory },
  async () => (loadedFor === ws() ? reloadHistory(true) : undefined),
);


/** What an API tab that holds nothing is called. */
const EMPTY_TAB_TITLE = "API Client";

/**
 * Names an API tab (the one on screen by default) after the request it holds; with none
 * (undefined), a tab named after a request it no longer holds is named as an empty one.
 */
function nameShownTab(name: string | undefined, tabId = layout.peek()?.activeTabId): void {
  const tab = layout.peek()?.tabs.find((t) => t.id === tabId);
  if (tab?.kind !== "api") return;
  if (name === undefined) {
    const held = tabHolds(tab.id);
    if (!held.draft && !held.environmentShown && !/^API Client( \d+)?$/.test(tab.title)) updateLayout((x) => renameTab(x, tab.id, EMPTY_TAB_TITLE));
  } else if (name.trim()) updateLayout((x) => renameTab(x, tab.id, name));
}

function openDraft(d: Draft | null, workspaceId = ws()): void {
  batch(() => {
    draft.value = d ? { ...d, workspace: workspaceId } : null;
    savedKey.value = d && d.id ? draftKey(d) : "";
    editorError.value = null;
    result.value = null;
    sendError.value = null;
    historyShown.value = null;
  });
}

// ---- an environment in a tab of its own ----

/** What an API tab that shows an environment is called. */
export const environmentTabTitle = (name: string): string => `Environment · ${name.trim() || "unnamed"}`;

/** The tab each environment's tab was opened from (by tab key), to go back to. */
const openedFrom = new Map<string, string>();

/** What an API tab of the workspace on screen holds, shown since the start or not. */
function tabHolds(tabId: string): { draft: Draft | null; environmentShown: string | null } {
  const key = tabKey(ws(), tabId);
  if (key === tabs.shown) return { draft: draft.peek(), environmentShown: environmentShown.peek() };
  return tabs.get(key) ?? { draft: restoredDraft(key).draft, environmentShown: restoredEnvironment(key) };
}

/** Whether a tab may show an environment in place of what it shows: it holds no request and nothing typed in an environment. */
const freeForEnvironment = (tabId: string): boolean => !tabHolds(tabId).draft && !untracked(() => formDrafts.typedIn(tabId, "api-environment"));

/**
 * Shows an environment in an API tab of its own, named after it: the tab that shows it already;
 * else the tab on screen when it holds no request nor typed environment; else another tab that
 * shows an environment with nothing typed; else a new tab. A request's tab never shows one.
 */
export function showEnvironment(id: string, name: string): void {
  const l = layout.peek();
  const workspaceId = ws();
  if (!l || !workspaceId) return;
  const from = l.activeTabId;
  const apiTabs = l.tabs.filter((t) => t.kind === "api").map((t) => t.id);
  const target =
    apiTabs.find((t) => tabHolds(t).environmentShown === id) ??
    (activeTab(l)?.kind === "api" && freeForEnvironment(from) ? from : undefined) ??
    apiTabs.find((t) => tabHolds(t).environmentShown !== null && freeForEnvironment(t));
  updateLayout((x) => (target ? activateTab(x, target) : openTab(x, "api", environmentTabTitle(name))));
  const tabId = layout.peek()?.activeTabId;
  if (!tabId) return;
  tabs.show(tabKey(workspaceId, tabId));
  if (tabId !== from) openedFrom.set(tabKey(workspaceId, tabId), from);
  batch(() => {
    historyShown.value = null;
    environmentShown.value = id;
  });
  updateLayout((x) => renameTab(x, tabId, environmentTabTitle(name)));
}

/** Names the tab that shows the environment after its name as stored now. */
export function nameEnvironmentTab(tabId: string, id: string, name: string): void {
  const title = environmentTabTitle(name);
  const tab = layout.peek()?.tabs.find((t) => t.id === tabId);
  if (tab && tab.title !== title && tabHolds(tabId).environmentShown === id) updateLayout((x) => renameTab(x, tabId, title));
}

/** The tab on screen shows no environment any more (it was deleted, or discarded): it is an empty API tab. */
export function clearEnvironment(): void {
  const tabId = layout.peek()?.activeTabId;
  if (!tabId || !environmentShown.peek()) return;
  environmentShown.value = null;
  updateLayout((x) => renameTab(x, tabId, EMPTY_TAB_TITLE));
}

/**
 * Back from the environment on screen to a request's editor: the tab it was opened from while
 * that is open, else another API tab; with none, this tab becomes an empty one, or, with the
 * environment typed in it, a new tab opens.
 */
export function leaveEnvironment(): void {
  const l = layout.peek();
  const tabId = l?.activeTabId;
  if (!l || !tabId) return;
  const from = openedFrom.get(tabKey(ws(), tabId));
  const apiTabs = l.tabs.filter((t) => t.kind === "api" && t.id !== tabId);
  const back = apiTabs.find((t) => t.id === from) ?? apiTabs.find((t) => !tabHolds(t.id).environmentShown);
  if (back) updateLayout((x) => activateTab(x, back.id));
  else if (freeForEnvironment(tabId)) clearEnvironment();
  else openApiTab();
}

/** A request opened in a tab that shows an environment: in a new tab when that environment is typed in, else in its place. */
export function makeRoomForRequest(): void {
  const tabId = layout.peek()?.activeTabId;
  if (!tabId || !environmentShown.peek()) return;
  if (freeForEnvironment(tabId)) environmentShown.value = null;
  else openApiTab();
}

/** Opens a new API tab, its state on screen. */
function openApiTab(): void {
  updateLayout((x) => openTab(x, "api"));
  const tabId = layout.peek()?.activeTabId;
  if (tabId) tabs.show(tabKey(ws(), tabId));
}

export function toggle(id: string, open?: boolean): void {
  const next = new Set(expanded.value);
  if (open ?? !next.has(id)) next.add(id);
  else next.delete(id);
  expanded.value = next;
}

/** True when nothing is unsaved or the user agreed to drop the edits. */
export async function confirmLeave(): Promise<boolean> {
  if (!dirty.value) return true;
  return confirmDialog({
    title: "Discard unsaved changes?",
    message: `"${draft.value?.name ?? "The request"}" has changes that are not saved. They are lost if you go on.`,
    confirmLabel: "Discard changes",
    danger: true,
  });
}

export async function openRequest(request: ApiSavedRequestSummary): Promise<void> {
  if (draft.value?.id === request.id) return;
  if (!(await confirmLeave())) return;
  const workspaceId = ws();
  let whole;
  try {
    whole = await apiSavedRequestGet(workspaceId, request.id);
  } catch (error) {
    showToast("error", errorText(error));
    // A row of a request deleted elsewhere: the tree is read again.
    if (error instanceof NativeError && error.code === "NOT_FOUND") void reloadTree();
    return;
  }
  if (workspaceId !== ws()) return;
  makeRoomForRequest();
  openDraft(draftFromSaved(whole));
  updateLayout((l) => ({ ...l, selectedApiRequestId: request.id }));
  nameShownTab(request.name);
}

/** Opens a request not saved yet made from `d` (a history entry) in the tab on screen, or in a new one over an environment typed there. */
export function openNewDraft(d: Draft): void {
  makeRoomForRequest();
  openDraft(d);
  nameShownTab(d.name);
}

export async function newRequest(collectionId: string | null, parentFolderId: string | null = null): Promise<void> {
  if (!(await confirmLeave())) return;
  const target = collectionId ?? collections.value[0]?.id ?? null;
  makeRoomForRequest();
  openDraft(newDraft(target, parentFolderId));
  savedKey.value = "";
  nameShownTab(draft.peek()?.name);
  // The person names the new request first: its name field has the keyboard, its text selected.
  focusWhenShown(
    () => document.querySelector<HTMLInputElement>(".api-editor .api-name"),
    (el) => (el as HTMLInputElement).select(),
  );
}

export function editDraft(change: Partial<Draft>): void {
  if (draft.value) draft.value = { ...draft.value, ...change };
  if (change.name !== undefined) nameShownTab(change.name);
}

/**
 * Saves the draft on screen. A draft of a request deleted elsewhere, or changed elsewhere since
 * it was read, is not saved over it: it is marked, and the editor lets the person choose. Saved
 * again once marked, only the draft's own changes go onto the stored request (a part changed on
 * both sides is asked about); `over` saves the draft over what is stored, once the person chose
 * to. The update names the stored request it was checked against, which the program refuses
 * should another writer come in between.
 */
export async function saveDraft(over = false): Promise<boolean> {
  const d = draft.value;
  if (!d) return false;
  if (d.deletedElsewhere) return false;
  const base = savedKey.peek();
  const workspaceId = ws();
  // Marked on the draft as it is now: what was typed meanwhile stays.
  const mark = (flag: Pick<Draft, "deletedElsewhere" | "changedElsewhere" | "changed" | "conflicts">) => {
    const now = draft.peek();
    if (now?.id === d.id) draft.value = { ...now, ...flag };
  };
  let stored: ApiSavedRequest | null = null;
  let mergedInput: ApiRequestInput | null = null;
  if (d.id && base) {
    try {
      stored = await apiSavedRequestGet(workspaceId, d.id);
    } catch (error) {
      if (!(error instanceof NativeError && error.code === "NOT_FOUND")) {
        editorError.value = errorText(error);
        return false;
      }
      mark({ deletedElsewhere: true });
      void reloadTree();
      return false;
    }
    if (!over && changedSince(stored, base)) {
      const storedDraft = draftFromSaved(stored);
      const changed = requestChanges(base, storedDraft);
      if (!d.changedElsewhere) {
        mark({ changedElsewhere: true, changed, conflicts: undefined });
        return false;
      }
      const merged = mergedRequest(base, d, storedDraft, workspaceId);
      if ("conflicts" in merged) {
        mark({ changed, conflicts: merged.conflicts });
        return false;
      }
      mergedInput = merged.input;
    }
  }
  const timeout = readTimeout(d.timeout);
  if (typeof timeout === "string") {
    editorError.value = timeout;
    return false;
  }
  let collectionId = d.collectionId;
  if (!collectionId) {
    const made = await createCollectionNamed("My requests");
    if (!made) return false;
    collectionId = made.id;
  }
  const input = mergedInput ?? inputFromDraft({ ...d, collectionId }, ws(), false);
  const savedIn = layout.peek()?.activeTabId;
  const savedKeyOfTab = tabs.shown;
  try {
    const saved = d.id ? await apiRequestUpdate(ws(), d.id, input, stored) : await apiRequestSave(input);
    const ids = {
      id: saved.id,
      collectionId: saved.collectionId,
      parentFolderId: saved.parentFolderId,
      changedElsewhere: undefined,
      deletedElsewhere: undefined,
      changed: undefined,
      conflicts: undefined,
    };
    // What the tab holds as saved: the draft, or, merged, the request as it is stored now.
    const after: Draft = mergedInput ? { ...d, ...draftFromSaved(saved), ...ids } : { ...d, ...ids };
    // The tab that was saved, on screen or not by now: what was typed in it while the save was
    // on its way stays, and stays unsaved.
    const settle = (s: TabApi): TabApi => {
      const typed = s.draft && s.draft !== d && (s.draft.id ?? null) === (d.id ?? null) ? { ...s.draft, ...ids } : after;
      return { ...s, draft: typed, savedKey: draftKey(after), editorError: null };
    };
    if (savedKeyOfTab !== null) {
      tabs.update(savedKeyOfTab, settle);
      if (savedKeyOfTab !== tabs.shown) parkedVersion.value = parkedVersion.peek() + 1;
    } else {
      batch(() => {
        draft.value = after;
        savedKey.value = draftKey(after);
        editorError.value = null;
      });
    }
    updateLayout((l) => ({ ...l, selectedApiRequestId: saved.id }));
    nameShownTab(saved.name, savedIn);
    await showSaved(saved);
    return true;
  } catch (error) {
    if (error instanceof NativeError && error.code === "ROW_CONFLICT" && d.id) {
      // Written elsewhere between the read and the update: said like any change elsewhere.
      const now = await apiSavedRequestGet(workspaceId, d.id).catch(() => null);
      mark({ changedElsewhere: true, changed: now && base ? requestChanges(base, draftFromSaved(now)) : undefined, conflicts: undefined });
      return false;
    }
    editorError.value = errorText(error);
    return false;
  }
}

/** Whether the stored request differs from what the draft was read as (`base`, its saved key), wherever either is placed. */
function changedSince(stored: ApiSavedRequest, base: string): boolean {
  return contentOfKey(draftKey(draftFromSaved(stored))) !== contentOfKey(base);
}

/** Saves the draft on screen as a new request, in its collection and folder while they are there. */
export async function saveAsNewRequest(): Promise<boolean> {
  const d = draft.peek();
  if (!d) return false;
  const collectionId = collections.peek().some((c) => c.id === d.collectionId) ? d.collectionId : null;
  const parentFolderId = collectionId && folders.peek().some((f) => f.id === d.parentFolderId) ? d.parentFolderId : null;
  draft.value = { ...d, id: null, collectionId, parentFolderId, changedElsewhere: undefined, deletedElsewhere: undefined };
  savedKey.value = "";
  const saved = await saveDraft();
  if (saved) focusEditor();
  return saved;
}

/** Drops the typed edits of a request deleted elsewhere, once the person agrees: the tab shows no request. */
export async function discardDeletedDraft(): Promise<void> {
  const d = draft.peek();
  if (!d) return;
  const agreed = await confirmDialog({
    title: `Discard the changes to “${d.name.trim() || "the request"}”?`,
    message: "The request was deleted elsewhere: what was typed for it is lost.",
    confirmLabel: "Discard my changes",
    danger: true,
  });
  // The tab may show another request by now: only the one asked about goes.
  if (!agreed || draft.peek() !== d) return;
  openDraft(null);
  nameShownTab(undefined);
  focusWhenShown(() => document.querySelector<HTMLElement>(".api-panel .empty-state .button-primary"));
}

/** Drops the typed edits and shows the request as it is stored now. */
export async function loadStoredRequest(): Promise<void> {
  const d = draft.peek();
  if (!d?.id) return;
  const workspaceId = ws();
  try {
    const stored = await apiSavedRequestGet(workspaceId, d.id);
    if (workspaceId !== ws() || draft.peek()?.id !== d.id) return;
    openDraft(draftFromSaved(stored));
    nameShownTab(stored.name);
    focusEditor();
  } catch (error) {
    editorError.value = errorText(error);
  }
}

/** The editor's name field has the keyboard, once the editor is drawn. */
function focusEditor(): void {
  focusWhenShown(() => document.querySelector<HTMLElement>(".api-editor .api-name"));
}

// ---- sending ----

/** Gives a send's answer to the tab it started in (the tab then on screen), shown or parked. */
function settleSend(tab: string | null, executionId: string, change: Pick<TabApi, "result" | "sendError">): void {
  if (tab !== null) {
    tabs.update(tab, (s) => (s.inFlight?.executionId === executionId ? { ...s, ...change, inFlight: null } : s));
    if (tab !== tabs.shown) parkedVersion.value = parkedVersion.peek() + 1;
    return;
  }
  if (inFlight.peek()?.executionId !== executionId) return;
  batch(() => {
    result.value = change.result;
    sendError.value = change.sendError;
    inFlight.value = null;
  });
}

export async function send(): Promise<void> {
  const d = draft.value;
  if (!d || inFlight.value) return;
  const timeout = readTimeout(d.timeout);
  if (typeof timeout === "string") {
    editorError.value = timeout;
    return;
  }
  const missing = d.bodyKind === "multipart-form-data" && d.parts.find((p) => p.type === "file" && p.enabled && !p.filePath);
  if (missing) {
    editorError.value = `Choose a file for the part "${missing.key || "(unnamed)"}" before sending.`;
    return;
  }
  const executionId = newId("send-");
  batch(() => {
    inFlight.value = { executionId, started: performance.now() };
    result.value = null;
    sendError.value = null;
    editorError.value = null;
    historyShown.value = null;
  });
  const tab = tabs.shown;
  try {
    const answer = await apiSendRequestV2Held(executionId, inputFromDraft(d, ws(), true));
    settleSend(tab, executionId, { result: answer, sendError: null });
  } catch (error) {
    settleSend(tab, executionId, { result: null, sendError: errorText(error) });
  }
  afterPaint(() => void reloadHistory());
}

/**
 * Runs `fn` once the frame that shows what just changed is painted, so that work the answer
 * does not need waits behind it; a page that paints no frame (hidden) runs it a moment later.
 */
function afterPaint(fn: () => void): void {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  const fallback = setTimeout(once, 200);
  requestAnimationFrame(() =>
    setTimeout(() => {
      clearTimeout(fallback);
      once();
    }, 0),
  );
}

export async function cancelSend(): Promise<void> {
  const running = inFlight.value;
  if (!running) return;
  try {
    await apiCancelRequest(running.executionId);
  } catch (error) {
    showToast("error", errorText(error));
  }
}

// ---- collections, folders and requests ----

async function createCollectionNamed(name: string): Promise<ApiCollection | null> {
  try {
    const made = await apiCollectionCreate(ws(), name);
    toggle(made.id, true);
    await reloadTree();
    return made;
  } catch (error) {
    showToast("error", errorText(error));
    return null;
  }
}

/** A prompt whose action runs the command; its error stays beside the field. */
function ask(
  title: string,
  label: string,
  initial: string,
  confirmLabel: string,
  run: (name: string) => Promise<unknown>,
  kept: Pick<PromptOptions, "id" | "recordId" | "typed"> = {},
  shown: (done: unknown) => Promise<void> = () => reloadTree(),
) {
  return promptDialog({
    ...kept,
    title,
    label,
    initial,
    confirmLabel,
    submit: async (value) => {
      try {
        await shown(await run(value));
        return null;
      } catch (error) {
        return errorText(error);
      }
    },
  });
}

export const newCollection = (typed?: string) =>
  ask("New collection", "Name", "", "Create", async (name) => toggle((await apiCollectionCreate(ws(), name)).id, true), {
    id: "new-collection",
    typed,
  });

export const renameCollection = (c: ApiCollection, typed?: string) =>
  ask("Rename collection", "Name", c.name, "Rename", (name) => apiCollectionRename(ws(), c.id, name), {
    id: `rename-collection:${c.id}`,
    recordId: c.id,
    typed,
  });

export const newFolder = (collectionId: string, parentFolderId: string | null, typed?: string) =>
  ask(
    "New folder",
    "Name",
    "",
    "Create",
    async (name) => {
      const made = await apiCollectionFolderCreate(ws(), collectionId, parentFolderId, name);
      toggle(parentFolderId ?? collectionId, true);
      toggle(made.id, true);
    },
    { id: `new-folder:${collectionId}:${parentFolderId ?? ""}`, recordId: parentFolderId ?? collectionId, typed },
  );

// The prompts that make records, opened again with their typed text after a reload or a new start.
registerPromptOpener("new-collection", (_id, typed) => newCollection(typed));
registerPromptOpener("new-folder:", (id, typed) => {
  const [collectionId, parentFolderId] = id.slice("new-folder:".length).split(":");
  return newFolder(collectionId!, parentFolderId || null, typed);
});

export const renameFolder = (f: ApiCollectionFolder, typed?: string) =>
  ask("Rename folder", "Name", f.name, "Rename", (name) => apiCollectionFolderRename(ws(), f.id, name), {
    id: `rename-folder:${f.id}`,
    recordId: f.id,
    typed,
  });

export const renameRequest = (r: ApiSavedRequestSummary, typed?: string) =>
  ask(
    "Rename request",
    "Name",
    r.name,
    "Rename",
    async (name) => {
    const whole = await apiSavedRequestGet(ws(), r.id);
    const updated = await apiRequestUpdate(ws(), r.id, inputFromDraft({ ...draftFromSaved(whole), name }, ws(), false), whole);
    if (draft.value?.id === r.id) {
      const clean = !dirty.value;
      const next = { ...draft.value, name: updated.name };
      draft.value = next;
      // What is stored now is what the draft was read as: the rename is no change made elsewhere.
      savedKey.value = clean ? draftKey(next) : draftKey(draftFromSaved(updated));
    }
    return updated;
    },
    { id: `rename-request:${r.id}`, recordId: r.id, typed },
    (updated) => showSaved(updated as ApiSavedRequest),
  );

/** Opens a rename prompt again once the tree it names is read; one whose record is gone is not opened. */
function renameAgain<T extends { id: string }>(list: () => T[], rename: (record: T, typed: string) => Promise<void>) {
  return async (id: string, typed: string) => {
    if (treeOf !== ws()) await reloadTree();
    if (treeOf !== ws()) throw new Error("The tree was not read.");
    const record = list().find((r) => id.slice(id.indexOf(":") + 1) === r.id);
    if (record) await rename(record, typed);
  };
}

registerPromptOpener("rename-collection:", renameAgain(() => collections.peek(), renameCollection));
registerPromptOpener("rename-folder:", renameAgain(() => folders.peek(), renameFolder));
registerPromptOpener("rename-request:", renameAgain(() => requests.peek(), renameRequest));

export async function duplicateRequest(r: ApiSavedRequestSummary): Promise<void> {
  try {
    await showSaved(await apiRequestDuplicate(ws(), r.id));
  } catch (error) {
    showToast("error", errorText(error));
  }
}

/** The requests of `before` the tree no longer lists. */
function vanished(before: readonly ApiSavedRequestSummary[]): Set<string> {
  const now = new Set(requests.peek().map((r) => r.id));
  return new Set(before.filter((r) => !now.has(r.id)).map((r) => r.id));
}

async function confirmDelete(what: string, name: string, extra: string): Promise<boolean> {
  return confirmDialog({
    title: `Delete ${what}?`,
    message: `"${name}" ${extra}`,
    confirmLabel: "Delete",
    danger: true,
  });
}

export async function deleteRequest(r: ApiSavedRequestSummary): Promise<void> {
  if (!(await confirmDelete("request", r.name, "is deleted."))) return;
  try {
    await apiRequestDelete(ws(), r.id);
    if (apiTree.setRequests(new Map([[r.id, null]]))) treeChanged();
    dropDraftsOfDeletedRequests(new Set([r.id]));
  } catch (error) {
    showToast("error", errorText(error));
  }
}

export async function deleteFolder(f: ApiCollectionFolder): Promise<void> {
  if (!(await confirmDelete("folder", f.name, "and every folder and request in it are deleted."))) return;
  try {
    const before = requests.peek();
    await apiCollectionFolderDelete(ws(), f.id);
    await reloadTree();
    dropDraftsOfDeletedRequests(vanished(before));
  } catch (error) {
    showToast("error", errorText(error));
  }
}

export async function deleteCollection(c: ApiCollection): Promise<void> {
  if (!(await confirmDelete("collection", c.name, "and every folder and request in it are deleted."))) return;
  try {
    const before = requests.peek();
    collections.value = await apiCollectionDelete(ws(), c.id);
    await reloadTree();
    dropDraftsOfDeletedRequests(vanished(before));
  } catch (error) {
    showToast("error", errorText(error));
  }
}

/** Runs the steps of a drop; the tree is read again whatever happened. */
export async function applyDrop(steps: DropStep[]): Promise<void> {
  const workspaceId = ws();
  try {
    for (const s of steps) {
      if (s.op === "moveRequest") await apiRequestMove(workspaceId, s.requestId, s.collectionId, s.parentFolderId);
      else if (s.op === "moveFolder") await apiCollectionFolderMove(workspaceId, s.folderId, s.parentFolderId);
      else if (s.op === "reorderRequests") await apiRequestsReorder(workspaceId, s.collectionId, s.parentFolderId, s.ids);
      else await apiCollectionFoldersReorder(workspaceId, s.collectionId, s.parentFolderId, s.ids);
    }
    const moved = steps[0];
    if (moved && moved.op !== "reorderRequests" && moved.op !== "reorderFolders") {
      toggle(moved.parentFolderId ?? (moved.op === "moveRequest" ? moved.collectionId : ""), true);
    }
  } catch (error) {
    showToast("error", errorText(error));
  }
  await reloadTree();
  const d = draft.value;
  const stored = d?.id ? apiTree.request(d.id) : undefined;
  if (d && stored) {
    const place = { collectionId: stored.collectionId, parentFolderId: stored.parentFolderId };
    const clean = !dirty.value;
    draft.value = { ...d, ...place };
    if (clean) savedKey.value = draftKey(draft.value);
  }
}
