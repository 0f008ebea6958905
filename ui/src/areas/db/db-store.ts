// State of the database area: the workspace's connections, the schema of each connection
// (loaded when its tree opens) and what each database tab shows.

import { type Signal, batch, effect, signal } from "@preact/signals";
import { activeTab, renameTab, tabToOpenIn } from "../../app/layout";
import { activeWorkspace, layout, updateLayout } from "../../app/store";
import {
  dbConnectionsList,
  dbConnectionsOf,
  dbSavedSqlSave,
  dbSchemaGet,
  type DatabaseConnection,
  type DatabaseSchema,
  type ScriptResult,
} from "../../native/commands/db";
import { errorText } from "../../native/errors";
import { DraftStore, onRecordsDeleted, pageStorage } from "../../ui/draft-store";
import { formDrafts } from "../../ui/form-drafts";
import { promptDialog, showToast, tabGuards, tabUnsavedWork } from "../../ui/services";
import { followRecords, loadTickets, retitleTabs } from "../connections/follow";
import { followById, latestChangeFirst, sortedWithChanged } from "../../ui/follow-by-id";
import type { ConnectionKind } from "../connections/kind";
import { type DbView, type RowEdit, rowEditTyped } from "./db-model";
import {
  collectDbDrafts,
  connectionsInDrafts,
  connectionsInState,
  dropDbConnection,
  keepDbConnections,
  restoreDbDrafts,
  sqlIsUnsaved,
  type DbEditorState,
  type DbTabDraft,
} from "./db-drafts";

export const connections = signal<DatabaseConnection[]>([]);
export const connectionsError = signal<string | null>(null);
export const connectionsListedFor = signal("");
export const tabViews = signal<Record<string, DbView>>({});

/** Loaded schemas by connection id: the schema, or the error text of the last load. */
export const schemas = signal<Record<string, DatabaseSchema | { error: string } | "loading">>({});

/** The editor text of each SQL tab, kept while the tab is open. */
export const sqlTexts = new Map<string, string>();
/** The text each SQL editor started from or was last saved as; another text is unsaved work. */
export const sqlBases = new Map<string, string>();
/** Each editor's statement time-out, once one was picked. */
export const sqlTimeouts = new Map<string, number>();
/** The editors (tab and connection) whose text differs from its base. */
export const sqlUnsaved = signal<ReadonlySet<string>>(new Set());

/** The row dialog open in each table tab, with what is typed in it; `rowsShown` is raised on each change. */
const rowEdits = new Map<string, RowEdit>();
export const rowsShown = signal(0);

/** The row dialog open in the tab, if any. */
export function rowEditOf(tabId: string): RowEdit | undefined {
  void rowsShown.value;
  return rowEdits.get(tabId);
}

/** Records the row dialog of a tab as typed, or its close (null). */
export function noteRowEdit(tabId: string, edit: RowEdit | null): void {
  if (edit) rowEdits.set(tabId, edit);
  else if (!rowEdits.delete(tabId)) return;
  rowsShown.value = rowsShown.peek() + 1;
  saveDrafts();
}

/** What an SQL editor runs or last ran, and which statement's outcome it shows. */
export interface SqlRunState {
  running: { runId: string; stopping: boolean; since: number; waiting?: boolean } | null;
  outcome: { result: ScriptResult | null; error: string | null; stoppedByUser: boolean } | null;
  shown: number;
}

/** Each editor's run state, kept while its tab is open, so a result outlives tab and area switches. */
const sqlRuns = new Map<string, Signal<SqlRunState>>();

export function sqlRunState(key: string): Signal<SqlRunState> {
  let kept = sqlRuns.get(key);
  if (!kept) {
    kept = signal<SqlRunState>({ running: null, outcome: null, shown: 0 });
    sqlRuns.set(key, kept);
  }
  return kept;
}

/** Records an editor's text and whether it is unsaved. */
export function noteSqlText(key: string, text: string, saved = false): void {
  sqlTexts.set(key, text);
  if (saved) sqlBases.set(key, text);
  markUnsaved(key);
  saveDrafts();
}

