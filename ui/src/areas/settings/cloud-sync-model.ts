// What the account and cloud sync panes show, worked out from the records.

import type {
  AccountState,
  BlockedResolution,
  CloudWorkspace,
  DiscardedLocalRecord,
  HeldRemoteEntity,
  SyncAccountContext,
  SyncConflict,
  SyncDiagnostics,
  SyncSecretNotice,
  SyncStatus,
} from "../../native/commands/cloud";
import { plural } from "../../ui/text";

/** The event the window shell sends when the program is opened through its link scheme. */
export const DEEP_LINK_EVENT = "deep-link://new-url";

/** The first sign-in callback among the links of a deep-link event, if any. */
export function signInLink(payload: unknown): string | null {
  const links = Array.isArray(payload) ? payload : [payload];
  for (const link of links) {
    if (typeof link === "string" && link.startsWith("ostrel://auth/")) return link;
  }
  return null;
}

export type Tone = "ok" | "warn" | "off" | "error";

export function accountText(state: AccountState): { label: string; tone: Tone; detail: string } {
  switch (state.kind) {
    case "signedOut":
      return { label: "Signed out", tone: "off", detail: "Sign in to keep your workspaces in step across your computers." };
    case "signingIn":
      return {
        label: "Signing in",
        tone: "warn",
        detail: "Finish signing in in your browser. The page sends you back to Ostrel when it is done.",
      };
    case "signedIn":
      return { label: "Signed in", tone: "ok", detail: `Signed in as ${state.profile.email}.` };
  }
}

/** The account card's title: the person's name when the account has one, the e-mail being in the line below. */
export function accountTitle(state: AccountState): string {
  if (state.kind !== "signedIn") return "Ostrel account";
  const p = state.profile;
  const who = p.displayName ?? p.username;
  return who && who !== p.email ? who : "Ostrel account";
}

/** A sync store problem after sign-in, or null when there is none. */
export function contextProblem(context: SyncAccountContext): string | null {
  return context.kind === "error"
    ? `Signed in, but Cloud Sync could not set up the account on this computer: ${problemText(context.code)} It tries again the next time this page loads.`
    : null;
}

const STATE_WORDS: Record<string, { label: string; tone: Tone }> = {
  preparing: { label: "Preparing", tone: "warn" },
  uploading: { label: "Uploading", tone: "warn" },
  downloading: { label: "Downloading", tone: "warn" },
  reconciling: { label: "Catching up", tone: "warn" },
  active: { label: "In sync", tone: "ok" },
  paused: { label: "Paused", tone: "off" },
  conflict: { label: "Conflict", tone: "error" },
  error: { label: "Stopped", tone: "error" },
};

