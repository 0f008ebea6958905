// What a database tab keeps across a restart: its view, for each of its SQL editors the text
// typed (with the text it was last saved as) and the statement time-out picked, and the row
// typed in its table's row dialog.

import { type DbView, type RowEdit, STATEMENT_TIMEOUTS, isRowEdit, rowEditTyped } from "./db-model";

/** One database tab across a restart; editors by connection id. */
export interface DbTabDraft {
  view?: DbView;
  sql?: Record<string, { text: string; base: string }>;
  timeouts?: Record<string, number>;
  row?: RowEdit;
}

/** The editors' state in the window, by editor key (`<tab id>:<connection id>`). */
export interface DbEditorState {
  views: Record<string, DbView>;
  texts: Map<string, string>;
  bases: Map<string, string>;
  timeouts: Map<string, number>;
  /** The row dialog open in a tab, by tab id. */
  rows?: Map<string, RowEdit>;
}

function splitKey(key: string): [tabId: string, connectionId: string] {
  const at = key.indexOf(":");
  return [key.slice(0, at), key.slice(at + 1)];
}

/** The records to write for the tabs still open. */
export function collectDbDrafts(open: ReadonlySet<string>, state: DbEditorState): Record<string, DbTabDraft> {
  const out: Record<string, DbTabDraft> = {};
  for (const [tabId, view] of Object.entries(state.views)) {
    if (open.has(tabId)) out[tabId] = { view };
  }
  for (const [key, text] of state.texts) {
    const [tabId, connectionId] = splitKey(key);
    const base = state.bases.get(key) ?? "";
    if (!open.has(tabId)) continue;
    ((out[tabId] ??= {}).sql ??= {})[connectionId] = { text, base };
  }
  for (const [key, ms] of state.timeouts) {
    const [tabId, connectionId] = splitKey(key);
    if (open.has(tabId)) ((out[tabId] ??= {}).timeouts ??= {})[connectionId] = ms;
  }
  for (const [tabId, row] of state.rows ?? []) {
    if (open.has(tabId) && rowEditTyped(row)) (out[tabId] ??= {}).row = row;
  }
  return out;
}

/**
 * Puts stored records back into the state, leaving what the window already holds. A time-out
 * the editor does not offer is dropped. Returns the views and the keys of the editors whose
 * SQL came back.
 */
export function restoreDbDrafts(stored: Record<string, DbTabDraft>, state: DbEditorState): { views: Record<string, DbView>; sqlKeys: string[] } {
  const views = { ...state.views };
  const sqlKeys: string[] = [];
  const offered: readonly number[] = STATEMENT_TIMEOUTS;
  for (const [tabId, tab] of Object.entries(stored)) {
    if (!tab || typeof tab !== "object") continue;
    if (tab.view && !views[tabId]) views[tabId] = tab.view;
    for (const [connectionId, sql] of Object.entries(tab.sql ?? {})) {
      const key = `${tabId}:${connectionId}`;
      if (state.texts.has(key) || typeof sql?.text !== "string") continue;
      state.texts.set(key, sql.text);
      state.bases.set(key, typeof sql.base === "string" ? sql.base : "");
      sqlKeys.push(key);
    }
    for (const [connectionId, ms] of Object.entries(tab.timeouts ?? {})) {
      const key = `${tabId}:${connectionId}`;
      if (!state.timeouts.has(key) && typeof ms === "number" && offered.includes(ms)) state.timeouts.set(key, ms);
    }
    if (state.rows && !state.rows.has(tabId) && isRowEdit(tab.row)) state.rows.set(tabId, tab.row);
  }
  return { views, sqlKeys };
}

/** Whether an editor's text is work not saved: typed, and not the text it was last saved as. */
export const sqlIsUnsaved = (text: string, base: string): boolean => text !== base && text.trim() !== "";

/**
 * Forgets a deleted connection's editors (text, base and time-out) and row dialogs in every
 * tab; a tab that showed the connection goes back to the area's home. With `keepTyped`, an
 * editor's unsaved SQL stays (with its base), and so does a row typed and not saved, each with
 * the tab showing it, for the person to save or discard: what was typed never goes without a
 * word; so does the connection's editor, which keeps its own typed form. Returns the views.
 */