function markUnsaved(key: string): void {
  const unsaved = sqlIsUnsaved(sqlTexts.get(key) ?? "", sqlBases.get(key) ?? "");
  if (unsaved === sqlUnsaved.peek().has(key)) return;
  const next = new Set(sqlUnsaved.peek());
  if (unsaved) next.add(key);
  else next.delete(key);
  sqlUnsaved.value = next;
}

// ---- what the tabs showed, kept across a restart ----

const drafts = new DraftStore<DbTabDraft>(pageStorage(), "database");
let restoredFor = "";

function editorState(): DbEditorState {
  return { views: tabViews.peek(), texts: sqlTexts, bases: sqlBases, timeouts: sqlTimeouts, rows: rowEdits };
}

function collectDrafts(ws: string): Record<string, DbTabDraft> | null {
  const l = layout.peek();
  // The layout of another workspace, or editors holding another workspace's drafts, say
  // nothing about this one's tabs.
  if (!l || l.workspaceId !== ws || restoredFor !== ws) return null;
  return collectDbDrafts(new Set(l.tabs.filter((t) => t.kind === "database").map((t) => t.id)), editorState());
}

function saveDrafts(): void {
  const ws = workspaceId();
  // What the tabs held before the restart joins the editors first, so that a change made
  // before the area was shown keeps it.
  restoreDrafts();
  drafts.schedule(ws, () => collectDrafts(ws));
}

/** Records the statement time-out picked in an editor. */
export function noteSqlTimeout(key: string, ms: number): void {
  sqlTimeouts.set(key, ms);
  saveDrafts();
}

/**
 * The workspace each connection was last listed in (or whose drafts named it): only that
 * workspace's list says it is gone. The tabs' editors hold every workspace's connections, and
 * another workspace's list, read while a switch is under way, names none of them.
 */
const ownerOf = new Map<string, string>();

/**
 * Each workspace's tabs as its editors left them while another workspace is on screen: tab ids
 * are each workspace's own, so one workspace's views, texts and rows never show in the other's
 * tab of the same id.
 */
const parked = new Map<string, { views: Record<string, DbView>; texts: Map<string, string>; bases: Map<string, string>; timeouts: Map<string, number>; rows: Map<string, RowEdit> }>();

function parkEditorsFor(left: string, shown: string): void {
  if (left) parked.set(left, { views: tabViews.peek(), texts: new Map(sqlTexts), bases: new Map(sqlBases), timeouts: new Map(sqlTimeouts), rows: new Map(rowEdits) });
  const back = parked.get(shown);
  parked.delete(shown);
  const refill = <V>(map: Map<string, V>, from: Map<string, V> | undefined) => {
    map.clear();
    for (const [key, value] of from ?? []) map.set(key, value);
  };
  refill(sqlTexts, back?.texts);
  refill(sqlBases, back?.bases);
  refill(sqlTimeouts, back?.timeouts);
  refill(rowEdits, back?.rows);
  tabViews.value = back?.views ?? {};
  sqlUnsaved.value = new Set([...sqlTexts.keys()].filter((key) => sqlIsUnsaved(sqlTexts.get(key) ?? "", sqlBases.get(key) ?? "")));
}

/** Brings back, once per workspace, what its database tabs showed before the restart. */
export function restoreDrafts(): void {
  const ws = workspaceId();
  if (!ws || restoredFor === ws) return;
  if (restoredFor) parkEditorsFor(restoredFor, ws);
  restoredFor = ws;
  const stored = drafts.read(ws);
  for (const id of connectionsInDrafts(stored)) if (!ownerOf.has(id)) ownerOf.set(id, ws);
  const { views, sqlKeys } = restoreDbDrafts(stored, editorState());
  for (const key of sqlKeys) markUnsaved(key);
  tabViews.value = views;
  rowsShown.value = rowsShown.peek() + 1;
}

// The module loads with the first database tab, whichever area is on screen: what the tabs
// held before the reload or restart comes back then, so the strip marks unsaved SQL at once.
effect(() => {
  if (activeWorkspace.value) restoreDrafts();
});

