// Lists that follow the data file: a batch of changes of the records a list shows, made by
// another process, by sync or by this page, loads the list again. One load runs at a time; the
// batches that come meanwhile give one more load after it, so a burst costs two at most.

import { useEffect, useRef } from "preact/hooks";
import { renameTab } from "../../app/layout";
import { activeWorkspace, layout, updateLayout } from "../../app/store";
import type { LayoutTabKind } from "../../native/commands/types";
import { NativeError } from "../../native/errors";
import { onWorkspaceRecordsChanged, type RecordChange } from "../../native/record-changes";

export type Reload = (changes: readonly RecordChange[]) => unknown;

/** Loads one after the other: a call while a load runs is folded into the next one. */
export function serialReload(reload: Reload): (changes: readonly RecordChange[]) => void {
  let running = false;
  let queued: RecordChange[] | null = null;
  const run = async (changes: readonly RecordChange[]): Promise<void> => {
    if (running) {
      queued = [...(queued ?? []), ...changes];
      return;
    }
    running = true;
    try {
      await reload(changes);
    } catch {
      // The list keeps what it showed; the next change loads it again.
    } finally {
      running = false;
    }
    const next = queued;
    queued = null;
    if (next) await run(next);
  };
  return (changes) => void run(changes);
}

/** Follows the changes of the active workspace's records of these types; returns the stop. */
export function followRecords(entityTypes: readonly string[], reload: Reload): () => void {
  return onWorkspaceRecordsChanged(() => activeWorkspace.peek()?.id ?? null, entityTypes, serialReload(reload));
}

/** followRecords while the component is drawn; `reload` is the one of the last drawing. */
export function useRecordChanges(entityTypes: readonly string[], reload: Reload): void {
  const latest = useRef(reload);
  latest.current = reload;
  useEffect(() => followRecords(entityTypes, (changes) => latest.current(changes)), [entityTypes.join(" ")]);
}

/**
 * Tickets of one list's loads: a load's answer is applied only while no later load of the
 * list has started, so that an answer overtaken by a newer one never shows the older list.
 */
export function loadTickets(): () => () => boolean {
  let last = 0;
  return () => {
    const mine = ++last;
    return () => mine === last;
  };
}

/**
 * Names the area's tabs after what they show again, once a list was loaded: a record renamed
 * elsewhere renames its tabs. `titleOf` gives null for a tab to leave as it is (its record gone).
 */
export function retitleTabs<V>(kind: LayoutTabKind, views: Readonly<Record<string, V>>, titleOf: (view: V) => string | null): void {
  const l = layout.peek();
  if (!l) return;
  const renamed: [tabId: string, title: string][] = [];
  for (const tab of l.tabs) {
    const view = tab.kind === kind ? views[tab.id] : undefined;
    const title = view === undefined ? null : titleOf(view);
    if (title !== null && title !== tab.title) renamed.push([tab.id, title]);
  }
  if (renamed.length > 0) updateLayout((current) => renamed.reduce((next, [tabId, title]) => renameTab(next, tabId, title), current));
}

/** A record read again: null when it is gone (NOT_FOUND), undefined when the read failed otherwise. */
export async function readAgain<T>(read: () => Promise<T>): Promise<T | null | undefined> {
  try {
    return await read();
  } catch (e) {
    return e instanceof NativeError && e.code === "NOT_FOUND" ? null : undefined;
  }
}

/** `list` with the records `changed` names as they are now: in place, left out when null, new ones at the end. */
export function withChanged<T extends { id: string }>(list: readonly T[], changed: ReadonlyMap<string, T | null>): T[] {
  const out: T[] = [];
  for (const r of list) {
    if (!changed.has(r.id)) out.push(r);
    else if (changed.get(r.id)) out.push(changed.get(r.id)!);
  }
  const listed = new Set(list.map((r) => r.id));
  for (const [id, r] of changed) if (r && !listed.has(id)) out.push(r);
  return out;
}
