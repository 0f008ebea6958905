// The program's word that records changed in the data file: added, edited, deleted or
// restored by another process (the MCP server, the sqlite3 shell), by the sync's applies, or
// by this page's own commits (those may come back too, so a listener takes an echo of its own
// save as harmless). The program reads them from the file's change journal a moment after the
// commit; a listener re-reads what it shows instead of trusting a payload's order.
//
// The entity types: "workspace", "connection" (database and SSH connections, their details
// included), "workspaceVariable", "workspaceEnvironment", "workspaceEnvironmentVariable",
// "apiCollection", "apiFolder", "apiRequest", "sshTask", "sshTaskStep", "flow" and "savedSql";
// the histories and runs: "apiHistory", "queryHistory", "sshCommandHistory", "sshTerminalHistory"
// (a session), "sshHostKey" (its id "host:port"), "sshTaskRun" and "flowRun". A task's default
// connection changing is an update of its "sshTask". A type this build does not know is passed
// on as it comes. The program's description of the followed tables
// (ostrel/storage/record_journal.hpp) names the types and what change of a record is one.

import { listen } from "./index";

export type RecordChangeKind = "created" | "updated" | "deleted" | "restored";

export interface RecordChange {
  entityType: string;
  workspaceId: string;
  entityId: string;
  change: RecordChangeKind;
}

/** The window event the program sends, its payload {"records": RecordChange[]}. */
export const RECORDS_CHANGED_EVENT = "records://changed";

const KINDS: ReadonlySet<string> = new Set<RecordChangeKind>(["created", "updated", "deleted", "restored"]);

/** The changes of the event's payload; what does not read is left out. */
export function recordChangesOf(payload: unknown): RecordChange[] {
  const list = (payload as { records?: unknown } | null)?.records;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (r): r is RecordChange =>
      !!r &&
      typeof r === "object" &&
      typeof r.entityType === "string" &&
      typeof r.workspaceId === "string" &&
      typeof r.entityId === "string" &&
      typeof r.change === "string" &&
      KINDS.has(r.change),
  );
}

/** Calls the listener with each batch the program announces; returns the function that stops it. */
export function onRecordsChanged(listener: (changes: readonly RecordChange[]) => void): () => void {
  return listen(RECORDS_CHANGED_EVENT, (payload) => {
    const changes = recordChangesOf(payload);
    if (changes.length > 0) listener(changes);
  });
}

/**
 * The changes of one workspace among the entity types named (a deleted workspace is among
 * them whichever types are named: everything of it went).
 */
export function changesOf(changes: readonly RecordChange[], workspaceId: string, entityTypes: readonly string[]): RecordChange[] {
  const types = new Set(entityTypes);
  return changes.filter(
    (c) => c.workspaceId === workspaceId && (types.has(c.entityType) || (c.entityType === "workspace" && c.change === "deleted")),
  );
}

/**
 * Like onRecordsChanged, for the changes of the workspace `workspaceId()` names at the time
 * among the entity types named; batches without any are not passed on.
 */
export function onWorkspaceRecordsChanged(
  workspaceId: () => string | null,
  entityTypes: readonly string[],
  listener: (changes: readonly RecordChange[]) => void,
): () => void {
  return onRecordsChanged((changes) => {
    const id = workspaceId();
    if (id === null) return;
    const of = changesOf(changes, id, entityTypes);
    if (of.length > 0) listener(of);
  });
}