tabGuards.push({
  kept: true,
  unsaved: (tabId) => {
    const n = [...sqlUnsaved.value].filter((k) => k.startsWith(`${tabId}:`)).length;
    const sql = n === 0 ? null : n === 1 ? "The SQL typed in this tab is not saved." : `The SQL typed in ${n} editors of this tab is not saved.`;
    const row = rowEditOf(tabId);
    const typedRow = row && rowEditTyped(row) ? `The row typed for ${row.table} is not saved.` : null;
    return [sql, typedRow].filter(Boolean).join(" ") || null;
  },
  closed: (tabId) => {
    for (const map of [sqlTexts, sqlBases, sqlTimeouts, sqlRuns]) for (const k of [...map.keys()]) if (k.startsWith(`${tabId}:`)) map.delete(k);
    if (rowEdits.delete(tabId)) rowsShown.value = rowsShown.peek() + 1;
    sqlUnsaved.value = new Set([...sqlUnsaved.peek()].filter((k) => !k.startsWith(`${tabId}:`)));
    const { [tabId]: _closed, ...rest } = tabViews.peek();
    tabViews.value = rest;
    saveDrafts();
  },
});

// A connection deleted anywhere (through the bridge, by sync, by another process): what the
// editors hold of it goes, but for the SQL and the rows typed and not saved, which stay in
// their tabs with a word of what happened; its stored drafts go by the same rule.
onRecordsDeleted((records) => {
  const gone = records.filter((r) => r.entityType === "connection" && r.workspaceId === restoredFor).map((r) => r.entityId);
  if (gone.length > 0) forgetConnections(gone);
});

// The list follows the connections' changes, whoever made them: the ones named are read by id.
followRecords(["connection"], (changes) =>
  followById(changes, {
    workspaceId,
    listed: () => ({ workspaceId: connectionsListedFor.peek(), size: connections.peek().length }),
    readOf: dbConnectionsOf,
    readAll: loadConnections,
    apply: showChangedConnections,
  }),
);

/** Forgets what the tabs held for a connection deleted here: its SQL and its views. */
export function dropConnectionDrafts(connectionId: string): void {
  tabViews.value = dropDbConnection(connectionId, editorState());
  rowsShown.value = rowsShown.peek() + 1;
  sqlUnsaved.value = new Set([...sqlUnsaved.peek()].filter((k) => sqlTexts.has(k)));
  saveDrafts();
}

/** The names of the connections last listed, by id: what the page calls one that is gone. */
const knownNames = new Map<string, string>();


/** The name the connection had when last listed, if it was. */
export function lastKnownName(connectionId: string): string | undefined {
  return knownNames.get(connectionId);
}

/**
 * Connections gone elsewhere: their editors' saved SQL, time-outs and other views go; the SQL
 * and the rows typed and not saved stay in their tabs, and a toast says so once for each such
 * connection.
 */
function forgetConnections(ids: readonly string[]): void {
  const typedBefore = new Set([...sqlUnsaved.peek()]);
  let views = tabViews.peek();
  for (const id of ids) views = dropDbConnection(id, { ...editorState(), views }, true);
  tabViews.value = views;
  rowsShown.value = rowsShown.peek() + 1;
  sqlUnsaved.value = new Set([...sqlUnsaved.peek()].filter((k) => sqlTexts.has(k)));
  for (const id of ids) {
    if (announcedGone.has(id)) continue;
    const sql = [...typedBefore].some((k) => k.endsWith(`:${id}`) && sqlTexts.has(k));
    const row = [...rowEdits.values()].some((r) => r.connectionId === id);
    if (!sql && !row) continue;
    announcedGone.add(id);
    const what = sql && row ? "The SQL and the row typed for it are kept in their tabs." : sql ? "The SQL typed for it is kept in its tab." : "The row typed for it is kept in its tab.";
    showToast("info", `${goneSentence(id)} ${what}`);
  }
  saveDrafts();
}

/** The connections whose kept SQL was announced, so that a second look says nothing more. */
const announcedGone = new Set<string>();

/** What the page says of a connection that is gone. */
export function goneSentence(connectionId: string, of = "SQL"): string {
  const name = knownNames.get(connectionId);
  return name ? `The connection “${name}” was deleted.` : `The connection of this ${of} was deleted.`;
}

