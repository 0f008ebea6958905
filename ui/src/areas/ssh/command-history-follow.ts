// The command history search follows other writers command by command: the commands a batch
// names are read by id through the same search, natively, and put in their places, newest
// first. The list holds the newest matches only: one of them gone from a full list lets an
// older one in, which only the whole search brings. A bulk write, a search asked since, or a
// failed reading searches again.

import { commandHistoryOf, type SshCommandHistoryEntry, type SshCommandHistoryQuery } from "../../native/commands/ssh";
import type { RecordChange } from "../../native/record-changes";
import { sortedWithChanged, wholeListAt } from "../../ui/follow-by-id";
import { followRecords } from "../connections/follow";

/** The most commands the program gives for one search, whatever limit is asked. */
const LISTED_AT_MOST = 200;

/** The order of the search: the latest run first, then the greater id. */
export const commandBefore = (a: SshCommandHistoryEntry, b: SshCommandHistoryEntry): number =>
  a.executedAt > b.executedAt ? -1 : a.executedAt < b.executedAt ? 1 : a.id > b.id ? -1 : a.id < b.id ? 1 : 0;

/** How many commands a search lists at most. */
export const listedAtMost = (query: SshCommandHistoryQuery): number => Math.max(1, Math.min(query.limit ?? 100, LISTED_AT_MOST));

/** The search a page shows. */
export interface ShownSearch {
  /** The search asked now; null while none is. */
  query: () => SshCommandHistoryQuery | null;
  /** The commands shown, and of which search; null while none were read. */
  get: () => { query: SshCommandHistoryQuery; list: readonly SshCommandHistoryEntry[] } | null;
  set: (query: SshCommandHistoryQuery, list: SshCommandHistoryEntry[]) => void;
  /** True when a batch is to search again (a whole search is on its way, older than the batch). */
  whole?: () => boolean;
  /** Searches again with the search asked now. */
  readAll: () => Promise<void>;
}

const sameSearch = (a: SshCommandHistoryQuery, b: SshCommandHistoryQuery) => JSON.stringify(a) === JSON.stringify(b);

/** Applies a batch of command history changes to the search shown. */
export async function followCommandHistory(changes: readonly RecordChange[], shown: ShownSearch): Promise<void> {
  const query = shown.query();
  if (!query) return;
  const now = shown.get();
  if (!now || !sameSearch(now.query, query) || shown.whole?.() || changes.some((c) => c.entityType === "workspace")) return shown.readAll();
  const changed = new Map<string, RecordChange["change"]>();
  for (const c of changes) if (c.workspaceId === query.workspaceId && c.entityType === "sshCommandHistory") changed.set(c.entityId, c.change);
  if (changed.size === 0) return;
  const full = now.list.length >= listedAtMost(query);
  const listed = new Set(now.list.map((e) => e.id));
  if (changed.size > wholeListAt(now.list.length) || (full && [...changed].some(([id, change]) => change === "deleted" && listed.has(id)))) return shown.readAll();
  const ids = [...changed].filter(([, change]) => change !== "deleted").map(([id]) => id);
  let read: SshCommandHistoryEntry[];
  try {
    read = ids.length > 0 ? await commandHistoryOf(query, ids) : [];
  } catch {
    return shown.readAll();
  }
  const after = shown.get();
  const asked = shown.query();
  if (!after || !asked || !sameSearch(after.query, query) || !sameSearch(asked, query)) return;
  const put = new Map<string, SshCommandHistoryEntry | null>();
  for (const id of changed.keys()) put.set(id, null);
  for (const e of read) if (put.has(e.id)) put.set(e.id, e);
  const shownIds = new Set(after.list.map((e) => e.id));
  // One shown that no longer matches leaves a full list short of an older match.
  if (after.list.length >= listedAtMost(query) && [...put].some(([id, e]) => !e && shownIds.has(id))) return shown.readAll();
  if (![...put].some(([id, e]) => e || shownIds.has(id))) return;
  shown.set(query, sortedWithChanged(after.list, put, commandBefore).slice(0, listedAtMost(query)));
}

/** Follows the active workspace's command history for `shown`; returns the stop. */
export const followShownCommandHistory = (shown: ShownSearch): (() => void) =>
  followRecords(["sshCommandHistory"], (changes) => followCommandHistory(changes, shown));
