// The SFTP browser of a session: a folder listing (sort, up, into, go to a path), new folder,
// rename, delete with confirmation, upload and download through the file dialogs, and the
// transfers panel with progress and cancel.

import { signal } from "@preact/signals";
import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { openDialog, saveDialog } from "../../native/commands/db";
import {
  registerSftpTransferChannel,
  sftpCancelTransfer,
  sftpCreateDirectory,
  sftpDelete,
  sftpDownload,
  sftpListDirectory,
  sftpOpen,
  sftpRename,
  sftpTransfersList,
  sftpUpload,
  type SftpFileEntry,
  type SftpTransferState,
} from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { createChannel } from "../../native/index";
import { useKeptForm } from "../../ui/kept-form";
import { useRowWindow } from "../../ui/row-window";
import { confirmDialog, promptDialog, showToast } from "../../ui/services";
import { applyTransferState, childPath, formatBytes, isActiveTransfer, parentPath, sortEntries, transferPercent, type SftpSortKey, type SortDirection } from "./sftp-model";
import { workspaceId } from "./ssh-store";

/** Transfers by session id, newest first. */
const transfers = signal<Record<string, readonly SftpTransferState[]>>({});
/** Called when a transfer of the session ends, so its browser can list the folder again. */
const finished = new Map<string, () => void>();
let channelReady = false;

function takeTransfer(state: SftpTransferState): void {
  const list = transfers.value[state.sessionId] ?? [];
  const next = applyTransferState(list, state);
  if (next === list) return;
  transfers.value = { ...transfers.value, [state.sessionId]: next };
  if (!isActiveTransfer(state)) finished.get(state.sessionId)?.();
}

function ensureTransferChannel(): void {
  if (channelReady) return;
  channelReady = true;
  const channel = createChannel((m) => {
    if (m && typeof m === "object" && typeof (m as SftpTransferState).transferId === "string") takeTransfer(m as SftpTransferState);
  });
  registerSftpTransferChannel(channel.ref).catch((e: unknown) => showToast("error", `Transfer progress: ${errorText(e)}`));
}

/** Row height of the listing (see ssh.css); folders of more than 300 entries render in windows. */
const ROW_HEIGHT = 29;
// The header row sits above the first entry inside the scrolled box.
const LIST_WINDOW = { rowHeight: ROW_HEIGHT, windowedAbove: 300, overscan: 20, above: ROW_HEIGHT };

const baseName = (path: string) => path.replace(/\/+$/, "").split(/[\\/]/).pop() ?? path;

/** The SSH session ends with the window: a folder typed for it cannot be kept past that. */
export const SFTP_FOLDER_NOT_KEPT = "the typed folder is not kept: the SSH session ends with the window.";

