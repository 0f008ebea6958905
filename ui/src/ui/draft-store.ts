// Drafts that outlive a restart: what each editor tab showed and the text typed in it, kept
// per workspace in the page's own storage (the window's web data folder, which the program
// keeps private to its user, as it does the database file). Never in the layout, which
// syncs. Every draft is kept, whatever it holds, until its tab is closed or its workspace,
// request or connection is gone: deleted here, told by the program's event for deleted
// records, or missing from the lists the page loads (deleted while the window was closed).

export interface DraftStorage {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** The page's storage, or none where the page has no persistent storage. */
export function pageStorage(): DraftStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

const PREFIX = "ostrel.drafts.v1.";

/** Writes still waiting for their moment, run at once when the window goes. */
const pending = new Set<() => void>();

/** Workspaces deleted while the page runs: nothing is written for them any more. */
const deleted = new Set<string>();

/** What the sentences call a workspace; the frame tells it. */
let workspaceName: (workspaceId: string) => string = (id) => id;

export function setDraftWorkspaceNames(name: (workspaceId: string) => string): void {
  workspaceName = name;
}

export function draftWorkspaceName(workspaceId: string): string {
  return workspaceName(workspaceId);
}

export const DRAFT_STORAGE_FULL = "not kept after the window closes: the page's storage for drafts is full.";

/** What each area keeps, as the sentences about a write that failed name it. */
const AREA_WORK: Record<string, string> = { api: "request tabs", database: "database tabs", forms: "forms" };

const unwrittenSentence = (area: string, workspaceId: string) =>
  `What is typed in the ${AREA_WORK[area] ?? area} of workspace “${workspaceName(workspaceId)}” is ${DRAFT_STORAGE_FULL}`;

/** The entries (area and workspace) whose last write failed, the storage being full: what is typed there is in memory only. */
const unwritten = new Map<string, { area: string; workspaceId: string }>();

/** Told when an entry's write fails after it last succeeded, or a draft is too large to write (the frame shows it at once). */
let unwrittenListener: (sentence: string) => void = () => {};

export function onDraftsUnwritten(listener: (sentence: string) => void): void {
  unwrittenListener = listener;
}

/** Says at once that something typed is not kept after the window closes. */
export function tellDraftNotKept(sentence: string): void {
  unwrittenListener(sentence);
}

/** The sentences that name what no draft keeps any more because its write failed; the forms name their own. */
export function draftsUnwritten(): string[] {
  return [...unwritten.values()]
    .filter((u) => u.area !== "forms")
    .map((u) => unwrittenSentence(u.area, u.workspaceId));
}

export function flushDrafts(): void {
  for (const write of [...pending]) write();
}

/** The workspace id of a stored draft entry's key, or null for a key of something else. */
function workspaceOfKey(key: string): string | null {
  if (!key.startsWith(PREFIX)) return null;
  const dot = key.indexOf(".", PREFIX.length);
  return dot < 0 || dot === key.length - 1 ? null : key.slice(dot + 1);
}

/** The area of a stored draft entry's key ("api", "database"), or null for a key of something else. */
function areaOfKey(key: string): string | null {
  if (!key.startsWith(PREFIX)) return null;
  const dot = key.indexOf(".", PREFIX.length);
  return dot < 0 ? null : key.slice(PREFIX.length, dot);
}

/** The draft entries' keys in the storage. */
function draftKeys(storage: DraftStorage): string[] {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && workspaceOfKey(key) !== null) keys.push(key);
  }
  return keys;
}

/** Removes every area's drafts of the workspaces `gone` names, and keeps later writes for them from storing anything. */
function removeWorkspaces(storage: DraftStorage | null, gone: (workspaceId: string) => boolean): void {
  for (const [key, u] of [...unwritten]) if (gone(u.workspaceId)) unwritten.delete(key);
  if (!storage) return;
  try {
    for (const key of draftKeys(storage)) {
      const workspaceId = workspaceOfKey(key)!;
      if (!gone(workspaceId)) continue;
      storage.removeItem(key);
      deleted.add(workspaceId);
    }
  } catch {
    // An unavailable storage holds nothing to remove.
  }
}

/**
 * Removes every area's drafts of the workspaces that are not in `existing` (those deleted
 * here or elsewhere), and keeps later writes for them from storing anything again.
 */
export function dropDraftsOfDeletedWorkspaces(storage: DraftStorage | null, existing: readonly string[]): void {
  const keep = new Set(existing);
  removeWorkspaces(storage, (id) => !keep.has(id));
}

/** A record the program deleted, as its event tells the page. */
export interface DeletedRecord {
  entityType: string;
  workspaceId: string;
  entityId: string;
}

/** The program's event for records deleted: through the bridge, by sync, by an import, by another process (the MCP server). */
export const RECORDS_DELETED_EVENT = "records://deleted";

/** The records of the event's payload ({"records": [...]}); what does not read is left out. */
export function deletedRecordsOf(payload: unknown): DeletedRecord[] {
  const list = (payload as { records?: unknown } | null)?.records;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (r): r is DeletedRecord =>
      !!r && typeof r === "object" && typeof r.entityType === "string" && typeof r.workspaceId === "string" && typeof r.entityId === "string",
  );
}

/**
 * What an area's stored entry of one workspace keeps once records of that workspace are
 * deleted; the area's own rule, known whether or not the area was shown in this run.
 */
