// The API history list follows other writers' sends record by record.

import { apiHistoryOf, type ApiHistoryItem } from "../../native/commands/api";
import type { ShownList } from "../connections/follow-shown";

/** How many entries the history lists: the newest. */
export const API_HISTORY_SHOWN = 200;

/**
 * The API history, newest first: entries are only added and removed. One removed from a full
 * list lets an older one in, which only the whole list's reading brings.
 */
export const apiHistoryShown: ShownList<ApiHistoryItem> = {
  entityTypes: ["apiHistory"],
  readOf: apiHistoryOf,
  before: (a, b) => (a.createdAt > b.createdAt ? -1 : a.createdAt < b.createdAt ? 1 : 0),
  kept: (list) => list.slice(0, API_HISTORY_SHOWN),
  whole: (changes, shown) => {
    if (shown.length < API_HISTORY_SHOWN) return false;
    const listed = new Set(shown.map((h) => h.id));
    return changes.some((c) => c.change === "deleted" && listed.has(c.entityId));
  },
};
