// Pure logic of the API area: the editor's draft and the request input it makes, auth and
// body forms, {{variable}} segments, the collections tree and its drag-and-drop moves, and
// the text helpers of the response viewer.

import type {
  ApiCollection,
  ApiCollectionFolder,
  ApiRequestInput,
  ApiSavedRequest,
  ApiSavedRequestSummary,
  KeyValue,
  MultipartPart,
  MultipartRuntimePart,
} from "../../native/commands/api";
import { errorLine } from "../../native/error-sentences";
import { changedFields, mergeFields } from "../../ui/merge";

export const METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"] as const;

// ---- auth ----

export type Auth =
  | { type: "none" }
  | { type: "basic"; username: string; password: string }
  | { type: "bearer"; token: string }
  | { type: "api-key"; key: string; value: string; addTo: "header" | "query" };

export const AUTH_KINDS: readonly { type: Auth["type"]; label: string }[] = [
  { type: "none", label: "No auth" },
  { type: "basic", label: "Basic" },
  { type: "bearer", label: "Bearer token" },
  { type: "api-key", label: "API key" },
];

export function emptyAuth(type: Auth["type"]): Auth {
  switch (type) {
    case "basic":
      return { type, username: "", password: "" };
    case "bearer":
      return { type, token: "" };
    case "api-key":
      return { type, key: "", value: "", addTo: "header" };
    default:
      return { type: "none" };
  }
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

/** Reads stored auth text; anything unreadable or of an unknown kind is no auth. */
export function parseAuth(text: string | null | undefined): Auth {
  if (!text) return { type: "none" };
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return { type: "none" };
  }
  if (!raw || typeof raw !== "object") return { type: "none" };
  const o = raw as Record<string, unknown>;
  switch (o["type"]) {
    case "basic":
      return { type: "basic", username: str(o["username"]), password: str(o["password"]) };
    case "bearer":
      return { type: "bearer", token: str(o["token"]) };
    case "api-key":
      return { type: "api-key", key: str(o["key"]), value: str(o["value"]), addTo: o["addTo"] === "query" ? "query" : "header" };
    default:
      return { type: "none" };
  }
}

export const authJson = (auth: Auth): string => JSON.stringify(auth);

// ---- body ----

export type BodyKind = "none" | "json" | "text" | "xml" | "html" | "form-urlencoded" | "multipart-form-data";

export const BODY_KINDS: readonly { kind: BodyKind; label: string }[] = [
  { kind: "none", label: "None" },
  { kind: "json", label: "JSON" },
  { kind: "text", label: "Raw text" },
  { kind: "xml", label: "Raw XML" },
  { kind: "html", label: "Raw HTML" },
  { kind: "form-urlencoded", label: "Form (urlencoded)" },
  { kind: "multipart-form-data", label: "Multipart form" },
];

export const isRawKind = (kind: BodyKind) => kind === "json" || kind === "text" || kind === "xml" || kind === "html";

/** A multipart part in the editor: file parts carry the path picked for this session. */
export type EditorPart = MultipartPart & { filePath?: string | null };

// ---- the draft ----

export interface Row extends KeyValue {
  /** Stable key for the list on screen. */
  rid: number;
}

let rowCounter = 0;
export const row = (key = "", value = "", enabled = true): Row => ({ rid: ++rowCounter, key, value, enabled });
export const rowsOf = (list: KeyValue[]): Row[] => list.map((kv) => row(kv.key, kv.value, kv.enabled));
export const plainRows = (rows: Row[]): KeyValue[] =>
  rows.filter((r) => r.key !== "" || r.value !== "").map(({ key, value, enabled }) => ({ key, value, enabled }));

