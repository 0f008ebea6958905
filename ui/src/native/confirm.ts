// Calls that native may refuse with CONFIRMATION_REQUIRED: the first try goes without the
// confirmation; when native asks for it, `ask` shows the message and details, and on
// agreement the same call is made again with the confirmation.

import { isConfirmationRequired } from "./errors";

export interface ConfirmationRequest {
  message: string;
  details: unknown;
}

export type AskConfirmation = (request: ConfirmationRequest) => Promise<boolean>;

/** The question without the kind's prefix, which the dialog's title already says. */
export function confirmationMessage(message: string): string {
  const text = message.replace(/^confirmation required:\s*/i, "");
  return text === "" ? text : text[0]!.toUpperCase() + text.slice(1);
}

/** Resolves to the call's value, or to `null` when the user declined. */
export async function withConfirmation<T>(
  call: (confirmed: boolean) => Promise<T>,
  ask: AskConfirmation,
): Promise<T | null> {
  try {
    return await call(false);
  } catch (error) {
    if (!isConfirmationRequired(error)) throw error;
    const agreed = await ask({ message: confirmationMessage(error.appError?.message ?? error.message), details: error.appError?.details ?? null });
    if (!agreed) return null;
    return await call(true);
  }
}

/**
 * Invokes a command that takes a confirmation flag under `confirmKey` (each command names its
 * own): first as given, and once more with the flag set when the user agrees.
 */
export function invokeConfirmable<T>(
  invoke: (command: string, args: Record<string, unknown>) => Promise<T>,
  command: string,
  args: Record<string, unknown>,
  confirmKey: string,
  ask: AskConfirmation,
): Promise<T | null> {
  return withConfirmation((confirmed) => invoke(command, confirmed ? { ...args, [confirmKey]: true } : args), ask);
}