/** Asks for a name and stores the editor's SQL as saved SQL; `saved` is told the text stored. */
export function saveSqlAs(connectionId: string | null, sql: () => string, saved: (sql: string) => void): Promise<void> {
  return promptDialog({
    title: "Save SQL",
    label: "Name",
    confirmLabel: "Save",
    submit: async (name) => {
      try {
        const text = sql();
        await dbSavedSqlSave({ workspaceId: workspaceId(), connectionId, name, sql: text });
        saved(text);
        showToast("success", `Saved “${name.trim()}”`);
        return null;
      } catch (e) {
        return errorText(e);
      }
    },
  });
}

/** Drops the row kept in a tab for a connection that is gone; the tab shows the area's home. */
export function discardKeptRow(tabId: string): void {
  noteRowEdit(tabId, null);
  if (tabViews.peek()[tabId]?.kind === "table") tabViews.value = { ...tabViews.peek(), [tabId]: { kind: "home" } };
  if (tabId === currentTabId()) updateLayout((l) => renameTab(l, tabId, "Database"));
  saveDrafts();
}

/** Drops the SQL kept in a tab for a connection that is gone; the tab shows the area's home. */
export function discardKeptSql(tabId: string, connectionId: string): void {
  const key = `${tabId}:${connectionId}`;
  for (const map of [sqlTexts, sqlBases, sqlTimeouts, sqlRuns]) map.delete(key);
  markUnsaved(key);
  const view = tabViews.peek()[tabId];
  if (view && "connectionId" in view && view.connectionId === connectionId) tabViews.value = { ...tabViews.peek(), [tabId]: { kind: "home" } };
  if (tabId === currentTabId()) updateLayout((l) => renameTab(l, tabId, "Database"));
  saveDrafts();
}

export function workspaceId(): string {
  return activeWorkspace.value?.id ?? "";
}

/** Forgets, on disk too, what the tabs held for connections not in the list just loaded (typed SQL stays). */
function dropDraftsOfMissingConnections(ws: string, list: readonly DatabaseConnection[]): void {
  const existing = new Set(list.map((c) => c.id));
  for (const id of announcedGone) if (existing.has(id)) announcedGone.delete(id);
  forgetConnections([...connectionsInState(editorState())].filter((id) => !existing.has(id) && ownerOf.get(id) === ws));
  drafts.rewrite(ws, (stored) => keepDbConnections(stored, existing));
  formDrafts.dropWithout(ws, "database-export", existing);
  saveDrafts();
}

const connectionsLoad = loadTickets();

export async function loadConnections(): Promise<void> {
  const ws = workspaceId();
  if (!ws) return;
  restoreDrafts();
  try {
    const latest = connectionsLoad();
    const list = await dbConnectionsList(ws);
    if (ws !== workspaceId() || !latest()) return;
    showConnections(ws, list, list);
    if (Array.isArray(list)) dropDraftsOfMissingConnections(ws, list);
  } catch (e) {
    connectionsError.value = errorText(e);
  }
}

/** Shows the workspace's connections `list`; `read` are those of them read now. */
function showConnections(ws: string, list: DatabaseConnection[], read: Iterable<DatabaseConnection>): void {
  batch(() => {
    connections.value = list;
    connectionsError.value = null;
    connectionsListedFor.value = ws;
  });
  if (Array.isArray(list)) {
    for (const c of read) {
      knownNames.set(c.id, c.name);
      ownerOf.set(c.id, ws);
    }
  }
  retitleTabs("database", tabViews.peek(), (view) => ("connectionId" in view && view.connectionId && !connectionById(view.connectionId) ? null : titleOf(view)));
}

/** The connections a batch of changes named, as they are now (null: gone, or not a database connection), put in their places. */
function showChangedConnections(changed: ReadonlyMap<string, DatabaseConnection | null>): void {
  const ws = connectionsListedFor.peek();
  const before = connections.peek();
  const listed = new Set(before.map((c) => c.id));
  const live = [...changed.values()].filter((c): c is DatabaseConnection => !!c);
  const left = [...changed].some(([id, c]) => !c && (listed.has(id) || ownerOf.get(id) === ws));
  if (!left && live.length === 0) return;
  const list = sortedWithChanged(before, changed, latestChangeFirst);
  showConnections(ws, list, live);
  if (left || live.some((c) => announcedGone.has(c.id))) dropDraftsOfMissingConnections(ws, list);
}

