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
}

export type DialogRequest =
  | ({ kind: "confirm"; resolve: (agreed: boolean) => void } & ConfirmOptions)
  | ({ kind: "prompt"; resolve: () => void } & PromptOptions);

export const dialog = signal<DialogRequest | null>(null);

export function confirmDialog(options: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    dialog.value = {
      kind: "confirm",
      ...options,
      resolve: (agreed) => {
        dialog.value = null;
        resolve(agreed);
      },
    };
  });
}

export function promptDialog(options: PromptOptions): Promise<void> {
  return new Promise((resolve) => {
    dialog.value = {
      kind: "prompt",
      ...options,
      resolve: () => {
        dialog.value = null;
        resolve();
      },
    };
  });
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

/** The editor on screen registers these while it is mounted. */
export const editorHooks: { isDirty: (() => boolean) | null; save: (() => void) | null } = {
  isDirty: null,
  save: null,
};

/** True when nothing is unsaved or the user agreed to drop the edits. */
export async function confirmDiscard(): Promise<boolean> {
  if (!editorHooks.isDirty?.()) return true;
  return confirmDialog({
    title: "Discard unsaved changes?",
    message: "The editor has changes that are not saved. They are lost if you go on.",
    confirmLabel: "Discard changes",
    danger: true,
  });
}
