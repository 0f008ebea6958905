// Page-wide services: toasts, the confirmation and prompt dialogs, and the hooks the frame
// uses to ask the current editor about unsaved edits and to save it (Ctrl+S).

import { signal } from "@preact/signals";
import { errorText } from "../native/errors";
import { type ConfirmationRequest, invokeConfirmable } from "../native/confirm";
import { invoke } from "../native/index";

export type ToastKind = "info" | "success" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export const toasts = signal<Toast[]>([]);
let toastCounter = 0;

export function showToast(kind: ToastKind, text: string): void {
  const id = ++toastCounter;
  toasts.value = [...toasts.value.slice(-4), { id, kind, text }];
  setTimeout(() => dismissToast(id), kind === "error" ? 9000 : 4000);
}

export function dismissToast(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

export function toastError(error: unknown): void {
  showToast("error", errorText(error));
}

export interface ConfirmOptions {
  title: string;
  message: string;
  /** Shown as JSON text under the message (the details of a CONFIRMATION_REQUIRED). */
  details?: unknown;
  confirmLabel: string;
  danger?: boolean;
}

export interface PromptOptions {
  title: string;
  label: string;
  initial?: string;
  confirmLabel: string;
  /** Runs the action; a returned text is shown beside the field and keeps the dialog open. */
  submit: (value: string) => Promise<string | null>;
  /**
   * Who the prompt is (`rename-environment:<id>`): with an opener registered for it, its typed
   * text is kept as a draft and the prompt is opened again with it after a reload or a new start.
   */
  id?: string;
  /** The record it belongs to: its deletion takes the kept text with it. */
  recordId?: string;
  /** What is typed in its field; given, the field starts with it (a prompt opened again from its draft). */
  typed?: string;
  /** Said above the field (a prompt opened again over a record changed since its text was typed). */
  notice?: string;
}

export type DialogRequest =
  | ({ kind: "confirm"; resolve: (agreed: boolean) => void } & ConfirmOptions)
  | ({ kind: "prompt"; resolve: () => void } & PromptOptions);

/** The dialog on screen. */
export const dialog = signal<DialogRequest | null>(null);
/** The dialogs a later one covers (a question asked while a prompt is open): each comes back as it was. */
const covered: DialogRequest[] = [];

function openDialog(request: DialogRequest): void {
  if (dialog.peek()) covered.push(dialog.peek()!);
  dialog.value = request;
}

function closeDialog(request: DialogRequest): void {
  const at = covered.indexOf(request);
  if (at >= 0) covered.splice(at, 1);
  else if (dialog.peek() === request) dialog.value = covered.pop() ?? null;
}

export function confirmDialog(options: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const request: DialogRequest = {
      kind: "confirm",
      ...options,
      resolve: (agreed) => {
        closeDialog(request);
        resolve(agreed);
      },
    };
    openDialog(request);
  });
}

export type PromptRequest = Extract<DialogRequest, { kind: "prompt" }>;

/** Told when a prompt's text is typed and when the prompt closes (the forms' drafts keep it). */
export const promptWatch: {
  typed: (request: PromptRequest) => void;
  closed: (request: PromptRequest) => void;
  /** An opener was registered: a prompt kept from before may open now. */
  registered: () => void;
  /** A prompt is about to open (one opened again from its draft learns what changed since). */
  opening: (request: PromptRequest) => void;
} = {
  typed: () => {},
  closed: () => {},
  registered: () => {},
  opening: () => {},
};

/** How each kept prompt is opened again with its typed text, by identity or identity prefix (ending in ":"). */
const promptOpeners = new Map<string, (id: string, typed: string) => unknown>();

export function registerPromptOpener(idOrPrefix: string, open: (id: string, typed: string) => unknown): void {
  promptOpeners.set(idOrPrefix, open);
  promptWatch.registered();
}

export function promptOpener(id: string): ((id: string, typed: string) => unknown) | undefined {
  return promptOpeners.get(id) ?? [...promptOpeners].find(([key]) => key.endsWith(":") && id.startsWith(key))?.[1];
}

/** True when the prompt's typed text is kept as a draft that opens it again. */
export const promptKept = (request: PromptRequest): boolean => !!request.id && !!promptOpener(request.id);

export function promptDialog(options: PromptOptions): Promise<void> {
  return new Promise((resolve) => {
    const request: PromptRequest = {
      kind: "prompt",
      ...options,
      resolve: () => {
        closeDialog(request);
        promptWatch.closed(request);
        resolve();
      },
    };
    promptWatch.opening(request);
    openDialog(request);
    if (request.typed !== undefined) promptWatch.typed(request);
  });
}

