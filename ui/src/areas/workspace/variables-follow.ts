// The workspace variables page follows other writers' changes record by record.

import type { WorkspaceVariable } from "../../native/commands/types";
import { workspaceVariablesOf } from "../../native/commands/variables";
import { byPlace } from "../../ui/follow-by-id";
import { type Shown, followShown } from "../connections/follow-shown";

/** The variables a page shows, and of which workspace; null while none were read. */
export type ShownVariables = Shown<WorkspaceVariable>;

/** Follows the active workspace's variables for `shown`; `readAll` reads the list whole. Returns the stop. */
export function followVariables(workspaceId: () => string, shown: ShownVariables, readAll: () => Promise<void>): () => void {
  return followShown({ entityTypes: ["workspaceVariable"], readOf: workspaceVariablesOf, before: byPlace }, workspaceId, shown, readAll);
}