export type DeletedRecordsRule = (stored: Record<string, unknown>, records: readonly DeletedRecord[]) => Record<string, unknown>;

const rules = new Map<string, DeletedRecordsRule>();
const listeners = new Set<(records: readonly DeletedRecord[]) => void>();

/** Sets the rule of an area's stored drafts for deleted records. */
export function setDeletedRecordsRule(area: string, rule: DeletedRecordsRule): void {
  rules.set(area, rule);
}

/** Called with the records deleted, before the stored drafts lose them: an area's drafts in memory. */
export function onRecordsDeleted(listener: (records: readonly DeletedRecord[]) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/**
 * The records are gone: the drafts that hold them go now, in memory and on disk. A deleted
 * workspace takes all of its drafts; other records are taken out of each area's entries of
 * their workspace by the area's rule.
 */
export function dropDraftsOfDeletedRecords(storage: DraftStorage | null, records: readonly DeletedRecord[]): void {
  if (records.length === 0) return;
  for (const listener of [...listeners]) {
    try {
      listener(records);
    } catch {
      // One area's failure keeps no other from dropping its drafts.
    }
  }
  const workspaces = new Set(records.filter((r) => r.entityType === "workspace").map((r) => r.entityId));
  removeWorkspaces(storage, (id) => workspaces.has(id));
  if (!storage) return;
  try {
    for (const key of draftKeys(storage)) {
      const workspaceId = workspaceOfKey(key)!;
      const rule = rules.get(areaOfKey(key) ?? "");
      const of = records.filter((r) => r.workspaceId === workspaceId && r.entityType !== "workspace");
      if (!rule || of.length === 0) continue;
      const text = storage.getItem(key);
      const parsed = JSON.parse(text ?? "{}") as unknown;
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) continue;
      const kept = rule(parsed as Record<string, unknown>, of);
      const next = JSON.stringify(kept);
      if (Object.keys(kept).length === 0) storage.removeItem(key);
      else if (next !== text) storage.setItem(key, next);
    }
  } catch {
    // A full or unavailable storage: the lists the page loads drop them later.
  }
}

/** Whether any area keeps a draft of the workspace, once the writes still waiting are done. */
export function workspaceHasDrafts(storage: DraftStorage | null, workspaceId: string): boolean {
  flushDrafts();
  if (!storage) return false;
  try {
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null && workspaceOfKey(key) === workspaceId) return true;
    }
  } catch {
    // An unavailable storage holds no draft.
  }
  return false;
}

/**
 * One area's drafts of one workspace, by tab: read once, written a moment after the last
 * change. `collect` returns the tabs' records to keep, or null to leave the stored ones.
 */
export class DraftStore<T> {
  /** The write waiting for each workspace. */
  private readonly waiting = new Map<string, { timer: ReturnType<typeof setTimeout>; write: () => void }>();

  constructor(
    private readonly storage: DraftStorage | null,
    private readonly area: string,
    private readonly delayMs = 400,
  ) {}

  private key(workspaceId: string): string {
    return `${PREFIX}${this.area}.${workspaceId}`;
  }

  read(workspaceId: string): Record<string, T> {
    if (!this.storage || !workspaceId) return {};
    try {
      const parsed = JSON.parse(this.storage.getItem(this.key(workspaceId)) ?? "{}") as unknown;
      return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, T>) : {};
    } catch {
      return {};
    }
  }

  /** Writes the records now; an empty set removes the entry. A write that fails is told at once and named at the close. */
  writeNow(workspaceId: string, records: Record<string, T>): void {
    if (!this.storage || !workspaceId) return;
    const key = this.key(workspaceId);
    try {
      if (Object.keys(records).length === 0 || deleted.has(workspaceId)) this.storage.removeItem(key);
      else this.storage.setItem(key, JSON.stringify(records));
      unwritten.delete(key);
    } catch {
      // A full storage: what was typed stays in memory, and the person hears of it.
      if (unwritten.has(key)) return;
      unwritten.set(key, { area: this.area, workspaceId });
      unwrittenListener(unwrittenSentence(this.area, workspaceId));
    }
  }

  /** Whether the last write of the workspace's entry failed. */
  unwritten(workspaceId: string): boolean {
    return unwritten.has(this.key(workspaceId));
  }

  /** Passes the stored records of a workspace through `keep` and writes what it returns now. */
  rewrite(workspaceId: string, keep: (records: Record<string, T>) => Record<string, T>): void {
    if (!this.storage || !workspaceId) return;
    const before = this.read(workspaceId);
    const after = keep(before);
    if (JSON.stringify(after) !== JSON.stringify(before)) this.writeNow(workspaceId, after);
  }

  /** Writes what `collect` gives a moment after the last call for that workspace. */
  schedule(workspaceId: string, collect: () => Record<string, T> | null): void {
    if (!this.storage || !workspaceId) return;
    const before = this.waiting.get(workspaceId);
    if (before) {
      clearTimeout(before.timer);
      pending.delete(before.write);
    }
    const write = () => {
      const entry = this.waiting.get(workspaceId);
      if (entry?.write === write) {
        clearTimeout(entry.timer);
        this.waiting.delete(workspaceId);
      }
      pending.delete(write);
      const records = collect();
      if (records) this.writeNow(workspaceId, records);
    };
    pending.add(write);
    this.waiting.set(workspaceId, { timer: setTimeout(write, this.delayMs), write });
  }
}
