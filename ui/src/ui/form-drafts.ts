// The one home of the text typed into the page's forms (the flow, its step and run forms, the
// task and its run form, database-connection, SSH-connection, variables and environment
// editors, the API area's environment editor and default timeout, the known_hosts import, the
// new credential, the workspace export and import, the prompts that can be opened again): an
// entry per unsaved form, keyed by its editor and record (or, for a record not saved yet, its
// editor and slot), per workspace. An editor writes its form here as it changes and reads it
// back when drawn again, so a tab or area switch, the palette, a workspace switch, a reload,
// the web process's end and the window's close all keep it. On disk it is a draft like the
// request drafts (the page's own storage, its user's alone); typed secrets stay in memory only,
// and closing the window names them.

import { signal } from "@preact/signals";
import {
  DRAFT_STORAGE_FULL,
  DraftStore,
  type DraftStorage,
  draftsUnwritten,
  draftWorkspaceName,
  onRecordsDeleted,
  pageStorage,
  setDeletedRecordsRule,
  tellDraftNotKept,
} from "./draft-store";
import { type PromptRequest, exitLosses, openPrompts, promptKept, promptOpener, promptWatch, tabGuards } from "./services";

/** Every editor whose typed work lives here. */
export const FORM_EDITORS = [
  "flow",
  "flow-step",
  "flow-run",
  "task",
  "task-run",
  "database-connection",
  "ssh-connection",
  "variables",
  "environment",
  "api-environment",
  "api-preferences",
  "known-hosts",
  "credential",
  "workspace-bundle",
  "prompt",
  "diagnostics",
  "database-export",
  "sftp-folder",
] as const;
export type FormEditor = (typeof FORM_EDITORS)[number];

/**
 * The editors whose typed form outlives its record deleted elsewhere: the editor says what
 * happened and the person saves it as a new record or discards it. The rest go with it.
 */
const KEPT_OVER_DELETION: ReadonlySet<FormEditor> = new Set<FormEditor>([
  "flow",
  "flow-step",
  "task",
  "database-connection",
  "ssh-connection",
  "environment",
  "api-environment",
]);
const goesWith = (draft: FormDraft, gone: ReadonlySet<string>): boolean =>
  (!!draft.recordId && gone.has(draft.recordId) && !KEPT_OVER_DELETION.has(draft.editor)) ||
  (typeof draft.within === "string" && gone.has(draft.within));

export interface FormDraft<T = unknown> {
  editor: FormEditor;
  /** The record edited; null for one not saved yet. */
  recordId: string | null;
  /** The record the form is typed for (a table's connection): the form goes with it. */
  within?: string | null;
  /** The tab it was typed in (marked ●, asked about when closed); null outside the tabs. */
  tabId: string | null;
  /** What the questions call it: `Flow “Nightly”`. */
  title: string;
  /** The form as the editor holds it. */
  value: T;
}

/** What an editor hands in: the form, and what of it may be written to disk. */
export interface FormDraftInput<T> extends FormDraft<T> {
  /** The form without its secrets (passwords, secret values), when it holds any. */
  onDisk?: T;
  /** A secret was typed that `onDisk` leaves out: closing the window names it. */
  secretTyped?: boolean;
  /** Why the form is kept while the window is open only, never on disk; closing the window names it so. */
  notOnDisk?: string | null;
}

/**
 * The largest form, in characters of its stored text, that is written to disk: the page's
 * storage holds a few million characters for every workspace's drafts, and one large paste
 * must not keep every other form from being written. A larger one is kept while the window is
 * open, said at once and named at the close.
 */
export const FORM_ON_DISK_LIMIT = 512 * 1024;
export const FORM_TOO_LARGE = "it is too large to keep after the window closes; it is kept while the window is open.";

interface Held {
  draft: FormDraft;
  /** The form as written to disk. */
  onDisk: unknown;
  secretTyped: boolean;
  notOnDisk: string | null;
}

