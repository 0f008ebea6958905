// The database history page's lists follow other writers' changes record by record.

import { dbHistoryOf, dbSavedSqlOf, type QueryHistoryEntry, type SavedSql } from "../../native/commands/db";
import { latestChangeFirst } from "../../ui/follow-by-id";
import type { ShownList } from "../connections/follow-shown";

/** The saved SQL, the latest change first. */
export const savedSqlList: ShownList<SavedSql> = { entityTypes: ["savedSql"], readOf: dbSavedSqlOf, before: latestChangeFirst };

/** How many statements the history lists: the newest (dbHistoryList's default). */
export const HISTORY_SHOWN = 200;

/**
 * The query history, newest first: entries are only added and removed. One removed from a full
 * list lets an older one in, which only the whole list's reading brings.
 */
export const historyList: ShownList<QueryHistoryEntry> = {
  entityTypes: ["queryHistory"],
  readOf: dbHistoryOf,
  before: (a, b) => (a.executedAt > b.executedAt ? -1 : a.executedAt < b.executedAt ? 1 : 0),
  kept: (list) => list.slice(0, HISTORY_SHOWN),
  whole: (changes, shown) => {
    if (shown.length < HISTORY_SHOWN) return false;
    const listed = new Set(shown.map((h) => h.id));
    return changes.some((c) => c.change === "deleted" && listed.has(c.entityId));
  },
};