export interface Draft {
  id: string | null;
  name: string;
  collectionId: string | null;
  parentFolderId: string | null;
  method: string;
  url: string;
  params: Row[];
  headers: Row[];
  auth: Auth;
  bodyKind: BodyKind;
  rawBody: string;
  formRows: Row[];
  parts: EditorPart[];
  preScript: string;
  postScript: string;
  /** Milliseconds as typed; empty uses the preference. */
  timeout: string;
  /** The workspace the draft was opened in. */
  workspace?: string;
  /** The saved request is gone, deleted elsewhere: the draft is kept until saved as a new one or discarded. */
  deletedElsewhere?: boolean;
  /** The saved request was changed elsewhere while the draft had typed edits: a save asks first. */
  changedElsewhere?: boolean;
  /** Changed elsewhere: what changed there, in words, once a save looked. */
  changed?: string[];
  /** Changed elsewhere: the parts a save found changed both here and there, in words, for the person to decide. */
  conflicts?: string[];
}

export function newDraft(collectionId: string | null = null, parentFolderId: string | null = null): Draft {
  return {
    id: null,
    name: "New request",
    collectionId,
    parentFolderId,
    method: "GET",
    url: "",
    params: [],
    headers: [],
    auth: { type: "none" },
    bodyKind: "none",
    rawBody: "",
    formRows: [],
    parts: [],
    preScript: "",
    postScript: "",
    timeout: "",
  };
}

function parseList<T>(text: string | null | undefined, fallback: T[]): T[] {
  if (!text) return fallback;
  try {
    const v = JSON.parse(text) as unknown;
    return Array.isArray(v) ? (v as T[]) : fallback;
  } catch {
    return fallback;
  }
}

const knownKind = (kind: string): BodyKind => (BODY_KINDS.some((k) => k.kind === kind) ? (kind as BodyKind) : "text");

export function draftFromSaved(saved: ApiSavedRequest): Draft {
  const kind = knownKind(saved.bodyKind || "none");
  let timeout = "";
  try {
    const settings = JSON.parse(saved.settingsJson) as { timeoutMs?: number | null };
    if (typeof settings.timeoutMs === "number") timeout = String(settings.timeoutMs);
  } catch {
    // no settings of its own
  }
  return {
    id: saved.id,
    name: saved.name,
    collectionId: saved.collectionId,
    parentFolderId: saved.parentFolderId,
    method: saved.method,
    url: saved.url,
    params: rowsOf(parseList<KeyValue>(saved.queryJson, [])),
    headers: rowsOf(parseList<KeyValue>(saved.headersJson, [])),
    auth: parseAuth(saved.authJson),
    bodyKind: kind,
    rawBody: isRawKind(kind) ? (saved.body ?? "") : "",
    formRows: kind === "form-urlencoded" ? rowsOf(parseList<KeyValue>(saved.body, [])) : [],
    parts: kind === "multipart-form-data" ? parseList<MultipartPart>(saved.body, []) : [],
    preScript: saved.preRequestScript ?? "",
    postScript: saved.postResponseScript ?? "",
    timeout,
  };
}

/** The timeout typed in the editor: null for none, a number, or an error text. */
export function readTimeout(text: string): number | null | string {
  const t = text.trim();
  if (t === "") return null;
  if (!/^\d+$/.test(t)) return "The timeout is a whole number of milliseconds.";
  const n = Number(t);
  if (!Number.isSafeInteger(n)) return "The timeout is too large.";
  return n;
}

function bodyOf(d: Draft): string | null {
  if (isRawKind(d.bodyKind)) return d.rawBody;
  if (d.bodyKind === "form-urlencoded") return JSON.stringify(plainRows(d.formRows));
  if (d.bodyKind === "multipart-form-data") {
    return JSON.stringify(
      d.parts.map((p): MultipartPart =>
        p.type === "text"
          ? { type: "text", id: p.id, enabled: p.enabled, key: p.key, value: p.value }
          : { type: "file", id: p.id, enabled: p.enabled, key: p.key, fileName: p.fileName },
      ),
    );
  }
  return null;
}