/** The text typed into a prompt's field. */
export function promptTyped(request: PromptRequest, text: string): void {
  request.typed = text;
  promptWatch.typed(request);
}

/** The prompts open (on screen or covered). */
export function openPrompts(): PromptRequest[] {
  return [...covered, ...(dialog.peek() ? [dialog.peek()!] : [])].filter((d): d is PromptRequest => d.kind === "prompt");
}

/** The prompts open holding typed text that no draft keeps, in sentences. */
function promptsTyped(): string[] {
  return openPrompts()
    .filter((d) => d.typed !== undefined && d.typed !== (d.initial ?? "") && !promptKept(d))
    .map((d) => `“${d.title}”: the ${d.label.toLowerCase()} typed is not kept.`);
}

/** The dialog for a CONFIRMATION_REQUIRED answer (see native/confirm.ts). */
export function askConfirmation(request: ConfirmationRequest): Promise<boolean> {
  return confirmDialog({
    title: "Confirmation required",
    message: request.message,
    details: request.details,
    confirmLabel: "Continue",
    danger: true,
  });
}

/** Invokes a command whose CONFIRMATION_REQUIRED answer the user settles in the dialog. */
export function invokeWithConfirmation<T>(command: string, args: Record<string, unknown>, confirmKey: string): Promise<T | null> {
  return invokeConfirmable<T>((c, a) => invoke<T>(c, a), command, args, confirmKey, askConfirmation);
}

/**
 * The editor on screen registers these while it is mounted; `kept` when its edits are kept
 * as a draft for the next start.
 */
export const editorHooks: { isDirty: (() => boolean) | null; save: (() => void) | null; kept?: boolean } = {
  isDirty: null,
  save: null,
};

/** What else closing the window loses, in sentences (typed secrets no draft keeps). */
export const exitLosses: (() => string[])[] = [promptsTyped];

/**
 * What the areas say about their tabs: `unsaved` describes a tab's unsaved work (null when
 * there is none; it may read signals, so the tab strip redraws its mark), `kept` says that
 * this work is kept as a draft for the next start (closing the window loses none of it),
 * `closed` forgets a tab that was closed.
 */
export interface TabGuard {
  unsaved: (tabId: string) => string | null;
  kept?: boolean;
  closed?: (tabId: string) => void;
}

export const tabGuards: TabGuard[] = [];

/** The unsaved work of a tab, in sentences; empty when there is none. */
export function tabUnsavedWork(tabId: string, active: boolean): string[] {
  const out = tabGuards.map((g) => g.unsaved(tabId)).filter((t): t is string => !!t);
  if (active && out.length === 0 && editorHooks.isDirty?.()) out.push("The editor has changes that are not saved.");
  return out;
}

/**
 * What closing the window loses, in sentences: the tabs' unsaved work that no draft keeps
 * (`tabTitle` names each tab), and the edits of the editor on screen unless it keeps them
 * (`shownTab` names its tab, or null for a page outside the tabs).
 */
export function workLostOnExit(tabIds: readonly string[], tabTitle: (tabId: string) => string, shownTab: string | null): string[] {
  const out = tabIds.flatMap((id) =>
    tabGuards.filter((g) => !g.kept).flatMap((g) => {
      const text = g.unsaved(id);
      return text ? [`${tabTitle(id)}: ${text}`] : [];
    }),
  );
  if (!editorHooks.kept && editorHooks.isDirty?.()) {
    const text = "The editor has changes that are not saved.";
    out.push(shownTab === null ? text : `${tabTitle(shownTab)}: ${text}`);
  }
  for (const losses of exitLosses) out.push(...losses());
  return out;
}

/** True when the tab has nothing unsaved, or the user agreed to drop it. */
export async function confirmTabClose(tabId: string, title: string, active: boolean): Promise<boolean> {
  const unsaved = tabUnsavedWork(tabId, active);
  if (unsaved.length === 0) return true;
  return confirmDialog({
    title: `Close “${title}” without saving?`,
    message: `${unsaved.join(" ")} Closing the tab discards it.`,
    confirmLabel: "Close without saving",
    danger: true,
  });
}

/** Tells the areas that a tab is gone. */
export function tabClosed(tabId: string): void {
  for (const g of tabGuards) g.closed?.(tabId);
}

/**
 * True when nothing would be lost (nothing unsaved, or the editor keeps its edits as a draft
 * that comes back with it) or the user agreed to drop the edits.
 */
export async function confirmDiscard(): Promise<boolean> {
  if (!editorHooks.isDirty?.() || editorHooks.kept) return true;
  return confirmDialog({
    title: "Discard unsaved changes?",
    message: "The editor has changes that are not saved. They are lost if you go on.",
    confirmLabel: "Discard changes",
    danger: true,
  });
}