export function SftpBrowser({ sessionId, connectionId, tabId }: { sessionId: string; connectionId: string; tabId: string }): JSX.Element {
  const ws = workspaceId();
  const [path, setPath] = useState<string | null>(null);
  // The folder typed and not gone to yet, with the folder listed: kept over the ways out of the tab while the window is open.
  const [folder, setFolder] = useKeptForm({
    workspaceId: ws,
    editor: "sftp-folder",
    recordId: null,
    within: connectionId,
    slot: sessionId,
    tabId,
    empty: { typed: "", listed: "" },
    emptyFor: (f) => ({ typed: f.listed, listed: f.listed }),
    title: (f) => `The SFTP folder “${f.typed}”`,
    notOnDisk: () => SFTP_FOLDER_NOT_KEPT,
  });
  const typed = folder.typed;
  const setTyped = (text: string) => setFolder((f) => ({ ...f, typed: text }));
  const [entries, setEntries] = useState<SftpFileEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sort, setSort] = useState<{ key: SftpSortKey; dir: SortDirection }>({ key: "name", dir: "asc" });
  const [selected, setSelected] = useState<string | null>(null);

  const list = async (to: string, opening = false) => {
    setError(null);
    try {
      const listing = await sftpListDirectory(ws, sessionId, to);
      setPath(listing.path);
      // Drawn again over a folder typed before, the listing goes back to where it was and the typed text stays.
      setFolder((f) => (opening && f.typed !== f.listed ? { ...f, listed: listing.path } : { typed: listing.path, listed: listing.path }));
      setEntries(listing.entries);
      setSelected((s) => (s && listing.entries.some((e) => e.path === s) ? s : null));
    } catch (e) {
      setError(errorText(e));
    }
  };

  useEffect(() => {
    ensureTransferChannel();
    sftpTransfersList(ws, sessionId).then(
      (states) => {
        for (const s of states) takeTransfer(s);
      },
      () => undefined,
    );
    sftpOpen(ws, sessionId).then(
      (opened) => void list(folder.listed || opened.homePath, true),
      (e: unknown) => setError(errorText(e)),
    );
  }, [sessionId]);

  useEffect(() => {
    if (!path) return;
    finished.set(sessionId, () => void list(path));
    return () => finished.delete(sessionId);
  }, [sessionId, path]);

  const entry = entries?.find((e) => e.path === selected) ?? null;
  const act = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
      if (path) await list(path);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const newFolder = () =>
    promptDialog({
      title: "New folder",
      label: `Name of the folder in ${path}`,
      confirmLabel: "Create",
      submit: async (name) => {
        if (!name.trim() || name.includes("/")) return "Type a name without slashes.";
        try {
          await sftpCreateDirectory(ws, sessionId, childPath(path ?? "/", name.trim()));
          if (path) await list(path);
          return null;
        } catch (e) {
          return errorText(e);
        }
      },
    });
  const rename = (e: SftpFileEntry) =>
    promptDialog({
      title: `Rename ${e.name}`,
      label: "New name",
      initial: e.name,
      confirmLabel: "Rename",
      submit: async (name) => {
        if (!name.trim() || name.includes("/")) return "Type a name without slashes.";
        try {
          await sftpRename(ws, sessionId, e.path, childPath(parentPath(e.path), name.trim()));
          if (path) await list(path);
          return null;
        } catch (err) {
          return errorText(err);
        }
      },
    });
  const remove = async (e: SftpFileEntry) => {
    const folder = e.kind === "directory";
    const agreed = await confirmDialog({
      title: folder ? "Delete folder?" : "Delete file?",
      message: folder ? `${e.path} is deleted on the server. Only an empty folder can be deleted.` : `${e.path} is deleted on the server.`,
      confirmLabel: "Delete",
      danger: true,
    });
    if (agreed) await act(() => sftpDelete(ws, sessionId, e.path, folder));
  };
  const upload = async () => {
    if (!path) return;
    const local = await openDialog("File to upload").catch(() => null);
    if (!local) return;
    const name = baseName(local);
    const target = childPath(path, name);
    let overwrite = false;
    if (entries?.some((e) => e.name === name)) {
      overwrite = await confirmDialog({ title: "Replace the file?", message: `${target} exists on the server. Replace it with the uploaded file?`, confirmLabel: "Replace", danger: true });
      if (!overwrite) return;
    }
    try {
      takeTransfer(await sftpUpload({ workspaceId: ws, sessionId, localPath: local, remotePath: target, overwrite }));
    } catch (e) {
      setError(errorText(e));
    }
  };
  const download = async (e: SftpFileEntry) => {
    const local = await saveDialog(`Save ${e.name}`, e.name, []).catch(() => null);
    if (!local) return;
    try {
      // The save dialog has already asked about replacing a file there.
      takeTransfer(await sftpDownload({ workspaceId: ws, sessionId, localPath: local, remotePath: e.path, overwrite: true }));
    } catch (err) {
      setError(errorText(err));
    }
  };
  const sortBy = (key: SftpSortKey) => setSort((s) => ({ key, dir: s.key === key && s.dir === "asc" ? "desc" : "asc" }));
  const arrow = (key: SftpSortKey) => (sort.key === key ? (sort.dir === "asc" ? " ▲" : " ▼") : "");
  const ariaSort = (key: SftpSortKey) => (sort.key === key ? (sort.dir === "asc" ? "ascending" : "descending") : "none");
  const shown = entries ? sortEntries(entries, sort.key, sort.dir) : [];
  const scroller = useRef<HTMLDivElement>(null);
  const range = useRowWindow(shown.length, scroller, LIST_WINDOW);

  return (
    <section class="sftp-view" aria-label="SFTP browser">
      <form
        class="toolbar sftp-toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          if (typed.trim()) void list(typed.trim());
        }}
      >
        <button type="button" class="button button-small" disabled={!path || path === "/"} onClick={() => path && void list(parentPath(path))} title="The folder above">
          Up
        </button>
        <input class="input mono sftp-path" name="path" aria-label="Folder" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
        <button type="submit" class="button button-small">
          Go
        </button>
        <button type="button" class="button button-small" disabled={!path} onClick={() => path && void list(path)}>
          Refresh
        </button>
        <span class="toolbar-spacer" />
        <button type="button" class="button button-small" disabled={!path} onClick={() => void newFolder()}>
          New folder
        </button>
        <button type="button" class="button button-small button-primary" disabled={!path} onClick={() => void upload()}>
          Upload…
        </button>
        <button type="button" class="button button-small" disabled={!entry || entry.kind === "directory"} onClick={() => entry && void download(entry)}>
          Download…
        </button>
        <button type="button" class="button button-small" disabled={!entry} onClick={() => entry && void rename(entry)}>
          Rename
        </button>
        <button type="button" class="button button-small button-danger-outline" disabled={!entry} onClick={() => entry && void remove(entry)}>
          Delete
        </button>
      </form>
      {error && (
        <p class="form-error sftp-error" role="alert">
          {error}
        </p>
      )}
      <div class="sftp-list" ref={scroller}>
        <table class="sftp-table" aria-label={`Files in ${path ?? ""}`}>
          <thead>
            <tr>
              <th aria-sort={ariaSort("name")}>
                <button type="button" class="th-button" onClick={() => sortBy("name")}>
                  Name{arrow("name")}
                </button>
              </th>
              <th class="col-size" aria-sort={ariaSort("size")}>
                <button type="button" class="th-button" onClick={() => sortBy("size")}>
                  Size{arrow("size")}
                </button>
              </th>
              <th class="col-date" aria-sort={ariaSort("modifiedAt")}>
                <button type="button" class="th-button" onClick={() => sortBy("modifiedAt")}>
                  Modified{arrow("modifiedAt")}
                </button>
              </th>
              <th class="col-perm">Permissions</th>
            </tr>
          </thead>
          <tbody>
            {entries === null && !error && (
              <tr>
                <td colSpan={4} class="muted">
                  Opening…
                </td>
              </tr>
            )}
            {entries !== null && shown.length === 0 && (
              <tr>
                <td colSpan={4} class="muted">
                  This folder is empty.
                </td>
              </tr>
            )}
            {range.padTop > 0 && <tr class="sftp-spacer" aria-hidden="true" style={{ height: `${range.padTop}px` }} />}
            {shown.slice(range.start, range.end).map((e) => (
              <tr
                class={`sftp-row${e.path === selected ? " sftp-row-selected" : ""}`}
                data-name={e.name}
                aria-selected={e.path === selected}
                tabIndex={0}
                onClick={() => setSelected(e.path)}
                onDblClick={() => (e.kind === "directory" ? void list(e.path) : void download(e))}
                onKeyDown={(k) => {
                  if (k.key === "Enter" && e.kind === "directory") void list(e.path);
                  else if (k.key === "Delete") void remove(e);
                  else if (k.key === "F2") void rename(e);
                  else if (k.key === "Backspace" && path) void list(parentPath(path));
                }}
              >
                <td class="sftp-name">
                  <span class={`kind-icon kind-${e.kind}`} aria-hidden="true">
                    {e.kind === "directory" ? "▸" : e.kind === "symlink" ? "↪" : "·"}
                  </span>
                  {e.name}
                  {e.linkTarget ? <span class="muted"> → {e.linkTarget}</span> : null}
                </td>
                <td class="col-size">{e.kind === "directory" ? "" : formatBytes(e.size)}</td>
                <td class="col-date">{e.modifiedAt ? new Date(e.modifiedAt).toLocaleString() : ""}</td>
                <td class="col-perm mono">{e.permissions ?? ""}</td>
              </tr>
            ))}
            {range.padBottom > 0 && <tr class="sftp-spacer" aria-hidden="true" style={{ height: `${range.padBottom}px` }} />}
          </tbody>
        </table>
      </div>
      <TransfersPanel sessionId={sessionId} />
    </section>
  );
}

