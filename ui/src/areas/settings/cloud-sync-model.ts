// What the account and cloud sync panes show, worked out from the records.

import type {
  AccountState,
  CloudWorkspace,
  DiscardedLocalRecord,
  HeldRemoteEntity,
  SyncAccountContext,
  SyncConflict,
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
    case "signedIn": {
      const p = state.profile;
      const who = p.displayName ?? p.username ?? p.email;
      return { label: "Signed in", tone: "ok", detail: who === p.email ? p.email : `${who} (${p.email})` };
    }
  }
}

/** A sync store problem after sign-in, or null when there is none. */
export function contextProblem(context: SyncAccountContext): string | null {
  return context.kind === "error"
    ? `Signed in, but Cloud Sync could not record the account (${context.code}). It tries again the next time this page loads.`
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

/** The badge and the line under it for one workspace's sync status. */
export function statusText(status: SyncStatus, globalEnabled: boolean): { label: string; tone: Tone; detail: string } {
  const b = status.binding;
  if (!b) return { label: "Not synced", tone: "off", detail: "This workspace stays on this computer only." };
  if (status.running) return { label: "Syncing", tone: "warn", detail: pendingText(status) };
  const words = STATE_WORDS[b.state] ?? { label: b.state, tone: "warn" as Tone };
  const parts: string[] = [];
  if (!b.syncEnabled) parts.push("Sync is turned off for this workspace.");
  else if (!globalEnabled) parts.push("Cloud Sync is switched off for your account.");
  if (b.state === "uploading" && b.initialTotal > 0) parts.push(`First upload: ${b.initialConfirmed} of ${b.initialTotal}.`);
  if (status.conflictCount > 0) parts.push(`${plural(status.conflictCount, "conflict")} to settle.`);
  if (status.deadCount > 0) parts.push(`${plural(status.deadCount, "change")} refused by the service.`);
  if (b.lastError && b.state !== "active") parts.push(`Last problem: ${b.lastError}.`);
  parts.push(pendingText(status));
  parts.push(b.lastSuccessAt ? `Last synced ${when(b.lastSuccessAt)}.` : "Not synced yet.");
  return { label: words.label, tone: words.tone, detail: parts.join(" ") };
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
  return KIND_WORDS[entityType] ?? entityType;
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
};

/** What holds one remote record back and what the person can do about it. */
export function heldText(h: HeldRemoteEntity): { title: string; why: string; todo: string } {
  const words = HELD_WORDS[h.reason] ?? { why: `is held back (${h.reason})`, todo: "Sync again later." };
  return { title: `${kindText(h.entityType)} ${h.entityId}`, why: words.why, todo: words.todo };
}

/** One local record that using the cloud version would discard. */
export function discardText(d: DiscardedLocalRecord): string {
  const name = d.entityName ? `“${d.entityName}”` : d.entityId;
  return `${kindText(d.entityType)} ${name}${d.neverSynced ? " (never synced)" : " (changes not uploaded yet)"}`;
}

/** A name for the entity of a conflict, from either side's payload. */
export function conflictTitle(c: SyncConflict): string {
  const name = payloadName(c.localPayload) ?? payloadName(c.remotePayload);
  return `${kindText(c.entityType)} ${name ? `“${name}”` : c.entityId}`;
}

function payloadName(payload: unknown): string | null {
  if (typeof payload !== "object" || payload === null) return null;
  const record = payload as Record<string, unknown>;
  for (const key of ["name", "key"]) {
    if (typeof record[key] === "string" && record[key] !== "") return record[key] as string;
  }
  return null;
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
