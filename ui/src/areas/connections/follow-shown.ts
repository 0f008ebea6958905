// A list a page shows that follows other writers' changes record by record: the records a
// batch names are read by id and put in their places; a bulk write reads the list whole.

import type { RecordChange } from "../../native/record-changes";
import { followById, sortedWithChanged } from "../../ui/follow-by-id";
import { followRecords } from "./follow";

/** The records a page shows, and of which workspace; null while none were read. */
export interface Shown<T> {
  get: () => { workspaceId: string; list: readonly T[] } | null;
  set: (workspaceId: string, list: T[]) => void;
}

/** How a list follows: its records' types, their reading by id and its order. */
export interface ShownList<T extends { id: string }> {
  entityTypes: readonly string[];
  readOf: (workspaceId: string, ids: string[]) => Promise<T[]>;
  before: (a: T, b: T) => number;
  /** What the list shows of what it puts in place (the newest at most, say); all of it when absent. */
  kept?: (list: T[]) => T[];
  /** True when a batch cannot be applied in place (its whole list is read instead). */
  whole?: (changes: readonly RecordChange[], shown: readonly T[]) => boolean;
}

/** Follows the active workspace's records of `list` for `shown`; `readAll` reads the list whole. Returns the stop. */
export function followShown<T extends { id: string }>(list: ShownList<T>, workspaceId: () => string, shown: Shown<T>, readAll: () => Promise<void>): () => void {
  return followRecords(list.entityTypes, (changes) => {
    if (list.whole?.(changes, shown.get()?.list ?? [])) return readAll();
    return followById(changes, {
      workspaceId,
      listed: () => {
        const now = shown.get();
        return { workspaceId: now?.workspaceId ?? "", size: now?.list.length ?? 0 };
      },
      readOf: list.readOf,
      readAll,
      apply: (changed) => {
        const now = shown.get();
        if (!now) return;
        const listed = new Set(now.list.map((r) => r.id));
        if (![...changed].some(([id, r]) => r || listed.has(id))) return;
        const next = sortedWithChanged(now.list, changed, list.before);
        shown.set(now.workspaceId, list.kept ? list.kept(next) : next);
      },
    });
  });
}
