// The trusted host keys follow other writers server by server: a change names a server
// ("host:port"), which may hold a key of each type; the keys of the servers a batch names are
// read in one reading and put in place of those shown. A bulk write, a list of another
// workspace or a failed reading reads the list whole.

import { followRecords } from "../connections/follow";
import { hostKeysOf, type SshHostFingerprintInfo } from "../../native/commands/ssh";
import type { RecordChange } from "../../native/record-changes";
import { wholeListAt } from "../../ui/follow-by-id";

/** The server a key is of, as a change names it. */
export const serverOf = (k: { host: string; port: number }): string => `${k.host}:${k.port}`;

/** By code point, as the file compares its text. */
function byCodePoint(a: string, b: string): number {
  const x = [...a];
  const y = [...b];
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i]!.codePointAt(0)! - y[i]!.codePointAt(0)!;
  return x.length - y.length;
}

/** The list's order: the newest first, then by host and port (a server's keys keep the order they were read in). */
export const hostKeyBefore = (a: SshHostFingerprintInfo, b: SshHostFingerprintInfo): number =>
  a.createdAt > b.createdAt ? -1 : a.createdAt < b.createdAt ? 1 : byCodePoint(a.host, b.host) || a.port - b.port;

/** `list` with the keys of the servers `named` as `read` (in the list's order) gives them. */
export function hostKeysWithChanged(list: readonly SshHostFingerprintInfo[], named: ReadonlySet<string>, read: readonly SshHostFingerprintInfo[]): SshHostFingerprintInfo[] {
  const kept = list.filter((k) => !named.has(serverOf(k)));
  const out: SshHostFingerprintInfo[] = [];
  let i = 0;
  for (const k of read) {
    if (!named.has(serverOf(k))) continue;
    while (i < kept.length && hostKeyBefore(kept[i]!, k) <= 0) out.push(kept[i++]!);
    out.push(k);
  }
  while (i < kept.length) out.push(kept[i++]!);
  return out;
}

/** The keys a page shows. */
export interface ShownKeys {
  workspaceId: () => string;
  /** The keys shown and of which workspace; null while none were read. */
  get: () => { workspaceId: string; list: readonly SshHostFingerprintInfo[] } | null;
  set: (workspaceId: string, list: SshHostFingerprintInfo[]) => void;
  /** True when a batch is to read the list whole (a whole reading is on its way, older than the batch). */
  whole?: () => boolean;
  readAll: () => Promise<void>;
}

/** Applies a batch of host key changes to the keys shown. */
export async function followHostKeys(changes: readonly RecordChange[], shown: ShownKeys): Promise<void> {
  const ws = shown.workspaceId();
  if (!ws) return;
  const now = shown.get();
  if (!now || now.workspaceId !== ws || shown.whole?.() || changes.some((c) => c.entityType === "workspace")) return shown.readAll();
  const named = new Set(changes.filter((c) => c.workspaceId === ws && c.entityType === "sshHostKey").map((c) => c.entityId));
  if (named.size === 0) return;
  if (named.size > wholeListAt(now.list.length)) return shown.readAll();
  // A server's deleted key may leave another of its keys: every server named is read.
  let read: SshHostFingerprintInfo[];
  try {
    read = await hostKeysOf(ws, [...named]);
  } catch {
    return shown.readAll();
  }
  const after = shown.get();
  if (shown.workspaceId() !== ws || !after || after.workspaceId !== ws) return;
  shown.set(ws, hostKeysWithChanged(after.list, named, read));
}

/** Follows the active workspace's host keys for `shown`; returns the stop. */
export const followShownHostKeys = (shown: ShownKeys): (() => void) => followRecords(["sshHostKey"], (changes) => followHostKeys(changes, shown));
