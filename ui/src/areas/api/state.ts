// The API area's state: the collections tree, the request open in the editor, the send in
// flight and its result, and history. Every change goes through a command.

import { batch, computed, effect, signal } from "@preact/signals";
import {
  type ApiCollection,
  type ApiCollectionFolder,
  type ApiEnvironment,
  type ApiHistoryItem,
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
  apiCollectionFoldersReorder,
  apiCollectionList,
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
  apiSendRequestV2Held,
} from "../../native/commands/api";
import { errorText } from "../../native/errors";
import { activeTab, renameTab } from "../../app/layout";
import { activeWorkspace, layout, updateLayout } from "../../app/store";
import { confirmDialog, promptDialog, showToast, tabGuards } from "../../ui/services";
import { DraftStore, onRecordsDeleted, pageStorage } from "../../ui/draft-store";
import { TabStates } from "../../ui/tab-states";
import { focusWhenShown } from "../../ui/focus";
import {
  type Draft,
  type DropStep,
  buildTree,
  draftFromSaved,
  draftKey,
  reviveDraft,
  inputFromDraft,
  newDraft,
  newId,
  readTimeout,
} from "./model";

export const collections = signal<ApiCollection[]>([]);
export const folders = signal<ApiCollectionFolder[]>([]);
// What the tree shows of each saved request; a request's whole record is read when it is opened.
export const requests = signal<ApiSavedRequestSummary[]>([]);
export const history = signal<ApiHistoryItem[]>([]);
export const loadError = signal<string | null>(null);
export const expanded = signal<ReadonlySet<string>>(new Set());
export const sidebarTab = signal<"collections" | "history" | "environments">("collections");
export const apiEnvironments = signal<ApiEnvironment[]>([]);
/** The environment open in the panel while the sidebar shows the environments. */
export const environmentShown = signal<string | null>(null);

export const tree = computed(() => buildTree(collections.value, folders.value, requests.value));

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
}

/** A tab's draft across a restart, with the part of the request it showed (Headers, Auth…). */
type StoredDraft = { draft: Draft; savedKey: string; section?: string };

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

