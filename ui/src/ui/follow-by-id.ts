// Lists that follow the data file record by record: a batch of changes reads the records it
// names, by id, and puts them in their places; a bulk write reads the list whole instead.

import type { RecordChange } from "../native/record-changes";

/** Past this many records changed in one batch, a list is read whole again: a bulk write. */
export const wholeListAt = (listed: number): number => Math.max(200, Math.floor(listed / 20));

/**
 * `list`, sorted by `before`, with the records `changed` names as they are now: each taken out,
 * and the live ones put in at their sorted place (after the records they tie with).
 */
export function sortedWithChanged<T extends { id: string }>(list: readonly T[], changed: ReadonlyMap<string, T | null>, before: (a: T, b: T) => number): T[] {
  const kept = list.filter((r) => !changed.has(r.id));
  const put = [...changed.values()].filter((r): r is T => !!r).sort(before);
  if (put.length === 0) return kept;
  const out: T[] = [];
  let i = 0;
  for (const r of put) {
    while (i < kept.length && before(kept[i]!, r) <= 0) out.push(kept[i++]!);
    out.push(r);
  }
  while (i < kept.length) out.push(kept[i++]!);
  return out;
}

/** The order of the lists the program gives the latest change first. */
export const latestChangeFirst = (a: { updatedAt: string }, b: { updatedAt: string }): number => (a.updatedAt > b.updatedAt ? -1 : a.updatedAt < b.updatedAt ? 1 : 0);

/** The order of the lists of runs: the latest start first, then the greater id. */
export const latestStartFirst = (a: { startedAt: string; id: string }, b: { startedAt: string; id: string }): number =>
  a.startedAt > b.startedAt ? -1 : a.startedAt < b.startedAt ? 1 : a.id > b.id ? -1 : a.id < b.id ? 1 : 0;

/** A list that follows its records' changes by id. */
export interface ListById<T extends { id: string }> {
  /** The workspace on screen. */
  workspaceId: () => string;
  /** The workspace whose list was read last, and how many records it holds. */
  listed: () => { workspaceId: string; size: number };
  /** The live records of the workspace among these ids; an id of none is left out. */
  readOf: (workspaceId: string, ids: string[]) => Promise<T[]>;
  /** The most records read by id for one batch, where each is read by itself; wholeListAt when absent. */
  mostById?: number;
  /** Reads the whole list again. */
  readAll: () => Promise<void>;
  /** Shows each record named as it is now, null for one gone (or never one of this list's). */
  apply: (changed: ReadonlyMap<string, T | null>) => void;
}

/**
 * Applies a batch of changes to a list record by record: the records named are read in one
 * reading (a deleted one leaves) and put in place; the whole list is read instead when that is
 * cheaper (a bulk write), when the list shown is not the workspace's, or when the reading fails.
 */
export async function followById<T extends { id: string }>(changes: readonly RecordChange[], list: ListById<T>): Promise<void> {
  const ws = list.workspaceId();
  if (!ws) return;
  const listed = list.listed();
  if (listed.workspaceId !== ws || changes.some((c) => c.entityType === "workspace")) return list.readAll();
  const changed = new Map<string, RecordChange["change"]>();
  for (const c of changes) if (c.workspaceId === ws) changed.set(c.entityId, c.change);
  if (changed.size === 0) return;
  if (changed.size > Math.min(list.mostById ?? Infinity, wholeListAt(listed.size))) return list.readAll();
  const ids = [...changed].filter(([, change]) => change !== "deleted").map(([id]) => id);
  let got: T[];
  try {
    got = ids.length > 0 ? await list.readOf(ws, ids) : [];
  } catch {
    return list.readAll();
  }
  if (list.workspaceId() !== ws || list.listed().workspaceId !== ws) return;
  const now = new Map<string, T | null>();
  for (const id of changed.keys()) now.set(id, null);
  for (const r of got) if (now.has(r.id)) now.set(r.id, r);
  list.apply(now);
}

/** The order of the lists the program gives by place: sort order, then the oldest first. */
export const byPlace = (a: { sortOrder: number; createdAt: string; id: string }, b: { sortOrder: number; createdAt: string; id: string }): number =>
  a.sortOrder - b.sortOrder || (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