/** The key of a form: its record, or the slot of a record not saved yet (a tab, or the editor's one). */
export function formDraftKey(editor: FormEditor, recordId: string | null, slot: string | null = null): string {
  return recordId ? `${editor}:${recordId}` : `${editor}:new:${slot ?? ""}`;
}

const isDraft = (v: unknown): v is FormDraft =>
  !!v &&
  typeof v === "object" &&
  (FORM_EDITORS as readonly string[]).includes((v as FormDraft).editor) &&
  typeof (v as FormDraft).title === "string" &&
  "value" in (v as object);

export class FormDrafts {
  private readonly disk: DraftStore<FormDraft>;
  private readonly held = new Map<string, Map<string, Held>>();
  /** Raised on each change, so marks and pages that read drafts are drawn again. */
  readonly version = signal(0);

  constructor(
    storage: DraftStorage | null,
    private readonly activeWorkspace: () => string,
    delayMs?: number,
  ) {
    this.disk = new DraftStore<FormDraft>(storage, "forms", delayMs);
  }

  private of(workspaceId: string): Map<string, Held> {
    let map = this.held.get(workspaceId);
    if (!map) {
      map = new Map();
      for (const [key, draft] of Object.entries(this.disk.read(workspaceId))) {
        if (isDraft(draft)) map.set(key, { draft, onDisk: draft.value, secretTyped: false, notOnDisk: null });
      }
      this.held.set(workspaceId, map);
    }
    return map;
  }

  private changed(workspaceId: string): void {
    this.version.value = this.version.peek() + 1;
    this.disk.schedule(workspaceId, () => {
      const map = this.held.get(workspaceId);
      if (!map) return null;
      return Object.fromEntries([...map].filter(([, h]) => h.notOnDisk === null).map(([key, h]) => [key, { ...h.draft, value: h.onDisk }]));
    });
  }

  get<T>(workspaceId: string, key: string): FormDraft<T> | undefined {
    if (!workspaceId) return undefined;
    return this.of(workspaceId).get(key)?.draft as FormDraft<T> | undefined;
  }

  put<T>(workspaceId: string, key: string, input: FormDraftInput<T>): void {
    if (!workspaceId) return;
    const { onDisk, secretTyped, notOnDisk, ...draft } = input;
    const map = this.of(workspaceId);
    const before = map.get(key);
    const kept = onDisk === undefined ? draft.value : onDisk;
    const tooLarge = (notOnDisk ?? null) === null && (JSON.stringify(kept)?.length ?? 0) > FORM_ON_DISK_LIMIT;
    const next: Held = {
      draft,
      onDisk: kept,
      secretTyped: secretTyped === true,
      notOnDisk: tooLarge ? FORM_TOO_LARGE : (notOnDisk ?? null),
    };
    if (before && JSON.stringify(before) === JSON.stringify(next)) return;
    map.set(key, next);
    if (tooLarge && before?.notOnDisk !== FORM_TOO_LARGE) tellDraftNotKept(`${draft.title}: ${FORM_TOO_LARGE}`);
    this.changed(workspaceId);
  }

  drop(workspaceId: string, key: string): void {
    if (!workspaceId || !this.of(workspaceId).delete(key)) return;
    this.changed(workspaceId);
  }

  /** The unsaved forms of a workspace, in the order they were first typed. */
  list(workspaceId: string = this.activeWorkspace()): FormDraft[] {
    void this.version.value;
    return workspaceId ? [...this.of(workspaceId).values()].map((h) => h.draft) : [];
  }

  /** The form of that editor typed in the tab: what a tab that comes back without its view (a reload) shows. */
  typedIn(tabId: string, editor: FormEditor): FormDraft | undefined {
    return this.list().find((d) => d.tabId === tabId && d.editor === editor);
  }