/** The input of a save or a send. A send also carries the files picked for file parts. */
export function inputFromDraft(d: Draft, workspaceId: string, forSend: boolean): ApiRequestInput {
  const timeout = readTimeout(d.timeout);
  const input: ApiRequestInput = {
    workspaceId,
    name: d.name,
    collectionId: d.collectionId,
    parentFolderId: d.parentFolderId,
    authJson: authJson(d.auth),
    method: d.method,
    url: d.url,
    headers: plainRows(d.headers),
    query: plainRows(d.params),
    body: bodyOf(d),
    bodyKind: d.bodyKind,
    timeoutMs: typeof timeout === "number" ? timeout : null,
    preRequestScript: d.preScript === "" ? null : d.preScript,
    postResponseScript: d.postScript === "" ? null : d.postScript,
  };
  if (forSend && d.bodyKind === "multipart-form-data") {
    input.multipartParts = d.parts.flatMap((p): MultipartRuntimePart[] =>
      p.type === "file" && p.enabled && p.filePath ? [{ id: p.id, filePath: p.filePath }] : [],
    );
  }
  return input;
}

/** The draft as saved text, to tell whether it changed. */
export const draftKey = (d: Draft): string => JSON.stringify(inputFromDraft(d, "", false));

/** What a draft key says of the request itself, wherever it is placed: the key without the collection and folder. */
export function contentOfKey(key: string): string {
  try {
    const { collectionId: _c, parentFolderId: _f, ...content } = JSON.parse(key) as Record<string, unknown>;
    return JSON.stringify(content);
  } catch {
    return key;
  }
}

/** The parts of a request a save over a change elsewhere merges, and how the page names them. */
const REQUEST_PARTS = [
  "name",
  "method",
  "url",
  "query",
  "headers",
  "authJson",
  "bodyKind",
  "body",
  "timeoutMs",
  "preRequestScript",
  "postResponseScript",
] as const;
const REQUEST_WORDS: Record<(typeof REQUEST_PARTS)[number], string> = {
  name: "name",
  method: "method",
  url: "URL",
  query: "query parameters",
  headers: "headers",
  authJson: "authorization",
  bodyKind: "body type",
  body: "body",
  timeoutMs: "time-out",
  preRequestScript: "pre-request script",
  postResponseScript: "post-response script",
};
const requestWords = (parts: readonly (typeof REQUEST_PARTS)[number][]): string[] => parts.map((p) => REQUEST_WORDS[p]);

/** What changed in the stored request against the request a draft was read as (`base`, its saved key), in words. */
export function requestChanges(base: string, stored: Draft): string[] {
  return requestWords(changedFields(JSON.parse(base) as ApiRequestInput, inputFromDraft(stored, "", false), REQUEST_PARTS));
}

/**
 * The draft's own changes (against `base`, its saved key) applied onto the stored request,
 * where the draft places it: the input to save, or the parts changed both here and elsewhere.
 */
export function mergedRequest(base: string, d: Draft, stored: Draft, workspaceId: string): { input: ApiRequestInput } | { conflicts: string[] } {
  const mine = inputFromDraft(d, workspaceId, false);
  const { merged, conflicts } = mergeFields(JSON.parse(base) as ApiRequestInput, mine, inputFromDraft(stored, workspaceId, false), REQUEST_PARTS);
  if (conflicts.length > 0) return { conflicts: requestWords(conflicts) };
  return { input: { ...merged, workspaceId, collectionId: mine.collectionId, parentFolderId: mine.parentFolderId } };
}

/** A draft read back from storage, with fresh row keys for the lists on screen. */
export function reviveDraft(value: unknown): Draft | null {
  if (!value || typeof value !== "object") return null;
  const d = { ...newDraft(), ...(value as Partial<Draft>) };
  if (typeof d.url !== "string" || typeof d.method !== "string" || !Array.isArray(d.headers)) return null;
  return { ...d, params: rowsOf(d.params ?? []), headers: rowsOf(d.headers), formRows: rowsOf(d.formRows ?? []) };
}

// ---- {{variable}} segments ----

export interface Segment {
  text: string;
  /** The variable's name when the segment is a {{name}} reference. */
  variable?: string;
}

const VARIABLE = /\{\{\s*([^{}\s]+)\s*\}\}/g;

export function variableSegments(text: string): Segment[] {
  const out: Segment[] = [];
  let last = 0;
  for (const m of text.matchAll(VARIABLE)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ text: text.slice(last, at) });
    out.push({ text: m[0], variable: m[1]! });
    last = at + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last) });
  return out;
}