/** A service or store time in the person's own zone and format; the text as it is if unreadable. */
export function when(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

/** What Cloud Sync's codes mean, in sentences. */
const PROBLEM_WORDS: Record<string, string> = {
  cloud_sync_unauthorized: "Ostrel is not signed in to your account any more. Sign in again under Account.",
  cloud_sync_protocol_incompatible: "The cloud service speaks another version of sync. Update Ostrel on this computer.",
  cloud_sync_compatibility_waiting:
    "Some changes need a newer version of Ostrel or of the cloud service. Sync goes on once both can read them.",
  cloud_sync_not_found: "The workspace or record was not found in the cloud.",
  cloud_sync_invalid_data: "The cloud service sent something Ostrel could not read. Sync tries again later.",
  cloud_sync_transport_failed: "The cloud service could not be reached or did not answer. Sync tries again later.",
  cloud_sync_storage_failed: "This computer's database could not be read or written.",
  cloud_sync_core_apply_failed: "A change from the cloud could not be saved on this computer.",
  cloud_sync_account_changed: "The signed-in account changed while syncing. Sync starts again for the new account.",
  cloud_sync_conflict: "The same records were changed here and on another computer. Settle the conflicts below.",
  remote_local_conflict: "The same records were changed here and on another computer. Settle the conflicts below.",
  cloud_sync_local_workspace_not_empty: "This computer's workspace is not empty, so it was not replaced.",
  cloud_sync_workspace_name_conflict: "A workspace with the same name is already on this computer.",
  cloud_sync_safe_replace_unavailable: "This computer's copy cannot be replaced safely.",
  cloud_sync_cloud_workspace_not_empty: "The workspace in the cloud already holds data; it was not overwritten or merged.",
  cloud_sync_dead_letter_blocked: "The cloud service refused a change. Settle it below; sync of this workspace waits until then.",
  cloud_sync_permanent_failure: "The cloud service refused a request and will not take it as it is.",
  cloud_sync_workspace_owned_by_another_account: "This workspace is synced with another account.",
  cloud_sync_workspace_ownership_ambiguous:
    "This workspace was synced with more than one account before, so sync stopped to keep it safe.",
  cloud_sync_workspace_ownership_invariant: "This computer's record of the workspace's sync is inconsistent.",
  cloud_sync_snapshot_required: "The cloud needs this computer to download the workspace afresh.",
  cloud_sync_workspace_deleted: "The workspace was deleted in the cloud. What is on this computer is kept.",
  cloud_sync_keep_local_name_taken:
    "Another record in the cloud has this name now. Rename this computer's record first and keep it then, or use the cloud version.",
};

/** A code of Cloud Sync as a sentence. */
export function problemText(code: string): string {
  return PROBLEM_WORDS[code] ?? "Cloud Sync met a problem; the diagnostics name it.";
}

/** A failed sync command in words: its code's sentence when Cloud Sync has one, else the page's own sentence. */
export function syncErrorText(e: unknown, fallback: (e: unknown) => string): string {
  const code = (e as { code?: unknown } | null)?.code;
  const words = typeof code === "string" ? PROBLEM_WORDS[code] : undefined;
  return words ?? fallback(e);
}

const REFUSAL_WORDS: Record<string, string> = {
  invalid_sync_entity: "The cloud service found the record invalid.",
  invalid_parent_entity: "It belongs to a record the cloud does not have.",
  operation_id_reuse: "The cloud service took it for a change it had seen already.",
  secret_value_not_allowed: "It carried a secret value, and secret values never leave this computer.",
  sensitive_variable_payload: "It looks like a secret that is not marked secret, so it was not sent.",
  payload_too_large: "It is too large for the cloud service.",
  request_too_large: "It is too large for the cloud service.",
};

/** Why the service refused a change, in a sentence. */
export function refusalText(code: string): string {
  return REFUSAL_WORDS[code] ?? PROBLEM_WORDS[code] ?? "The cloud service refused it.";
}

/** The time a wait the cloud service asked for ends, while it lasts: the next try, after a refusal that asked to wait. */
export function waitUntil(d: SyncDiagnostics | null | undefined, now: Date = new Date()): Date | null {
  if (!d || !d.nextRetryAt) return null;
  const asked = d.lastServerErrorCode === "rate_limited" || d.lastHttpStatus === 429 || d.lastHttpStatus === 503;
  const at = new Date(d.nextRetryAt);
  return asked && !Number.isNaN(at.getTime()) && at > now ? at : null;
}

/** What the row says of a wait the service asked for. */
export function waitText(until: Date): string {
  return `The cloud service asked Ostrel to wait; sync resumes at ${until.toLocaleTimeString()}.`;
}

export interface StatusContext {
  /** The workspace's diagnostics, when read. */
  diagnostics?: SyncDiagnostics | null;
  /** Sync of the workspace is being switched on (its first run may not have a binding yet). */
  starting?: boolean;
  now?: Date;
}

/** Why this computer's own changes wait while sync waits for a newer version. */
export const UPLOADS_WAIT =
  "Changes made on this computer wait to upload as well: a sync uploads them only after it has taken the cloud's changes, and the service can take them.";

/** The badge and the line under it for one workspace's sync status. */
export function statusText(
  status: SyncStatus,
  globalEnabled: boolean,
  context: StatusContext = {},
): { label: string; tone: Tone; detail: string } {
  const b = status.binding;
  if (!b) {
    if (context.starting) return { label: "Preparing", tone: "warn", detail: "Setting up sync of this workspace…" };
    return { label: "Not synced", tone: "off", detail: "This workspace stays on this computer only." };
  }
  if (status.running) return { label: "Syncing", tone: "warn", detail: progressText(status) };
  const until = waitUntil(context.diagnostics, context.now);
  if (until && b.syncEnabled && globalEnabled && b.state !== "conflict") {
    return { label: "Waiting", tone: "warn", detail: `${waitText(until)} ${pendingText(status)}` };
  }
  let words = STATE_WORDS[b.state] ?? { label: b.state, tone: "warn" as Tone };
  // Waiting for a newer version is no failure of this computer's: the run goes on once it can.
  if (b.lastError === "cloud_sync_compatibility_waiting" && (b.state === "error" || b.state === "reconciling"))
    words = { label: "Waiting for an update", tone: "warn" };
  const held = status.heldCount;
  if (held > 0 && b.state === "active") words = { label: "Held back", tone: "warn" };
  const parts: string[] = [];
  if (!b.syncEnabled) parts.push("Sync is turned off for this workspace.");
  else if (!globalEnabled) parts.push("Cloud Sync is switched off for your account.");
  if (b.state === "uploading" && b.initialTotal > 0) parts.push(`First upload: ${b.initialConfirmed} of ${b.initialTotal}.`);
  if (status.conflictCount > 0) parts.push(`${plural(status.conflictCount, "conflict")} to settle.`);
  if (status.deadCount > 0) parts.push(`${plural(status.deadCount, "change")} refused by the service.`);
  if (held > 0) parts.push(`${plural(held, "record")} from the cloud held back, named below.`);
  const repeated =
    (status.conflictCount > 0 && (b.lastError === "remote_local_conflict" || b.lastError === "cloud_sync_conflict")) ||
    (status.deadCount > 0 && b.lastError === "cloud_sync_dead_letter_blocked");
  if (b.lastError && b.state !== "active" && !repeated) parts.push(problemText(b.lastError));
  // A run takes the cloud's changes before it uploads: while it waits, so do this computer's.
  if (words.label === "Waiting for an update") parts.push(UPLOADS_WAIT);
  parts.push(pendingText(status));
  parts.push(b.lastSuccessAt ? `Last synced ${when(b.lastSuccessAt)}.` : "Not synced yet.");
  return { label: words.label, tone: words.tone, detail: parts.join(" ") };
}

/** What a running sync is doing, from the status it leaves as it goes. */
function progressText(status: SyncStatus): string {
  const b = status.binding;
  const sending = status.inFlightCount + status.pendingCount + status.uncertainCount;
  if (b && b.initialTotal > 0 && b.initialConfirmed < b.initialTotal)
    return `Uploading this workspace: ${b.initialConfirmed} of ${plural(b.initialTotal, "record")} in the cloud so far.`;
  if (sending > 0) return `Sending ${plural(sending, "change")} to the cloud…`;
  return "Looking for changes from your other computers…";
}

function pendingText(status: SyncStatus): string {
  const waiting = status.pendingCount + status.uncertainCount + status.inFlightCount;
  return waiting === 0 ? "Nothing waiting to upload." : `${plural(waiting, "change")} waiting to upload.`;
}

const KIND_WORDS: Record<string, string> = {
  workspace: "Workspace",
  connection: "Connection",
  workspaceVariable: "Variable",
  workspaceEnvironment: "Environment",
  workspaceEnvironmentVariable: "Environment variable",
  apiCollection: "Collection",
  apiFolder: "Folder",
  apiRequest: "Request",
  sshTask: "SSH task",
  sshTaskStep: "SSH task step",
};

export function kindText(entityType: string): string {
  return KIND_WORDS[entityType] ?? "Record";
}

const HELD_WORDS: Record<string, { why: string; todo: string }> = {
  entity_type_unknown: {
    why: "is of a kind this version of Ostrel does not know",
    todo: "Update Ostrel on this computer; the record and everything after it are taken then.",
  },
  payload_unsupported: {
    why: "was saved by a newer version of Ostrel",
    todo: "Update Ostrel on this computer; the record and everything after it are taken then.",
  },
  payload_invalid: {
    why: "cannot be read: the computer that sent it wrote it wrongly",
    todo:
      "Update Ostrel on this computer. If it stays unreadable, fix or delete it on the computer that changed it, then download the workspace from the cloud again.",
  },
  parent_missing: {
    why: "belongs to a folder, collection or task that is not in the cloud",
    todo: "Sync the computer that made it, or delete the record there; then sync again.",
  },
  apply_failed: {
    // A clash with a named record of this computer is said in heldText; without one nothing here is to blame by name.
    why: "could not be saved here: the workspace on this computer cannot take it as it is now",
    todo: "Sync again once this computer has the cloud's other changes; if it stays held, change or delete the record on the computer that changed it.",
  },
  too_large: {
    why: "is too large to download",
    todo: "Make it smaller on the computer that changed it; its next change is taken then.",
  },
};

/** What holds one remote record back and what the person can do about it, in a sentence without codes or ids:
 * the record by its kind and name, and for a clash the record of this computer that holds the same name. */
export function heldText(h: HeldRemoteEntity): { title: string; why: string; todo: string } {
  const words = HELD_WORDS[h.reason] ?? { why: "is held back", todo: "Sync again later." };
  const kind = KIND_WORDS[h.entityType];
  const name = h.entityName ? ` “${h.entityName}”` : "";
  const title = kind ? (name ? `The ${kind.toLowerCase()}${name} from the cloud` : `A ${kind.toLowerCase()} from the cloud`) : `A record${name} from the cloud`;
  let why = kind || h.reason !== "entity_type_unknown" ? words.why : "is of a kind this version of Ostrel does not know";
  let todo = words.todo;
  if (h.reason === "apply_failed" && h.clashesWith && kind) {
    why = `could not be saved here: this computer's ${kind.toLowerCase()} “${h.clashesWith}” has the same name`;
    todo = `Rename or delete this computer's “${h.clashesWith}”; the next sync takes the cloud's then.`;
  }
  return { title, why, todo };
}

/** Reasons that keep the pull from applying later changes until the record can be read; the pull goes past the others. */
const STOPS_THE_PULL = new Set(["entity_type_unknown", "payload_unsupported", "payload_invalid"]);

/** The held notice's first sentence: how many records are held (all of them, named or not) and what that does to
 * the rest of the workspace's changes. */
export function heldTitle(count: number, named: HeldRemoteEntity[]): string {
  const head = count === 1 ? "A record from the cloud is held back" : `${count} records from the cloud are held back`;
  const stops = named.filter((h) => STOPS_THE_PULL.has(h.reason)).length;
  if (stops === 0)
    return `${head}; the rest of the workspace syncs, and ${count === 1 ? "the record waits" : "each waits"} until what holds it back is settled.`;
  // A list cut short names the first of each reason, so what it leaves out is of the reasons it shows.
  const which = stops === named.length ? (count === 1 ? "it" : "them") : stops === 1 ? "the one it cannot read yet" : "those it cannot read yet";
  return `${head}; other changes from the cloud wait until this computer can read ${which}.`;
}

/** The line after a held list that names only some: how many more there are, or null when every one is named. */
export function heldMoreText(count: number, named: number): string | null {
  const more = count - named;
  if (more <= 0) return null;
  return `${more === 1 ? "One more record is" : `${more} more records are`} held back for the same reasons as those above.`;
}

/** The record a diagnostic event is about, by its kind and, when a held record tells it, its name: never its id. */
export function eventSubject(e: { entityType: string | null; entityId: string | null }, held: HeldRemoteEntity[]): string {
  if (!e.entityType) return "";
  const named = held.find((h) => h.entityType === e.entityType && h.entityId === e.entityId && h.entityName);
  return named ? `${kindText(e.entityType)} “${named.entityName}”` : kindText(e.entityType);
}

/** One local record that using the cloud version would discard. */
export function discardText(d: DiscardedLocalRecord): string {
  const name = d.entityName ? `“${d.entityName}”` : "without a name";
  return `${kindText(d.entityType)} ${name}${d.neverSynced ? " (never synced)" : " (changes not uploaded yet)"}`;
}

/** A name for the entity of a conflict, from either side's payload. */
export function conflictTitle(c: SyncConflict): string {
  const name = payloadName(c.localPayload) ?? payloadName(c.remotePayload);
  return `${kindText(c.entityType)} ${name ? `“${name}”` : "without a name"}`;
}

// The kinds whose name (or key) a unique index guards, and whether it ignores ASCII case.
const UNIQUE_NAMES: Record<string, { caseless: boolean }> = {
  workspace: { caseless: true },
  workspaceVariable: { caseless: false },
  workspaceEnvironment: { caseless: true },
  workspaceEnvironmentVariable: { caseless: false },
  apiCollection: { caseless: true },
};

/**
 * The other conflict to settle before the cloud's version of `c` can be used: the one whose
 * record on this computer holds the unique name the cloud gives `c`, while the cloud frees that
 * name (it deletes the record or gives it another name). None when `c` waits for no other.
 */
export function settleFirst(c: SyncConflict, all: readonly SyncConflict[]): SyncConflict | null {
  const rule = UNIQUE_NAMES[c.entityType];
  const wanted = c.operation === "upsert" ? payloadName(c.remotePayload) : null;
  if (!rule || !wanted) return null;
  const same = (a: string | null) =>
    a !== null && (rule.caseless ? a.toLowerCase() === wanted.toLowerCase() : a === wanted);
  if (same(payloadName(c.localPayload))) return null;
  return (
    all.find(
      (o) =>
        o !== c &&
        o.entityType === c.entityType &&
        o.entityId !== c.entityId &&
        same(payloadName(o.localPayload)) &&
        (o.operation === "delete" || !same(payloadName(o.remotePayload))),
    ) ?? null
  );
}

/** What the card of a conflict says when another one must be settled before it. */
export function settleFirstText(first: SyncConflict): string {
  const name = payloadName(first.localPayload) ?? "";
  return `Settle the ${kindText(first.entityType).toLowerCase()} “${name}” first: the cloud's version of this one takes the name that one has on this computer.`;
}

/** A rename of one of this computer's records that a blocked way advises, to be done from the card. */
export interface RenameAdvice {
  entityType: string;
  entityId: string;
  from: string;
  to: string;
}

export interface ConflictChoice {
  /** Whether the card offers the button: settling this way would not be refused now. */
  offered: boolean;
  /** Why it is not offered and what to settle first; null while offered. */
  note: string | null;
  /** The rename of this computer's record the note advises, where one frees the way; null otherwise. */
  rename?: RenameAdvice | null;
}

/** The name a renamed record of this computer takes: its name marked as this computer's. */
export function renamedHere(name: string): string {
  return `${name} (this computer)`;
}

/** The button's words for an advised rename. */
export function renameText(r: RenameAdvice): string {
  return `Rename this computer's ${kindText(r.entityType).toLowerCase()} “${r.from}” to “${r.to}”`;
}

/**
 * The two ways to settle a conflict as its card offers them. A way the engine reports blocked (another
 * record holds the unique name it needs, this computer deleted the parent the cloud's version belongs in,
 * or has not received that parent yet) is not offered, and its note names what to settle first: that
 * other conflict when the record is in conflict here too, else this computer's record to rename (or, for
 * a deleted parent, that parent; for one not received yet, a sync).
 */
export function conflictChoices(
  c: SyncConflict,
  all: readonly SyncConflict[],
): { keepLocal: ConflictChoice; useRemote: ConflictChoice } {
  const blocked = (resolution: BlockedResolution["resolution"]) =>
    (c.blockedResolutions ?? []).find((b) => b.resolution === resolution) ?? null;
  const inConflict = (b: BlockedResolution) =>
    all.find((o) => o !== c && o.entityType === b.entityType && o.entityId === b.entityId) ?? null;
  const what = (b: BlockedResolution) => `${kindText(b.entityType).toLowerCase()} “${b.entityName ?? ""}”`;
  const offered: ConflictChoice = { offered: true, note: null };

  let keepLocal = offered;
  const keep = blocked("keepLocal");
  if (keep) {
    const other = keep.inConflict ? inConflict(keep) : null;
    const own = keep.entityName ?? payloadName(c.localPayload);
    keepLocal = {
      offered: false,
      note: other
        ? `Settle the ${kindText(other.entityType).toLowerCase()} “${payloadName(other.localPayload) ?? keep.entityName ?? ""}” first: the cloud's version of that one has the name this one has on this computer.`
        : `Rename this computer's ${what(keep)} first to keep its version: another ${kindText(keep.entityType).toLowerCase()} in the cloud already has that name.`,
      // This computer's record of the conflict holds that name here.
      rename: other || !own ? null : { entityType: c.entityType, entityId: c.entityId, from: own, to: renamedHere(own) },
    };
  }

  let useRemote = offered;
  const use = blocked("useRemote");
  const other = use?.inConflict ? inConflict(use) : null;
  const waitsFor = other ?? (use ? null : settleFirst(c, all));
  if (use?.reason === "parentNotPulled") {
    const parent = kindText(use.entityType).toLowerCase();
    useRemote = {
      offered: false,
      note: `The cloud's version of this one belongs in ${use.entityName ? `the ${parent} “${use.entityName}”` : `a ${parent}`}, which this computer has not received yet: sync, then use the cloud version.`,
    };
  } else if (use?.reason === "parentDeleted") {
    useRemote = {
      offered: false,
      note: other
        ? `Settle the ${kindText(other.entityType).toLowerCase()} “${payloadName(other.localPayload) ?? use.entityName ?? ""}” first: the cloud's version of this one belongs in it, and this computer deleted it.`
        : `The cloud's version of this one belongs in the ${what(use)}, which this computer deleted: only this computer's version can be kept.`,
    };
  } else if (waitsFor) {
    useRemote = { offered: false, note: settleFirstText(waitsFor) };
  } else if (use) {
    useRemote = {
      offered: false,
      note: `Rename or delete this computer's ${what(use)} first to use the cloud version: the cloud's version of this one takes that name.`,
      rename: use.entityName
        ? { entityType: use.entityType, entityId: use.entityId, from: use.entityName, to: renamedHere(use.entityName) }
        : null,
    };
  }
  return { keepLocal, useRemote };
}

function payloadName(payload: unknown): string | null {
  if (typeof payload !== "object" || payload === null) return null;
  const record = payload as Record<string, unknown>;
  for (const key of ["name", "key"]) {
    if (typeof record[key] === "string" && record[key] !== "") return record[key] as string;
  }
  return null;
}

const FIELD_WORDS: Record<string, string> = {
  name: "Name",
  key: "Name",
  value: "Value",
  url: "URL",
  method: "Method",
  headers: "Headers",
  query: "Query parameters",
  body: "Body",
  bodyKind: "Body type",
  authJson: "Authorization",
  settingsJson: "Settings",
  preRequestScript: "Script before sending",
  postResponseScript: "Script after the response",
  description: "Description",
  isSecret: "Secret",
  isEnabled: "Turned on",
  sortOrder: "Position",
  collectionId: "Collection",
  parentFolderId: "Folder",
  environmentId: "Environment",
  host: "Host",
  port: "Port",
  username: "User name",
  config: "Settings",
  configJson: "Settings",
  stepType: "Step type",
  createdAt: "Created",
  updatedAt: "Last changed",
  deletedAt: "Deleted",
};

/** Bookkeeping fields: shown after the fields a person changed. */
const BOOKKEEPING = new Set(["createdAt", "updatedAt", "deletedAt", "sortOrder", "id", "workspaceId"]);

function fieldLabel(key: string): string {
  if (FIELD_WORDS[key]) return FIELD_WORDS[key];
  const words = key.replace(/Json$/, "").replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** Fields that hold the id of another record, and how one that is not on this computer reads. */
const REFERENCE_WORDS: Record<string, string> = {
  collectionId: "a collection not on this computer",
  parentFolderId: "a folder not on this computer",
  environmentId: "an environment not on this computer",
  taskId: "a task not on this computer",
};

const AUTH_PLAIN_FIELDS = new Set(["key", "type", "addto", "username"]);

/** Auth settings with each empty secret member read as the marker: this release sends an empty secret as
 * the marker, an earlier one as empty text, and both mean the same. */
function withSecretsMarked(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(withSecretsMarked);
  if (!value || typeof value !== "object") return value;
  return Object.fromEntries(
    Object.entries(value as Record<string, unknown>).map(([k, v]) => [
      k,
      v === "" && !AUTH_PLAIN_FIELDS.has(k.toLowerCase()) ? "<redacted>" : withSecretsMarked(v),
    ]),
  );
}

/** A field's value in words: text as it is, yes/no, lists and objects one entry a line, JSON text read first;
 * a reference to another record by that record's name (from `names`, by id), never by its id. */
export function valueText(key: string, value: unknown, names?: ReadonlyMap<string, string>): string {
  if (value === null || value === undefined || value === "") return "none";
  if (typeof value === "string" && REFERENCE_WORDS[key]) {
    const name = names?.get(value);
    return name ? `“${name}”` : REFERENCE_WORDS[key];
  }
  if (typeof value === "boolean") return value ? "yes" : "no";
  if (typeof value === "string") {
    if (key === "createdAt" || key === "updatedAt" || key === "deletedAt") return when(value);
    if (/Json$/.test(key)) {
      try {
        const parsed: unknown = JSON.parse(value);
        return valueText("", key === "authJson" ? withSecretsMarked(parsed) : parsed);
      } catch {
        return value;
      }
    }
    return value;
  }
  if (typeof value === "number") return String(value);
  if (Array.isArray(value)) {
    if (value.length === 0) return "none";
    return value
      .map((item) => {
        if (item && typeof item === "object") {
          const r = item as Record<string, unknown>;
          const label = r.key ?? r.name;
          if (typeof label === "string") {
            const off = r.enabled === false || r.isEnabled === false ? " (off)" : "";
            return `${label}: ${valueText("", r.value ?? null)}${off}`;
          }
        }
        return valueText("", item);
      })
      .join("\n");
  }
  if (typeof value === "object") {
    const entries = Object.entries(value as Record<string, unknown>).filter(([, v]) => v !== null && v !== undefined);
    if (entries.length === 0) return "none";
    return entries.map(([k, v]) => `${fieldLabel(k)}: ${valueText(k, v).replace(/\n/g, "; ")}`).join("\n");
  }
  return String(value);
}

export interface ConflictField {
  key: string;
  label: string;
  local: string;
  remote: string;
  differs: boolean;
}

/** The fields of a conflict's two sides in words: those that differ first (what a person changed before
 * the bookkeeping), then the rest. A side that is missing reads as `missing` throughout. */
export function conflictFields(
  c: SyncConflict,
  localMissing: string,
  remoteMissing: string,
  names?: ReadonlyMap<string, string>,
): ConflictField[] {
  const asRecord = (p: unknown) => (p && typeof p === "object" && !Array.isArray(p) ? (p as Record<string, unknown>) : null);
  const local = asRecord(c.localPayload);
  const remote = asRecord(c.remotePayload);
  const keys = [...new Set([...Object.keys(local ?? {}), ...Object.keys(remote ?? {})])];
  const fields = keys.map((key) => {
    const l = local ? valueText(key, local[key], names) : localMissing;
    const r = remote ? valueText(key, remote[key], names) : remoteMissing;
    return { key, label: fieldLabel(key), local: l, remote: r, differs: l !== r };
  });
  const rank = (f: ConflictField) => (f.differs ? (BOOKKEEPING.has(f.key) ? 1 : 0) : 2);
  return fields.sort((a, b) => rank(a) - rank(b));
}

/** Whether a field is one a person reads first: it differs and is not bookkeeping. */
export function changedByPerson(f: ConflictField): boolean {
  return f.differs && !BOOKKEEPING.has(f.key);
}

/** What each side of a conflict did: a delete on one side beside a change on the other, or the fields each side
 * changed from the version both started from (where this computer kept it; else the fields that differ). */
export function conflictSummary(
  c: SyncConflict,
  fields: readonly ConflictField[],
  names?: ReadonlyMap<string, string>,
): string {
  const deletedHere = c.localPayload === null || c.localPayload === undefined;
  const deletedThere = c.operation === "delete";
  if (deletedHere && deletedThere) return "Deleted on both computers.";
  if (deletedThere) return "Deleted on another computer; changed on this computer.";
  if (deletedHere) return "Deleted on this computer; changed on another computer.";
  const changed = fields.filter(changedByPerson);
  if (changed.length === 0) return "Both sides hold the same values; only when they were saved differs.";
  const labels = (list: readonly ConflictField[]) => list.map((f) => f.label).join(", ");
  const base = c.basePayload && typeof c.basePayload === "object" && !Array.isArray(c.basePayload)
    ? (c.basePayload as Record<string, unknown>)
    : null;
  if (!base) return `Differs on the two computers: ${labels(changed)}.`;
  const was = (f: ConflictField) => valueText(f.key, base[f.key], names);
  const here = changed.filter((f) => f.local !== was(f) && f.remote === was(f));
  const there = changed.filter((f) => f.remote !== was(f) && f.local === was(f));
  const both = changed.filter((f) => f.local !== was(f) && f.remote !== was(f));
  const parts: string[] = [];
  if (here.length > 0) parts.push(`Changed on this computer: ${labels(here)}.`);
  if (there.length > 0) parts.push(`Changed on another computer: ${labels(there)}.`);
  if (both.length > 0) parts.push(`Changed on both computers: ${labels(both)}.`);
  return parts.join(" ");
}

/** One side of a conflict as text: the payload indented, or why there is none. */
export function sideText(payload: unknown, missing: string): string {
  return payload === null || payload === undefined ? missing : JSON.stringify(payload, null, 2);
}

export function remoteSideMissing(c: SyncConflict): string {
  return c.operation === "delete" ? "Deleted on another computer." : "No remote version was stored.";
}

export function secretText(c: SyncConflict): string | null {
  if (c.localSecretPresent === null) return null;
  return c.localSecretPresent
    ? "The secret value on this computer is kept; it is never uploaded."
    : "This secret has no value on this computer.";
}

/** The cloud workspaces that are not kept on this computer yet. */
export function downloadable(list: CloudWorkspace[], localIds: ReadonlySet<string>): CloudWorkspace[] {
  return list.filter((w) => !localIds.has(w.rootEntityId));
}

/** The name a local workspace takes to make room beside a downloaded one of the same name. */
export function besideName(name: string, taken: ReadonlySet<string>): string {
  const lower = new Set([...taken].map((t) => t.toLowerCase()));
  for (let i = 1; ; i++) {
    const candidate = i === 1 ? `${name} (this computer)` : `${name} (this computer ${i})`;
    if (!lower.has(candidate.toLowerCase())) return candidate;
  }
}

/**
 * The texts whose secrets a pull may leave blanked, by the start of their notice's key (the
 * record's kind and the text, then ":" and the record's id): what the sentence calls them.
 */
const blankedTexts: Record<string, (name: string) => string> = {
  "apiCollection.description": (name) => `the description of collection “${name}”`,
  "apiRequest.settings": (name) => `the settings of request “${name}”`,
  "sshTask.description": (name) => `the description of SSH task “${name}”`,
  "sshTaskStep.config": (name) => `the configuration of SSH task step “${name}”`,
};

/**
 * The sentence of a notice: a request whose body secrets a pulled change left empty, naming
 * each place; or a text a pulled change wrote with a secret still blanked, its value having
 * stayed on the computer that sent it.
 */
export function secretNoticeText(n: SyncSecretNotice): string {
  const colon = n.requestId.indexOf(":");
  const text = colon > 0 && Object.hasOwn(blankedTexts, n.requestId.slice(0, colon)) ? blankedTexts[n.requestId.slice(0, colon)] : undefined;
  if (text) {
    return `A secret in ${text(n.requestName)} stayed on the other computer: it shows as <redacted> here until it is typed on this computer.`;
  }
  return `A secret of request “${n.requestName}” could not be matched on this computer and was left empty: ${n.places.join(", ")}`;
}

/**
 * Where focus goes when the notice of `dismissed` goes: the next notice, else the one before it,
 * else null (the pane's heading).
 */
export function focusAfterDismiss(requestIds: readonly string[], dismissed: string): string | null {
  const i = requestIds.indexOf(dismissed);
  if (i < 0) return null;
  return requestIds[i + 1] ?? requestIds[i - 1] ?? null;
}