function collectDrafts(workspaceId: string): Record<string, StoredDraft> | null {
  const l = layout.peek();
  // The layout of another workspace says nothing about this one's tabs.
  if (!l || l.workspaceId !== workspaceId) return null;
  const open = new Set(l.tabs.filter((t) => t.kind === "api").map((t) => t.id));
  const out: Record<string, StoredDraft> = {};
  const seen = new Set<string>();
  for (const [key, s] of tabs.entries()) {
    const [ws = "", tabId = ""] = key.split("\u0000");
    if (ws !== workspaceId) continue;
    seen.add(tabId);
    if (!open.has(tabId) || !s.draft) continue;
    const section = shownSections.peek()[tabId] ?? restoredRecords(workspaceId)[tabId]?.section;
    out[tabId] = { draft: { ...s.draft, workspace: undefined }, savedKey: s.savedKey, ...(section ? { section } : {}) };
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

/**
 * Forgets the drafts of every tab, shown or not, that edits a request no longer saved (not in
 * the list just loaded), on disk too.
 */
function dropDraftsOfDeletedRequests(): void {
  const saved = new Set(requests.peek().map((r) => r.id));
  dropDraftsOfRequests(ws(), (d) => !!d?.id && !saved.has(d.id));
}

/** Forgets, on disk too, the drafts of a workspace's tabs, shown or not, whose request `gone` says is deleted. */
function dropDraftsOfRequests(workspaceId: string, gone: (d: { id?: string | null } | null | undefined) => boolean): void {
  const current = workspaceId === ws();
  if (current && gone(draft.peek())) openDraft(null);
  for (const [key, s] of tabs.entries()) {
    if (key.startsWith(`${workspaceId}\u0000`) && gone(s.draft)) tabs.update(key, (t) => ({ ...t, draft: null, savedKey: "" }));
  }
  const records = restoredRecords(workspaceId);
  for (const [tabId, record] of Object.entries(records)) if (gone(record?.draft)) delete records[tabId];
  stored.rewrite(workspaceId, (all) => Object.fromEntries(Object.entries(all).filter(([, record]) => !gone(record?.draft))));
  parkedVersion.value = parkedVersion.peek() + 1;
  if (current) saveDrafts();
}

// A request deleted anywhere (through the bridge, by sync): its drafts go when the program says so.
onRecordsDeleted((records) => {
  const byWorkspace = new Map<string, Set<string>>();
  for (const r of records) {
    if (r.entityType !== "apiRequest") continue;
    const ids = byWorkspace.get(r.workspaceId) ?? new Set<string>();
    ids.add(r.entityId);
    byWorkspace.set(r.workspaceId, ids);
  }
  for (const [workspaceId, ids] of byWorkspace) dropDraftsOfRequests(workspaceId, (d) => !!d?.id && ids.has(d.id));
});

const tabs = new TabStates<TabApi>(
  (key) => ({ ...restoredDraft(key), editorError: null, inFlight: null, result: null, sendError: null, historyShown: null }),
  () => ({
    draft: draft.peek(),
    savedKey: savedKey.peek(),
    editorError: editorError.peek(),
    inFlight: inFlight.peek(),
    result: result.peek(),
    sendError: sendError.peek(),
    historyShown: historyShown.peek(),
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
    const [c, f, r, h] = await Promise.all([
      apiCollectionList(workspaceId),
      apiCollectionFoldersList(workspaceId),
      apiSavedRequestSummaries(workspaceId),
      apiHistoryList(workspaceId, 200),
    ]);
    if (workspaceId !== ws()) return;
    const selected = layout.value?.selectedApiRequestId;
    const found = selected && (!draft.value || draft.value.workspace !== workspaceId) ? r.find((x) => x.id === selected) : undefined;
    // The selected request's whole record, read alone.
    const opened = found ? await apiSavedRequestGet(workspaceId, found.id).catch(() => null) : null;
    if (workspaceId !== ws()) return;
    batch(() => {
      collections.value = c;
      folders.value = f;
      requests.value = r;
      history.value = h;
      loadError.value = null;
      if (expanded.value.size === 0) expanded.value = new Set(c.map((x) => x.id));
      if (!draft.value || draft.value.workspace !== workspaceId) openDraft(opened ? draftFromSaved(opened) : null, workspaceId);
    });
    dropDraftsOfDeletedRequests();
  } catch (error) {
    loadError.value = errorText(error);
  }
}

export async function reloadTree(): Promise<void> {
  const workspaceId = ws();
  try {
    const [c, f, r] = await Promise.all([
      apiCollectionList(workspaceId),
      apiCollectionFoldersList(workspaceId),
      apiSavedRequestSummaries(workspaceId),
    ]);
    if (workspaceId !== ws()) return;
    batch(() => {
      collections.value = c;
      folders.value = f;
      requests.value = r;
    });
    dropDraftsOfDeletedRequests();
  } catch (error) {
    showToast("error", errorText(error));
  }
}

export async function reloadHistory(): Promise<void> {
  try {
    history.value = await apiHistoryList(ws(), 200);
  } catch (error) {
    showToast("error", errorText(error));
  }
}


/** Names an API tab (the one on screen by default) after the request it holds. */
function nameShownTab(name: string | undefined, tabId = layout.peek()?.activeTabId): void {
  const tab = layout.peek()?.tabs.find((t) => t.id === tabId);
  if (tab?.kind === "api" && name?.trim()) updateLayout((x) => renameTab(x, tab.id, name));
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
    return;
  }
  if (workspaceId !== ws()) return;
  openDraft(draftFromSaved(whole));
  updateLayout((l) => ({ ...l, selectedApiRequestId: request.id }));
  nameShownTab(request.name);
}

export async function newRequest(collectionId: string | null, parentFolderId: string | null = null): Promise<void> {
  if (!(await confirmLeave())) return;
  const target = collectionId ?? collections.value[0]?.id ?? null;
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

export async function saveDraft(): Promise<boolean> {
  const d = draft.value;
  if (!d) return false;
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
  const input = inputFromDraft({ ...d, collectionId }, ws(), false);
  const savedIn = layout.peek()?.activeTabId;
  const savedKeyOfTab = tabs.shown;
  try {
    const saved = d.id ? await apiRequestUpdate(ws(), d.id, input) : await apiRequestSave(input);
    const ids = { id: saved.id, collectionId: saved.collectionId, parentFolderId: saved.parentFolderId };
    // The tab that was saved, on screen or not by now: what was typed in it while the save was
    // on its way stays, and stays unsaved.
    const settle = (s: TabApi): TabApi => {
      const typed = s.draft && s.draft !== d && (s.draft.id ?? null) === (d.id ?? null) ? s.draft : d;
      return { ...s, draft: { ...typed, ...ids }, savedKey: draftKey({ ...d, ...ids }), editorError: null };
    };
    if (savedKeyOfTab !== null) {
      tabs.update(savedKeyOfTab, settle);
      if (savedKeyOfTab !== tabs.shown) parkedVersion.value = parkedVersion.peek() + 1;
    } else {
      batch(() => {
        draft.value = { ...d, ...ids };
        savedKey.value = draftKey({ ...d, ...ids });
        editorError.value = null;
      });
    }
    updateLayout((l) => ({ ...l, selectedApiRequestId: saved.id }));
    nameShownTab(saved.name, savedIn);
    await reloadTree();
    return true;
  } catch (error) {
    editorError.value = errorText(error);
    return false;
  }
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
function ask(title: string, label: string, initial: string, confirmLabel: string, run: (name: string) => Promise<unknown>) {
  return promptDialog({
    title,
    label,
    initial,
    confirmLabel,
    submit: async (value) => {
      try {
        await run(value);
        await reloadTree();
        return null;
      } catch (error) {
        return errorText(error);
      }
    },
  });
}

export const newCollection = () =>
  ask("New collection", "Name", "", "Create", async (name) => toggle((await apiCollectionCreate(ws(), name)).id, true));

export const renameCollection = (c: ApiCollection) =>
  ask("Rename collection", "Name", c.name, "Rename", (name) => apiCollectionRename(ws(), c.id, name));

export const newFolder = (collectionId: string, parentFolderId: string | null) =>
  ask("New folder", "Name", "", "Create", async (name) => {
    const made = await apiCollectionFolderCreate(ws(), collectionId, parentFolderId, name);
    toggle(parentFolderId ?? collectionId, true);
    toggle(made.id, true);
  });

export const renameFolder = (f: ApiCollectionFolder) =>
  ask("Rename folder", "Name", f.name, "Rename", (name) => apiCollectionFolderRename(ws(), f.id, name));

export const renameRequest = (r: ApiSavedRequestSummary) =>
  ask("Rename request", "Name", r.name, "Rename", async (name) => {
    const whole = await apiSavedRequestGet(ws(), r.id);
    const updated = await apiRequestUpdate(ws(), r.id, inputFromDraft({ ...draftFromSaved(whole), name }, ws(), false));
    if (draft.value?.id === r.id) {
      const next = { ...draft.value, name: updated.name };
      draft.value = next;
      if (!dirty.value) savedKey.value = draftKey(next);
    }
  });

export async function duplicateRequest(r: ApiSavedRequestSummary): Promise<void> {
  try {
    await apiRequestDuplicate(ws(), r.id);
    await reloadTree();
  } catch (error) {
    showToast("error", errorText(error));
  }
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
    requests.value = await apiRequestDelete(ws(), r.id);
    dropDraftsOfDeletedRequests();
  } catch (error) {
    showToast("error", errorText(error));
  }
}

export async function deleteFolder(f: ApiCollectionFolder): Promise<void> {
  if (!(await confirmDelete("folder", f.name, "and every folder and request in it are deleted."))) return;
  try {
    await apiCollectionFolderDelete(ws(), f.id);
    await reloadTree();
  } catch (error) {
    showToast("error", errorText(error));
  }
}

export async function deleteCollection(c: ApiCollection): Promise<void> {
  if (!(await confirmDelete("collection", c.name, "and every folder and request in it are deleted."))) return;
  try {
    collections.value = await apiCollectionDelete(ws(), c.id);
    await reloadTree();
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
  const stored = d?.id ? requests.value.find((r) => r.id === d.id) : undefined;
  if (d && stored) {
    const place = { collectionId: stored.collectionId, parentFolderId: stored.parentFolderId };
    const clean = !dirty.value;
    draft.value = { ...d, ...place };
    if (clean) savedKey.value = draftKey(draft.value);
  }
}
