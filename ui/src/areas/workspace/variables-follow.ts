// The workspace variables page follows other writers' changes record by record: the variables a
// batch names are read by id and put in their places; a bulk write reads the list whole.

import type { WorkspaceVariable } from "../../native/commands/types";
import { workspaceVariablesOf } from "../../native/commands/variables";
import { followById, byPlace, sortedWithChanged } from "../../ui/follow-by-id";
import { followRecords } from "../connections/follow";

/** The variables a page shows, and of which workspace; null while none were read. */
export interface ShownVariables {
  get: () => { workspaceId: string; list: readonly WorkspaceVariable[] } | null;
  set: (workspaceId: string, list: WorkspaceVariable[]) => void;
}

/** Follows the active workspace's variables for `shown`; `readAll` reads the list whole. Returns the stop. */
export function followVariables(workspaceId: () => string, shown: ShownVariables, readAll: () => Promise<void>): () => void {
  return followRecords(["workspaceVariable"], (changes) =>
    followById(changes, {
      workspaceId,
      listed: () => {
        const now = shown.get();
        return { workspaceId: now?.workspaceId ?? "", size: now?.list.length ?? 0 };
      },
      readOf: workspaceVariablesOf,
      readAll,
      apply: (changed) => {
        const now = shown.get();
        if (!now) return;
        const listed = new Set(now.list.map((v) => v.id));
        if ([...changed].some(([id, v]) => v || listed.has(id))) shown.set(now.workspaceId, sortedWithChanged(now.list, changed, byPlace));
      },
    }),
  );
}