/** The names referenced by a text, once each, in order. */
export const variableNames = (text: string): string[] => [
  ...new Set(variableSegments(text).flatMap((s) => (s.variable ? [s.variable] : []))),
];

/** A variable as the resolver takes it: workspace variables, then the active environment's over them. */
export interface VariableValue {
  key: string;
  value: string;
  isSecret: boolean;
  isEnabled: boolean;
  deletedAt?: string | null;
}

export const SECRET_MASK = "••••••••";

/** The variables a text resolves against, by exact name: the environment's win over the workspace's. */
export function effectiveVariables(
  workspace: readonly VariableValue[],
  environment: readonly VariableValue[],
): Map<string, { value: string; isSecret: boolean }> {
  const out = new Map<string, { value: string; isSecret: boolean }>();
  for (const list of [workspace, environment]) {
    for (const v of list) if (v.isEnabled && !v.deletedAt) out.set(v.key, { value: v.value, isSecret: v.isSecret });
  }
  return out;
}

/** The text to resolve for a preview: each reference to a secret variable is already the mask. */
export function maskSecretReferences(text: string, known: Map<string, { isSecret: boolean }>): string {
  return text.replace(VARIABLE, (whole, name: string) => (known.get(name)?.isSecret ? SECRET_MASK : whole));
}

/** A resolved text with every secret value in it masked (longest first, so none shows in part). */
export function maskSecretValues(text: string, known: Map<string, { value: string; isSecret: boolean }>): string {
  const secrets = [...known.values()]
    .filter((v) => v.isSecret && v.value !== "")
    .map((v) => v.value)
    .sort((a, b) => b.length - a.length);
  let out = text;
  for (const secret of secrets) out = out.split(secret).join(SECRET_MASK);
  return out;
}

/** The names a text refers to that no enabled variable defines, once each. */
export function undefinedVariables(text: string, known: ReadonlyMap<string, unknown>): string[] {
  return variableNames(text).filter((name) => !known.has(name));
}

/** A failed script as the response area tells it: which script, the line if known, the message. */
export interface ScriptFailure {
  script: "Pre-request" | "Post-response";
  code: string;
  /** The line of the script the error was thrown at, when the engine's stack names it. */
  line: number | null;
  /** The first line of the message (the stack's frames are left out). */
  message: string;
}

export function scriptFailures(
  pre: { status: string; error: { code: string; message: string } | null },
  post: { status: string; error: { code: string; message: string } | null },
): ScriptFailure[] {
  const out: ScriptFailure[] = [];
  for (const [script, s] of [
    ["Pre-request", pre],
    ["Post-response", post],
  ] as const) {
    if (s.status !== "failed" && s.status !== "timeout") continue;
    const text = s.error?.message ?? (s.status === "timeout" ? "The script ran past its time limit." : "The script failed.");
    const [first, ...stack] = text.split("\n");
    const at = /:(\d+)(?::\d+)?\)?\s*$/.exec(stack.find((l) => /^\s*at /.test(l)) ?? "");
    out.push({ script, code: s.error?.code ?? s.status.toUpperCase(), line: at ? Number(at[1]) : null, message: first!.trim() });
  }
  return out;
}

// ---- the collections tree ----

export type TreeNode =
  | { kind: "collection"; id: string; name: string; collection: ApiCollection; children: TreeNode[] }
  | { kind: "folder"; id: string; name: string; folder: ApiCollectionFolder; children: TreeNode[] }
  | { kind: "request"; id: string; name: string; request: ApiSavedRequestSummary };

