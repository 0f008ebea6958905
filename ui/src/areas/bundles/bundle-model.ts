// Pure logic of the bundle screens: the export form's checks and options, the words for a
// preview's issues and counts, the import options built from the person's path edits, and
// what an import failure means.

import { codeWordSentence, errorLine } from "../../native/error-sentences";
import type {
  BundleLocalPath,
  PathMapping,
  WorkspaceBundleIssue,
  WorkspaceBundleOptions,
  WorkspaceBundlePreview,
} from "../../native/commands/bundles";

/** The envelope's own limits on a password. */
export const MIN_PASSWORD_CHARS = 12;
export const MAX_PASSWORD_BYTES = 1024;

export interface ExportForm {
  encrypted: boolean;
  password: string;
  confirmation: string;
  keepLocalPaths: boolean;
}

export const PLAIN_LEAVES_OUT = [
  "Connection passwords, key passphrases and other credentials kept in the system keychain.",
  "Values of secret workspace and environment variables.",
  "Secret parts of saved requests (authorization, secret headers, query values and URLs), which are written as <redacted>.",
];

export const SCRUBBED_NOTE =
  "In either kind of file, passwords and private keys written literally into scripts, descriptions, saved SQL, task steps and flows are replaced by <redacted>.";

export const LOCAL_PATHS_NOTE =
  "Paths of files on this machine (SSH key files, SQLite databases, files of upload and download steps) are left out unless you keep them.";

/** The export with nothing typed into it: the kind of file and the paths' choice stay, no password. */
export function exportUntyped(form: ExportForm): ExportForm {
  return { ...form, password: "", confirmation: "" };
}

/** The first problem of the form, worded for the person; null when it can be exported. */
export function exportProblem(form: ExportForm): string | null {
  if (!form.encrypted) return null;
  const chars = [...form.password].length;
  if (chars === 0) return "Enter a password.";
  if (chars < MIN_PASSWORD_CHARS) return `The password needs at least ${MIN_PASSWORD_CHARS} characters.`;
  if (new TextEncoder().encode(form.password).length > MAX_PASSWORD_BYTES) return "The password is too long.";
  if (form.password !== form.confirmation) return "The two passwords differ.";
  return null;
}

export function exportOptions(form: ExportForm): WorkspaceBundleOptions {
  return form.encrypted
    ? { password: form.password, includeSecrets: true, keepLocalPaths: form.keepLocalPaths }
    : { keepLocalPaths: form.keepLocalPaths };
}

// ---- preview ----

const COUNT_LABELS: Record<string, [string, string]> = {
  variables: ["workspace variable", "workspace variables"],
  environments: ["environment", "environments"],
  environmentVariables: ["environment variable", "environment variables"],
  collections: ["collection", "collections"],
  folders: ["folder", "folders"],
  requests: ["request", "requests"],
  connections: ["connection", "connections"],
  sshTasks: ["SSH task", "SSH tasks"],
  sshSteps: ["task step", "task steps"],
  savedSql: ["saved SQL statement", "saved SQL statements"],
  flows: ["flow", "flows"],
  credentials: ["secret carried", "secrets carried"],
};

export function countLabel(key: string, count: number): string {
  const known = COUNT_LABELS[key];
  if (known) return known[count === 1 ? 0 : 1];
  return key.replace(/([a-z])([A-Z])/g, "$1 $2").toLowerCase();
}

/** The counts worth a line, in the order of COUNT_LABELS, then any other key. */
export function countRows(counts: Record<string, number>): { key: string; label: string; count: number }[] {
  const known = Object.keys(COUNT_LABELS);
  const keys = [...known.filter((k) => k in counts), ...Object.keys(counts).filter((k) => !known.includes(k)).sort()];
  return keys.map((key) => ({ key, label: countLabel(key, counts[key] ?? 0), count: counts[key] ?? 0 }));
}

const FIELD_WORDS: Record<string, string> = {
  auth: "authorization",
  url: "URL",
  headers: "headers",
  query: "query parameters",
  body: "body",
  preRequestScript: "pre-request script",
  postResponseScript: "post-response script",
  config: "step settings",
  sql: "statement",
  steps: "steps",
  keyPath: "private key file",
  sqlitePath: "database file",
  localPath: "local file",
};

export const fieldLabel = (f: string) => FIELD_WORDS[f] ?? f;
const field = fieldLabel;

const PATH_STATES: Record<string, string> = {
  pathReady: "Found on this machine.",
  pathMissing: "Not found on this machine.",
  pathUnreadable: "Found, but it cannot be read.",
  pathInvalid: "Not a usable path.",
  pathTemplate: "Holds a variable; checked when it is used.",
};

