// A small form whose typed text lives in the forms' drafts (form-drafts.ts): what is typed is
// written there in the task of the key that typed it, and read back when the form is drawn
// again, so every way out keeps it; the form as it starts (`empty`) is no draft.

import { type Dispatch, type StateUpdater, useLayoutEffect, useState } from "preact/hooks";
import { type FormEditor, formDraftKey, formDrafts } from "./form-drafts";

export interface KeptFormOptions<T extends object> {
  workspaceId: string;
  editor: FormEditor;
  /** The record the form belongs to, or null. */
  recordId: string | null;
  /** The record the form is typed for, whose deletion takes it (a table's connection); none if not given. */
  within?: string | null;
  /** Where a form of no record is kept: one per tab (its id), or null for one per workspace. */
  slot: string | null;
  /** The tab it is typed in (marked ●, asked about when closed), or null. */
  tabId: string | null;
  /** The form as it starts: no draft while it is so. */
  empty: T;
  /** The form as it starts for what is chosen in `value` (choosing alone is no draft); `empty` if not given. */
  emptyFor?: (value: T) => T;
  /** What the questions call it, for the form as typed. */
  title: (value: T) => string;
  /** Fields never written to disk (a secret): kept while the window is open, and named at its close. */
  secret?: readonly (keyof T)[];
  /** Why the form as typed is kept while the window is open only (named at its close), or null to keep it on disk. */
  notOnDisk?: (value: T) => string | null;
}

export function useKeptForm<T extends object>(o: KeptFormOptions<T>): [T, Dispatch<StateUpdater<T>>] {
  const key = formDraftKey(o.editor, o.recordId, o.slot);
  const [value, setValue] = useState<T>(() => ({ ...o.empty, ...(formDrafts.get<Partial<T>>(o.workspaceId, key)?.value ?? {}) }));
  const empty = o.emptyFor ? o.emptyFor(value) : o.empty;
  const typed = JSON.stringify(value) !== JSON.stringify(empty);
  useLayoutEffect(() => {
    if (!typed) return formDrafts.drop(o.workspaceId, key);
    const secret = o.secret ?? [];
    const onDisk = secret.length ? (Object.fromEntries(Object.entries(value).filter(([field]) => !secret.includes(field as keyof T))) as T) : undefined;
    formDrafts.put<T>(o.workspaceId, key, {
      editor: o.editor,
      recordId: o.recordId,
      ...(o.within ? { within: o.within } : {}),
      tabId: o.tabId,
      title: o.title(value),
      value,
      onDisk,
      secretTyped: secretTyped(value, empty, secret),
      notOnDisk: o.notOnDisk?.(value) ?? null,
    });
  }, [key, JSON.stringify(value)]);
  return [value, setValue];
}

/** Whether a secret field holds typing: compared by value, for one may hold several texts (an object of them). */
export function secretTyped<T extends object>(value: T, empty: T, secret: readonly (keyof T)[]): boolean {
  return secret.some((field) => JSON.stringify(value[field]) !== JSON.stringify(empty[field]));
}