// One collator for every comparison: the same order as localeCompare, without its cost on
// each call (a collection of tens of thousands of requests sorts in a blink).
// The id last: records of one sort order and name keep one order however they were listed.
const names = new Intl.Collator();
export const bySort = <T extends { id: string; sortOrder: number; name: string }>(a: T, b: T) =>
  a.sortOrder - b.sortOrder || names.compare(a.name, b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

/** Collections in their listed order; in each, folders first and then requests, by sort order. */
export function buildTree(
  collections: ApiCollection[],
  folders: ApiCollectionFolder[],
  requests: ApiSavedRequestSummary[],
): TreeNode[] {
  // Each container's folders and requests, gathered in one pass over each list.
  const place = (collectionId: string, parent: string | null) => `${collectionId}\u0000${parent ?? ""}`;
  const group = <T extends { collectionId: string; parentFolderId: string | null; deletedAt?: string | null }>(items: T[]) => {
    const out = new Map<string, T[]>();
    for (const item of items) {
      if (item.deletedAt) continue;
      const key = place(item.collectionId, item.parentFolderId);
      const list = out.get(key);
      if (list) list.push(item);
      else out.set(key, [item]);
    }
    return out;
  };
  const foldersAt = group(folders);
  const requestsAt = group(requests);
  const children = (collectionId: string, parent: string | null): TreeNode[] => {
    const key = place(collectionId, parent);
    return [
      ...(foldersAt.get(key) ?? [])
        .sort(bySort)
        .map((f): TreeNode => ({ kind: "folder", id: f.id, name: f.name, folder: f, children: children(collectionId, f.id) })),
      ...(requestsAt.get(key) ?? [])
        .sort(bySort)
        .map((r): TreeNode => ({ kind: "request", id: r.id, name: r.name, request: r })),
    ];
  };
  return collections.map((c) => ({ kind: "collection", id: c.id, name: c.name, collection: c, children: children(c.id, null) }));
}

/** Where a node sits: its collection and parent folder (null at a collection's top). */
export interface Place {
  collectionId: string;
  parentFolderId: string | null;
}

export const placeOf = (node: TreeNode): Place | null =>
  node.kind === "folder"
    ? { collectionId: node.folder.collectionId, parentFolderId: node.folder.parentFolderId }
    : node.kind === "request"
      ? { collectionId: node.request.collectionId, parentFolderId: node.request.parentFolderId }
      : null;

/** The place inside a container node (a collection or a folder). */
export const insideOf = (node: TreeNode): Place | null =>
  node.kind === "collection"
    ? { collectionId: node.id, parentFolderId: null }
    : node.kind === "folder"
      ? { collectionId: node.folder.collectionId, parentFolderId: node.id }
      : null;

export type DropPosition = "before" | "after" | "inside";

/** The steps of one drop, in order: a move to another place, then the new order there. */
export type DropStep =
  | { op: "moveRequest"; requestId: string; collectionId: string; parentFolderId: string | null }
  | { op: "moveFolder"; folderId: string; parentFolderId: string | null }
  | { op: "reorderRequests"; collectionId: string; parentFolderId: string | null; ids: string[] }
  | { op: "reorderFolders"; collectionId: string; parentFolderId: string | null; ids: string[] };

function findNode(nodes: TreeNode[], id: string): TreeNode | null {
  for (const n of nodes) {
    if (n.id === id) return n;
    if (n.kind !== "request") {
      const inner = findNode(n.children, id);
      if (inner) return inner;
    }
  }
  return null;
}

function childrenAt(tree: TreeNode[], place: Place): TreeNode[] {
  const container = findNode(tree, place.parentFolderId ?? place.collectionId);
  return container && container.kind !== "request" ? container.children : [];
}

const contains = (node: TreeNode, id: string): boolean =>
  node.kind !== "request" && node.children.some((c) => c.id === id || contains(c, id));

/**
 * The steps that put `dragId` before, after or inside `targetId`. Requests and folders keep
 * their own order among their kind; a folder cannot leave its collection or go into itself.
 * Null when the drop does nothing or is not allowed.
 */
export function planDrop(tree: TreeNode[], dragId: string, targetId: string, position: DropPosition): DropStep[] | null {
  const drag = findNode(tree, dragId);
  const target = findNode(tree, targetId);
  if (!drag || !target || drag.id === target.id || drag.kind === "collection") return null;
  const into = position === "inside" || target.kind === "collection" ? insideOf(target) : placeOf(target);
  if (!into) return null;
  const from = placeOf(drag)!;
  if (drag.kind === "folder") {
    if (into.collectionId !== from.collectionId || contains(drag, into.parentFolderId ?? "")) return null;
    if (into.parentFolderId === drag.id) return null;
  }
  const samePlace = from.collectionId === into.collectionId && from.parentFolderId === into.parentFolderId;
  const siblings = childrenAt(tree, into).filter((n) => n.kind === drag.kind && n.id !== drag.id).map((n) => n.id);
  let index = siblings.length;
  if (position !== "inside" && target.kind === drag.kind) {
    const at = siblings.indexOf(target.id);
    if (at >= 0) index = position === "before" ? at : at + 1;
  } else if (position !== "inside" && target.kind !== drag.kind) {
    // Folders are listed before requests: a request dropped beside a folder goes first
    // among the requests, a folder dropped beside a request last among the folders.
    index = drag.kind === "request" ? 0 : siblings.length;
  }
  const ids = [...siblings.slice(0, index), drag.id, ...siblings.slice(index)];
  const steps: DropStep[] = [];
  if (!samePlace) {
    steps.push(
      drag.kind === "request"
        ? { op: "moveRequest", requestId: drag.id, collectionId: into.collectionId, parentFolderId: into.parentFolderId }
        : { op: "moveFolder", folderId: drag.id, parentFolderId: into.parentFolderId },
    );
  } else {
    const before = childrenAt(tree, into).filter((n) => n.kind === drag.kind).map((n) => n.id);
    if (before.join("\n") === ids.join("\n")) return null;
  }
  steps.push({
    op: drag.kind === "request" ? "reorderRequests" : "reorderFolders",
    collectionId: into.collectionId,
    parentFolderId: into.parentFolderId,
    ids,
  });
  return steps;
}

/** A row of the tree on screen: a node and how deep it sits. */
export interface TreeRow {
  node: TreeNode;
  depth: number;
}

/** The visible rows of the tree, depth first, skipping the children of collapsed nodes. */
export function visibleRows(tree: readonly TreeNode[], expanded: ReadonlySet<string>): TreeRow[] {
  const out: TreeRow[] = [];
  pushRows(out, tree, 0, expanded);
  return out;
}

/** Appends the visible rows of `nodes`, at `depth`, to `out`. */
export function pushRows(out: TreeRow[], nodes: readonly TreeNode[], depth: number, expanded: ReadonlySet<string>): void {
  for (const node of nodes) {
    out.push({ node, depth });
    if (node.kind !== "request" && expanded.has(node.id)) pushRows(out, node.children, depth + 1, expanded);
  }
}

// ---- the response ----

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(2)} MiB`;
}

const UTF8_PIECE = 1 << 16;
const utf8Encoder = new TextEncoder();
// Room for the longest piece: a surrogate pair more than the piece, each unit at most 3 bytes.
const utf8Buffer = new Uint8Array(3 * (UTF8_PIECE + 1));

/** The byte length of a text as UTF-8. */
export function utf8Length(text: string): number {
  const counter = new Utf8Counter(text);
  counter.step(Infinity);
  return counter.bytes;
}

/** Counts a text's UTF-8 bytes a slice at a time: `step` takes about `budget` characters and
 * answers whether the whole text is counted. */
export class Utf8Counter {
  private at = 0;
  bytes = 0;

  constructor(private readonly text: string) {}

  step(budget: number): boolean {
    // Encoded natively in pieces (a pair of surrogates is never cut): a loop over each character
    // of a body of megabytes holds the page for tens of milliseconds.
    const text = this.text;
    const until = Math.min(text.length, this.at + budget);
    while (this.at < until) {
      let end = Math.min(text.length, this.at + UTF8_PIECE);
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xd800 && last <= 0xdbff) end++;
      this.bytes += utf8Encoder.encodeInto(text.slice(this.at, end), utf8Buffer).written;
      this.at = end;
    }
    return this.at >= text.length;
  }
}

/** The number of bytes that a padded base64 text holds. */
export function base64Size(text: string): number {
  const pad = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  return Math.max(0, (text.length / 4) * 3 - pad);
}

/** The bytes of a base64 text (the native side writes it; atob refuses anything malformed). */
export function base64Bytes(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export function headerValue(headers: KeyValue[], name: string): string | null {
  const lower = name.toLowerCase();
  return headers.find((h) => h.key.toLowerCase() === lower)?.value ?? null;
}

export const isJsonType = (contentType: string | null) => !!contentType && /[/+]json\b/i.test(contentType);

/** Whether a body is shown indented: its type says JSON, or it begins with a bracket. */
export function readsAsJson(body: string, contentType: string | null): boolean {
  const start = body.trimStart();
  return isJsonType(contentType) || start.startsWith("{") || start.startsWith("[");
}

/** The body indented when it reads as JSON; else as it came. */
export function prettyBody(body: string, contentType: string | null): string {
  const t = body.trimStart();
  if (!isJsonType(contentType) && !(t.startsWith("{") || t.startsWith("["))) return body;
  try {
    return JSON.stringify(JSON.parse(body), null, 2);
  } catch {
    return body;
  }
}

/**
 * Indents JSON text a slice at a time, so that a body of many megabytes is laid out without
 * holding the page for long: `step` takes about `budget` bytes of its UTF-8 form (a string or
 * number is never split) and answers whether the whole text is done. The result is the text of
 * JSON.stringify(value, null, 2), with strings and numbers kept as written. The work is done on
 * the UTF-8 bytes (given, or made from a text; a text's unpaired surrogate becomes U+FFFD), one
 * buffer written and decoded once at the end: building it from a string per token cost more than
 * twice as much. `text()` is null when the brackets do not pair up (the text is not JSON).
 */
export class JsonIndenter {
  private readonly source: Uint8Array;
  private at = 0;
  private out: Uint8Array;
  private n = 0;
  private readonly closers: number[] = [];
  private justOpened = false;
  private broken = false;
  private result: string | null = null;

  constructor(source: string | Uint8Array) {
    this.source = typeof source === "string" ? new TextEncoder().encode(source) : source;
    // Room for the indented text of most bodies, so that it is seldom copied to grow.
    this.out = new Uint8Array(Math.max(1024, this.source.length * 2));
  }

  step(budget: number): boolean {
    const t = this.source;
    const length = t.length;
    const end = Math.min(length, this.at + budget);
    let at = this.at;
    while (at < end) {
      const c = t[at]!;
      if (c === SPACE || c === LF || c === CR || c === TAB) {
        at++;
      } else if (c === OPEN_BRACE || c === OPEN_BRACKET) {
        this.value();
        this.put(c);
        // The closing bracket's code is two past the opening one's.
        this.closers.push(c + 2);
        this.justOpened = true;
        at++;
      } else if (c === CLOSE_BRACE || c === CLOSE_BRACKET) {
        if (this.closers.pop() !== c) this.broken = true;
        if (this.justOpened) this.justOpened = false;
        else this.newline();
        this.put(c);
        at++;
      } else if (c === COMMA) {
        this.put(COMMA);
        this.newline();
        at++;
      } else if (c === COLON) {
        this.put(COLON);
        this.put(SPACE);
        at++;
      } else {
        this.value();
        let stop = at + 1;
        if (c === QUOTE) {
          let close = at;
          for (;;) {
            close = t.indexOf(QUOTE, close + 1);
            if (close < 0) break;
            let slashes = 0;
            while (t[close - 1 - slashes] === BACKSLASH) slashes++;
            if (slashes % 2 === 0) break;
          }
          if (close < 0) {
            this.broken = true;
            close = length - 1;
          }
          stop = close + 1;
        } else {
          while (stop < length && !DELIMITER[t[stop]!]) stop++;
        }
        this.copy(at, stop);
        at = stop;
      }
    }
    this.at = at;
    return at >= length;
  }

  /**
   * The indented text, once done; null when the text is not JSON. It is decoded on the first
   * call (for a long text, the longest step of all), so that a caller working in slices can give
   * that its own slice.
   */
  text(): string | null {
    if (this.at < this.source.length || this.broken || this.closers.length > 0) return null;
    if (this.result === null) {
      this.result = new TextDecoder().decode(this.out.subarray(0, this.n));
      this.out = new Uint8Array(0);
    }
    return this.result;
  }

  // The first member or element after an opening bracket starts its own line.
  private value(): void {
    if (!this.justOpened) return;
    this.justOpened = false;
    this.newline();
  }

  private newline(): void {
    const spaces = 2 * this.closers.length;
    this.room(1 + spaces);
    const out = this.out;
    let n = this.n;
    out[n++] = LF;
    for (let i = 0; i < spaces; i++) out[n++] = SPACE;
    this.n = n;
  }

  private put(c: number): void {
    this.room(1);
    this.out[this.n++] = c;
  }

  /** Copies the source's bytes [from, to): a long run at once, a short one byte by byte (cheaper than a view of it). */
  private copy(from: number, to: number): void {
    this.room(to - from);
    const out = this.out;
    const t = this.source;
    let n = this.n;
    if (to - from > 64) {
      out.set(t.subarray(from, to), n);
      n += to - from;
    } else {
      for (let i = from; i < to; i++) out[n++] = t[i]!;
    }
    this.n = n;
  }

  private room(more: number): void {
    if (this.n + more <= this.out.length) return;
    let size = this.out.length * 2;
    while (size < this.n + more) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.out.subarray(0, this.n));
    this.out = grown;
  }
}

const [SPACE, LF, CR, TAB, QUOTE, COMMA, COLON, BACKSLASH] = [32, 10, 13, 9, 34, 44, 58, 92];
const [OPEN_BRACE, CLOSE_BRACE, OPEN_BRACKET, CLOSE_BRACKET] = [123, 125, 91, 93];
// The bytes that end a number or a word (true, false, null): white space and JSON's punctuation.
const DELIMITER: boolean[] = Array.from({ length: 256 }, (_, c) => " \n\r\t{}[]\",:".includes(String.fromCharCode(c)));

export const statusClass = (status: number) =>
  status >= 500 ? "status-5" : status >= 400 ? "status-4" : status >= 300 ? "status-3" : "status-2";

/** A fresh id for a send or a multipart part. */
export function newId(prefix: string): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return prefix + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// ---- collection import ----

const IMPORT_WARNINGS: Record<string, string> = {
  openapiProjection: "Read as an OpenAPI document: its operations become requests.",
  environmentsSeparate: "The document holds environments; they are imported separately, not with the collection.",
  scriptCompatibility: "Some requests have scripts: check that they run here as they did before.",
  redactedValues: "Some values were left out when the file was written and read <redacted>: enter them again before sending.",
  unsupportedScriptApi: "Some scripts use functions this program does not offer; they are imported unchanged.",
  reselectFiles: "Some requests send files: pick the files again before sending them.",
  postmanUnsupported: "Parts of the Postman collection that this program does not keep are left out.",
  inheritedSettingsFlattened: "Auth and scripts set on the collection or its folders are copied into each request.",
  variablesNotImported: "The collection's own variables are not imported; define them in the workspace or an environment.",
  unsupportedBody: "Some request bodies are of a kind this program does not send; they are left out.",
  unsupportedAuth: "Some requests use an auth kind this program does not offer; it is left out.",
  namesTruncated: "Some names are longer than 120 characters; they are cut to 120.",
  emptyTagSkipped: "A tag without a name is left out; its operations are imported outside any folder.",
  webhooksNotImported:
    "The document's webhooks describe requests the API sends, not ones to send to it; they are not imported.",
};

/** The text of an import warning code; an unknown code is shown as it is. */
export const importWarningText = (code: string): string => IMPORT_WARNINGS[code] ?? code;

// ---- failed sends ----

/**
 * What the response area says when a send got no response: the failure in the words of the
 * page's one sentence table, with its code as the detail.
 */
export function sendFailureText(r: { httpError: string | null; httpErrorCode: string | null }): string {
  if (r.httpError === null && r.httpErrorCode === null) return "No response.";
  return errorLine(r.httpErrorCode ?? "HTTP_ERROR", r.httpError ?? "");
}

/** A script's error as a sentence of the table. */
export function scriptErrorText(e: { code: string; message: string }): string {
  return errorLine(e.code, e.message);
}