  /** The sentence that names a tab's unsaved forms, or null. */
  unsavedInTab(tabId: string): string | null {
    const titles = this.list().filter((d) => d.tabId === tabId).map((d) => d.title);
    return titles.length === 0 ? null : `${titles.join(", ")} ${titles.length === 1 ? "has" : "have"} changes that are not saved.`;
  }

  /**
   * What of every workspace's forms is not kept on disk (typed secrets, a form kept in memory
   * only, forms whose write failed), in sentences; another workspace's are named with it.
   */
  secretsNotKept(): string[] {
    const active = this.activeWorkspace();
    return [...this.held].flatMap(([ws, map]) => {
      const failed = this.disk.unwritten(ws);
      const lines = [...map.values()].flatMap((h) =>
        h.notOnDisk !== null
          ? [`${h.draft.title}: ${h.notOnDisk}`]
          : h.secretTyped
            ? [`${h.draft.title}: the typed password or secret is not kept.`]
            : failed
              ? [`${h.draft.title}: ${DRAFT_STORAGE_FULL}`]
              : [],
      );
      return ws === active ? lines : lines.map((line) => `In workspace “${draftWorkspaceName(ws)}”, ${line}`);
    });
  }

  /** Drops the forms of `editor` typed for a record (`within`) that `live` no longer holds: one deleted while the window was closed. */
  dropWithout(workspaceId: string, editor: FormEditor, live: ReadonlySet<string>): void {
    if (!workspaceId) return;
    const map = this.of(workspaceId);
    let any = false;
    for (const [key, h] of [...map]) {
      if (h.draft.editor !== editor || typeof h.draft.within !== "string" || live.has(h.draft.within)) continue;
      map.delete(key);
      any = true;
    }
    if (any) this.changed(workspaceId);
  }

  /** A tab closed after its question: its forms go. */
  tabClosed(tabId: string): void {
    const ws = this.activeWorkspace();
    if (!ws) return;
    const map = this.of(ws);
    let any = false;
    for (const [key, h] of [...map]) {
      if (h.draft.tabId === tabId) {
        map.delete(key);
        any = true;
      }
    }
    if (any) this.changed(ws);
  }

  /** Records deleted: their forms go (but those KEPT_OVER_DELETION), and a deleted workspace takes all of its own. */
  recordsDeleted(records: readonly { entityType: string; workspaceId: string; entityId: string }[]): void {
    for (const r of records) {
      if (r.entityType === "workspace") {
        this.held.delete(r.entityId);
        continue;
      }
      const map = this.held.get(r.workspaceId);
      if (!map) continue;
      for (const [key, h] of [...map]) if (goesWith(h.draft, new Set([r.entityId]))) map.delete(key);
    }
    this.version.value = this.version.peek() + 1;
  }
}

/**
 * Resolves once the editors' effects for what was drawn last have run, so the last keys are in
 * the drafts: Preact runs effects in a task after the next frame (or after 100 ms without one).
 */
export function afterEditorEffects(): Promise<void> {
  return new Promise((resolve) => {
    let started = false;
    const after = () => {
      if (started) return;
      started = true;
      setTimeout(() => setTimeout(resolve));
    };
    requestAnimationFrame(after);
    setTimeout(after, 120);
  });
}

let workspaceOf: () => string = () => "";

/** Tells the store which workspace is on screen (the frame's store does it once). */
export function setFormDraftsWorkspace(get: () => string): void {
  workspaceOf = get;
}

export const formDrafts = new FormDrafts(pageStorage(), () => workspaceOf());

tabGuards.push({
  unsaved: (tabId) => formDrafts.unsavedInTab(tabId),
  kept: true,
  closed: (tabId) => formDrafts.tabClosed(tabId),
});
exitLosses.push(() => formDrafts.secretsNotKept(), draftsUnwritten);
onRecordsDeleted((records) => formDrafts.recordsDeleted(records));
setDeletedRecordsRule("forms", (stored, records) => {
  const gone = new Set(records.map((r) => r.entityId));
  return Object.fromEntries(Object.entries(stored).filter(([, d]) => !(isDraft(d) && goesWith(d, gone))));
});