export function dropDbConnection(connectionId: string, state: DbEditorState, keepTyped = false): Record<string, DbView> {
  const kept = new Set<string>();
  for (const [key, text] of state.texts) {
    if (keepTyped && splitKey(key)[1] === connectionId && sqlIsUnsaved(text, state.bases.get(key) ?? "")) kept.add(key);
  }
  for (const map of [state.texts, state.bases, state.timeouts]) {
    for (const key of [...map.keys()]) if (splitKey(key)[1] === connectionId && !kept.has(key)) map.delete(key);
  }
  const keptRows = new Set<string>();
  for (const [tabId, row] of state.rows ?? []) {
    if (row.connectionId !== connectionId) continue;
    if (keepTyped && rowEditTyped(row)) keptRows.add(tabId);
    else state.rows?.delete(tabId);
  }
  const views: Record<string, DbView> = {};
  for (const [tabId, view] of Object.entries(state.views)) {
    const shown = "connectionId" in view && view.connectionId === connectionId;
    const stays =
      keepTyped && (view.kind === "connection" || (view.kind === "sql" && kept.has(`${tabId}:${connectionId}`)) || (view.kind === "table" && keptRows.has(tabId)));
    views[tabId] = shown && !stays ? { kind: "home" } : view;
  }
  return views;
}

/** The connections that the editors' state refers to: their SQL, time-outs, rows and views. */
/** The connections the stored records of a workspace's tabs name. */
export function connectionsInDrafts(stored: Record<string, DbTabDraft>): Set<string> {
  const ids = new Set<string>();
  for (const tab of Object.values(stored)) {
    if (!tab || typeof tab !== "object") continue;
    if (tab.view && "connectionId" in tab.view && tab.view.connectionId) ids.add(tab.view.connectionId);
    for (const id of [...Object.keys(tab.sql ?? {}), ...Object.keys(tab.timeouts ?? {})]) ids.add(id);
    if (isRowEdit(tab.row)) ids.add(tab.row.connectionId);
  }
  return ids;
}

export function connectionsInState(state: DbEditorState): Set<string> {
  const ids = new Set<string>();
  for (const map of [state.texts, state.bases, state.timeouts]) for (const key of map.keys()) ids.add(splitKey(key)[1]);
  for (const row of state.rows?.values() ?? []) ids.add(row.connectionId);
  for (const view of Object.values(state.views)) if ("connectionId" in view && view.connectionId) ids.add(view.connectionId);
  return ids;
}

/**
 * Stored records without what they hold of connections not in `existing`: their time-outs and
 * the SQL that was saved; unsaved SQL and a typed row stay, and so does a tab's view of them or
 * of the connection's editor, as with dropDbConnection's `keepTyped`; any other view of one
 * goes back to the area's home.
 */
export function keepDbConnections(stored: Record<string, DbTabDraft>, existing: ReadonlySet<string>): Record<string, DbTabDraft> {
  return keepDbConnectionsWhere(stored, (id) => existing.has(id));
}

/** Stored records without what they hold of the connections in `gone`, as keepDbConnections. */
export function withoutDbConnections(stored: Record<string, DbTabDraft>, gone: ReadonlySet<string>): Record<string, DbTabDraft> {
  return keepDbConnectionsWhere(stored, (id) => !gone.has(id));
}

function keepDbConnectionsWhere(stored: Record<string, DbTabDraft>, kept: (id: string) => boolean): Record<string, DbTabDraft> {
  const out: Record<string, DbTabDraft> = {};
  for (const [tabId, tab] of Object.entries(stored)) {
    if (!tab || typeof tab !== "object") continue;
    const next: DbTabDraft = {};
    const typed = (id: string) => {
      const sql = tab.sql?.[id];
      return typeof sql?.text === "string" && sqlIsUnsaved(sql.text, typeof sql.base === "string" ? sql.base : "");
    };
    const row = isRowEdit(tab.row) && (kept(tab.row.connectionId) || rowEditTyped(tab.row)) ? tab.row : undefined;
    if (tab.view) {
      const shown = "connectionId" in tab.view ? tab.view.connectionId : null;
      const stays =
        tab.view.kind === "connection" || (tab.view.kind === "sql" && !!shown && typed(shown)) || (tab.view.kind === "table" && row?.connectionId === shown);
      next.view = shown && !kept(shown) && !stays ? { kind: "home" } : tab.view;
    }
    const sql = Object.entries(tab.sql ?? {}).filter(([id]) => kept(id) || typed(id));
    if (sql.length > 0) next.sql = Object.fromEntries(sql);
    const timeouts = Object.entries(tab.timeouts ?? {}).filter(([id]) => kept(id));
    if (timeouts.length > 0) next.timeouts = Object.fromEntries(timeouts);
    if (row) next.row = row;
    out[tabId] = next;
  }
  return out;
}