function TransfersPanel({ sessionId }: { sessionId: string }): JSX.Element {
  const list = transfers.value[sessionId] ?? [];
  const cancel = async (t: SftpTransferState) => {
    try {
      takeTransfer(await sftpCancelTransfer(t.workspaceId, t.transferId));
    } catch (e) {
      showToast("error", errorText(e));
    }
  };
  return (
    <section class="transfers" aria-label="Transfers">
      <h2 class="sidebar-title">Transfers</h2>
      {list.length === 0 && <p class="muted">No transfers in this session yet.</p>}
      <ul class="transfer-list">
        {list.map((t) => {
          const pct = transferPercent(t);
          return (
            <li class={`transfer transfer-${t.status}`} data-transfer={baseName(t.remotePath)} data-status={t.status}>
              <span class="transfer-dir">{t.direction === "upload" ? "↑" : "↓"}</span>
              <span class="transfer-name mono" title={`${t.localPath} ↔ ${t.remotePath}`}>
                {baseName(t.remotePath)}
              </span>
              <progress class="transfer-bar" max={100} value={pct ?? undefined} aria-label={`${baseName(t.remotePath)} progress`} />
              <span class="transfer-state">
                {isActiveTransfer(t)
                  ? `${formatBytes(t.transferredBytes)}${t.totalBytes > 0 ? ` of ${formatBytes(t.totalBytes)}` : ""}${t.bytesPerSecond > 0 ? ` · ${formatBytes(t.bytesPerSecond)}/s` : ""}`
                  : t.status === "failed"
                    ? `failed: ${t.error ?? ""}`
                    : t.status === "success"
                      ? `done · ${formatBytes(t.totalBytes || t.transferredBytes)}`
                      : t.status}
              </span>
              {isActiveTransfer(t) && (
                <button type="button" class="button button-small" onClick={() => void cancel(t)}>
                  Cancel
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