// ---- the prompts: one opened with an identity that has an opener keeps its typed text here,
// under that identity in the workspace it was typed in, while the text differs from what it
// opened with; it goes when the prompt is submitted or cancelled ----

interface PromptDraft {
  id: string;
  typed: string;
  /** What the field held when the prompt opened (a record's name before its rename). */
  initial?: string;
}

/** What a kept rename prompt says when its record was renamed elsewhere since its text was typed. */
export const renamedElsewhere = (now: string) => `This was renamed elsewhere since the name below was typed: it is now “${now}”.`;

const promptKey = (id: string) => `prompt:${id}`;

/**
 * Keeps the prompts' typed text in `drafts` (`workspace` names the workspace on screen), and
 * returns what opens again, with its typed text, each kept prompt of a workspace that is not
 * open and whose opener is registered; a prompt its opener does not open (its record is gone)
 * is dropped, one whose opener fails is kept.
 */
export function keepPrompts(drafts: FormDrafts, workspace: () => string): (workspaceId?: string) => Promise<void> {
  const typedIn = new WeakMap<PromptRequest, string>();
  /** The prompts being opened again (an opener may ask a question first). */
  const reopening = new Set<string>();
  /** What each prompt being opened again held when it first opened. */
  const openedWith = new Map<string, string>();
  promptWatch.typed = (request) => {
    if (!promptKept(request)) return;
    const ws = typedIn.get(request) ?? workspace();
    if (!ws) return;
    typedIn.set(request, ws);
    const typed = request.typed ?? "";
    if (typed === (request.initial ?? "")) return drafts.drop(ws, promptKey(request.id!));
    drafts.put<PromptDraft>(ws, promptKey(request.id!), {
      editor: "prompt",
      recordId: request.recordId ?? null,
      tabId: null,
      title: `${request.title} “${typed}”`,
      value: { id: request.id!, typed, initial: request.initial ?? "" },
    });
  };
  promptWatch.opening = (request) => {
    const before = request.id === undefined ? undefined : openedWith.get(request.id);
    if (before !== undefined && before !== (request.initial ?? "")) request.notice = renamedElsewhere(request.initial ?? "");
  };
  promptWatch.closed = (request) => {
    const ws = typedIn.get(request);
    if (ws && request.id) drafts.drop(ws, promptKey(request.id));
  };
  const reopen = async (workspaceId: string = workspace()): Promise<void> => {
    if (!workspaceId) return;
    const open = new Set([...openPrompts().map((r) => r.id), ...reopening]);
    const runs = drafts.list(workspaceId).flatMap((d) => {
      const value = d.editor === "prompt" ? (d.value as Partial<PromptDraft>) : null;
      if (!value || typeof value.id !== "string" || typeof value.typed !== "string" || open.has(value.id)) return [];
      const opener = promptOpener(value.id);
      if (!opener) return [];
      const { id, typed } = value;
      open.add(id);
      reopening.add(id);
      if (typeof value.initial === "string") openedWith.set(id, value.initial);
      // An opener that fails (what it needs could not be read) keeps the draft for the next time.
      return [
        Promise.resolve(opener(id, typed)).then(
          () => {
            reopening.delete(id);
            openedWith.delete(id);
            if (!openPrompts().some((r) => r.id === id)) drafts.drop(workspaceId, promptKey(id));
          },
          () => {
            reopening.delete(id);
            openedWith.delete(id);
          },
        ),
      ];
    });
    await Promise.all(runs);
  };
  promptWatch.registered = () => void reopen();
  return reopen;
}

/** Opens again the kept prompts of the workspace (by default the one on screen). */
export const reopenPrompts = keepPrompts(formDrafts, () => workspaceOf());
