// What the SFTP browser and its transfers panel show, without the page: the sorted listing,
// the parent of a remote path, and the transfer list kept up to date from channel messages.

import type { SftpFileEntry, SftpTransferState } from "../../native/commands/ssh";

export type SftpSortKey = "name" | "size" | "modifiedAt";
export type SortDirection = "asc" | "desc";

const names = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** Folders first (in either direction), then by the key; ties by name. */
export function sortEntries(entries: readonly SftpFileEntry[], key: SftpSortKey, direction: SortDirection) {
  const sign = direction === "asc" ? 1 : -1;
  const byKey = (a: SftpFileEntry, b: SftpFileEntry) => {
    if (key === "size") return a.size - b.size;
    if (key === "modifiedAt") return (a.modifiedAt ?? "").localeCompare(b.modifiedAt ?? "");
    return names.compare(a.name, b.name);
  };
  return [...entries].sort((a, b) => {
    const folders = Number(b.kind === "directory") - Number(a.kind === "directory");
    if (folders !== 0) return folders;
    return sign * byKey(a, b) || names.compare(a.name, b.name);
  });
}

/** The folder above an absolute remote path; "/" stays "/". */
export function parentPath(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  return cut <= 0 ? "/" : trimmed.slice(0, cut);
}

/** A child of a remote folder. */
export function childPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

export const isActiveTransfer = (t: SftpTransferState) => t.status === "pending" || t.status === "running";

/** Whole percent done, or null while the size is unknown. */
export function transferPercent(t: SftpTransferState): number | null {
  if (t.status === "success") return 100;
  if (t.totalBytes <= 0) return null;
  return Math.min(100, Math.floor((t.transferredBytes * 100) / t.totalBytes));
}

/**
 * The list with one state taken in: a newer state of a known transfer replaces it (a late
 * message never moves a finished transfer back), an unknown one is added; newest start first.
 */
export function applyTransferState(list: readonly SftpTransferState[], state: SftpTransferState) {
  const known = list.find((t) => t.transferId === state.transferId);
  if (known && !isActiveTransfer(known)) return list;
  const next = list.filter((t) => t.transferId !== state.transferId);
  next.push(state);
  return next.sort((a, b) => b.startedAt.localeCompare(a.startedAt));
}

const units = ["B", "KB", "MB", "GB", "TB"];

/** Sizes in 1024 steps with one decimal from KB on ("1.5 MB"). */
export function formatBytes(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}
