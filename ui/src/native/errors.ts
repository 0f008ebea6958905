// Errors that come back from native. A command fails with an AppError object; the shell's
// own refusals (unknown command, not allowed, bad argument) arrive as plain text.

import { errorLine } from "./error-sentences";

export type AppErrorCode =
  | "CONFIG_ERROR"
  | "DATABASE_ERROR"
  | "NOT_FOUND"
  | "VALIDATION_ERROR"
  | "IO_ERROR"
  | "SERIALIZATION_ERROR"
  | "UNSUPPORTED_OPERATION"
  | "READ_ONLY_CONNECTION"
  | "QUERY_TIMEOUT"
  | "CONFIRMATION_REQUIRED"
  | (string & {});

export interface AppErrorValue {
  code: AppErrorCode;
  message: string;
  details?: unknown;
}

/** A failed call: `appError` is set when native answered an AppError object. */
export class NativeError extends Error {
  readonly command: string;
  readonly appError: AppErrorValue | null;

  constructor(command: string, reason: unknown) {
    const appError = asAppError(reason);
    super(appError ? appError.message : reasonText(reason));
    this.name = "NativeError";
    this.command = command;
    this.appError = appError;
  }

  get code(): string | null {
    return this.appError?.code ?? null;
  }
}

export function asAppError(value: unknown): AppErrorValue | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.code !== "string" || typeof record.message !== "string") return null;
  return { code: record.code, message: record.message, details: record.details ?? null };
}

function reasonText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

/**
 * The text shown to the user for any failure: for an AppError, a sentence of what happened and
 * what to do, with the code after it in brackets.
 */
export function errorText(error: unknown): string {
  if (error instanceof NativeError) {
    return error.appError ? errorLine(error.appError.code, error.appError.message) : error.message;
  }
  return reasonText(error);
}

export function isConfirmationRequired(error: unknown): error is NativeError {
  return error instanceof NativeError && error.code === "CONFIRMATION_REQUIRED";
}