/** One sentence for an issue of the preview. */
export function describeIssue(issue: WorkspaceBundleIssue): string {
  switch (issue.code) {
    case "connection":
      return "Its credential is not in the file; enter it after the import.";
    case "secret":
      return "Secret value not in the file; enter it after the import.";
    case "redacted":
      return `Its ${field(issue.field)} holds redacted secrets; fill them in after the import.`;
    case "files":
      return "Its multipart body sends files; pick them again after the import.";
    case "localPath":
      return `No ${field(issue.field)} on this machine; set one after the import.`;
    case "pathCheck":
      return "Not checked yet.";
    default:
      return PATH_STATES[issue.code] ?? `The ${field(issue.field)} path: ${issue.code}.`;
  }
}

export type IssueTone = "ok" | "warn" | "info";

export function issueTone(issue: WorkspaceBundleIssue): IssueTone {
  if (issue.status === "ready") return "ok";
  if (issue.status === "unchecked") return "info";
  return "warn";
}

const PATH_CODES = new Set(["pathCheck", "pathReady", ...Object.keys(PATH_STATES)]);
const isPathCheck = (i: WorkspaceBundleIssue) => PATH_CODES.has(i.code);

/** The issues that need the person after the import (path checks are shown with the paths). */
export function reconfigureIssues(preview: WorkspaceBundlePreview): WorkspaceBundleIssue[] {
  return preview.reconfigure.filter((i) => !isPathCheck(i));
}

/** The path check of a local path entry, when the preview has one. */
export function pathIssue(preview: WorkspaceBundlePreview, path: BundleLocalPath): WorkspaceBundleIssue | undefined {
  return preview.reconfigure.find((i) => isPathCheck(i) && i.entityId === path.entityId && i.field === path.field);
}

// ---- import options ----

export interface ImportEdits {
  password: string;
  mappings: PathMapping[];
  /** New path per "entityId field" key; a value equal to the bundle's path is no change. */
  overrides: Record<string, string>;
  checkPaths: boolean;
  /** What assistants may do in the new workspace; imports start with MCP access off. */
  mcpPolicy: string;
}

/**
 * The import with nothing typed into it: the file picked and what is chosen (the MCP policy, the
 * paths' check) stay, the name is the one the file proposes. An import that differs from it holds
 * typed work, kept as a draft.
 */
export function importUntyped<T extends ImportEdits & { name: string }>(form: T, proposedName: string): T {
  return { ...form, name: proposedName, password: "", mappings: [], overrides: {} };
}

export const pathKey = (p: { entityId: string; field: string }) => `${p.entityId} ${p.field}`;

/** The first problem of the path edits, or null. */
export function importProblem(edits: ImportEdits): string | null {
  for (const m of edits.mappings) {
    if (m.from.trim() === "" && m.to.trim() !== "") return "A mapping needs the folder it replaces.";
    if (m.from.trim() !== "" && m.to.trim() === "") return `Say what ${m.from} becomes on this machine.`;
  }
  for (const value of Object.values(edits.overrides)) {
    if (/[\0\n\r]/.test(value)) return "A path cannot hold line breaks.";
  }
  return null;
}

/** Options for preview and import. Overrides are matched against the paths as the file has them. */
export function importOptions(edits: ImportEdits, filePaths: BundleLocalPath[]): WorkspaceBundleOptions {
  const options: WorkspaceBundleOptions = {};
  if (edits.password !== "") options.password = edits.password;
  const mappings = edits.mappings.filter((m) => m.from.trim() !== "").map((m) => ({ from: m.from.trim(), to: m.to.trim() }));
  if (mappings.length > 0) options.pathMappings = mappings;
  const overrides = filePaths
    .filter((p) => {
      const value = edits.overrides[pathKey(p)];
      return value !== undefined && value.trim() !== "" && value !== p.path;
    })
    .map((p) => ({ entityId: p.entityId, field: p.field, path: edits.overrides[pathKey(p)]!.trim() }));
  if (overrides.length > 0) options.pathOverrides = overrides;
  if (edits.checkPaths) options.checkPaths = true;
  if (edits.mcpPolicy !== "disabled") options.mcpPolicy = edits.mcpPolicy;
  return options;
}

// ---- failures ----

// The one bundle sentence that depends on a page constant; the others are in the page's table.
const BUNDLE_ERRORS: Record<string, string> = {
  WORKSPACE_BUNDLE_PASSWORD_LENGTH: `The password needs at least ${MIN_PASSWORD_CHARS} characters.`,
};

const bundleWord = (message: string) => /\bWORKSPACE_BUNDLE_[A-Z_]+\b/.exec(message)?.[0] ?? null;

/** The person's sentence for a bundle failure: the known word in the message, else the raw text. */
export function bundleErrorText(code: string | null, message: string): string {
  const word = bundleWord(message);
  const known = word ? (BUNDLE_ERRORS[word] ?? codeWordSentence(word)) : undefined;
  if (known) return known;
  return code ? errorLine(code, message) : message;
}

export const isCleanupPending = (message: string) => bundleWord(message) === "WORKSPACE_BUNDLE_CLEANUP_PENDING";