export function connectionById(id: string): DatabaseConnection | undefined {
  return connections.value.find((c) => c.id === id);
}

export async function loadSchema(connectionId: string, force = false): Promise<void> {
  const current = schemas.value[connectionId];
  const loaded = current && current !== "loading" && !("error" in current);
  if (!force && loaded) return;
  // A loaded tree stays on screen (and its focus where it is) until the new schema is there.
  if (!loaded) schemas.value = { ...schemas.value, [connectionId]: "loading" };
  try {
    const schema = await dbSchemaGet(workspaceId(), connectionId);
    schemas.value = { ...schemas.value, [connectionId]: schema };
  } catch (e) {
    schemas.value = { ...schemas.value, [connectionId]: { error: errorText(e) } };
  }
}

/** The schema tree's nodes the person opened or closed, by node key, kept across area switches. */
export const treeOpen = signal<ReadonlyMap<string, boolean>>(new Map());

export function setTreeOpen(key: string, open: boolean): void {
  const next = new Map(treeOpen.peek());
  next.set(key, open);
  treeOpen.value = next;
}

export function loadedSchema(connectionId: string): DatabaseSchema | null {
  const s = schemas.value[connectionId];
  return s && s !== "loading" && !("error" in s) ? s : null;
}

export function currentTabId(): string | null {
  const l = layout.value;
  const tab = l ? activeTab(l) : undefined;
  return tab?.kind === "database" ? tab.id : null;
}

export function currentView(): DbView {
  const id = currentTabId();
  if (!id) return { kind: "home" };
  const shown = tabViews.value[id];
  if (shown) return shown;
  const typed = typedView(id);
  // The tab keeps showing it once what was typed is saved or discarded.
  if (typed) queueMicrotask(() => tabViews.peek()[id] || (tabViews.value = { ...tabViews.peek(), [id]: typed }));
  return typed ?? { kind: "home" };
}

/** A tab that comes back with a credential typed in it, before its view was written, shows that form again. */
function typedView(tabId: string): DbView | undefined {
  return formDrafts.typedIn(tabId, "credential") ? { kind: "credentials" } : undefined;
}

function titleOf(view: DbView): string {
  const name = (id: string) => connectionById(id)?.name ?? "Database";
  switch (view.kind) {
    case "connection":
      return view.connectionId ? `Edit ${name(view.connectionId)}` : "New connection";
    case "sql":
      return `SQL · ${name(view.connectionId)}`;
    case "table":
      return view.table;
    case "history":
      return "Query history";
    case "credentials":
      return "Credentials";
    default:
      return "Database";
  }
}

/** Whether a tab holds edits that are not saved. */
export const tabHasUnsaved = (tabId: string): boolean => tabUnsavedWork(tabId, tabId === layout.peek()?.activeTabId).length > 0;

/**
 * Shows the view in the active database tab and names the tab after it. A tab with unsaved
 * edits (a typed form, typed SQL) is not replaced: the view gets a new tab, unless it is what
 * the tab shows already or `here` says the tab's own work is done (a saved or deleted
 * connection).
 */
export function show(view: DbView, here = false): void {
  if (!here && currentTabId() && JSON.stringify(currentView()) !== JSON.stringify(view)) {
    updateLayout((l) => tabToOpenIn(l, "database", tabHasUnsaved, titleOf(view)));
  }
  const id = currentTabId();
  if (!id) return;
  tabViews.value = { ...tabViews.value, [id]: view };
  updateLayout((l) => renameTab(l, id, titleOf(view)));
  saveDrafts();
}

/** The database connections, to the parts the area shares with the SSH area. */
export const dbKind: ConnectionKind<DatabaseConnection> = { prefix: "db", title: "Databases", connections, connectionsError, listedFor: connectionsListedFor, loadConnections, show };
