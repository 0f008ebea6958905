// The database tab: what the tab shows (a connection's editor, an SQL editor, a table, the
// history or the credentials), or the list of connections to start from.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { activeWorkspace } from "../../app/store";
import {
  credentialCreate,
  credentialDelete,
  credentialInspect,
  credentialRotate,
  dbHistoryClear,
  dbHistoryList,
  dbSavedSqlDelete,
  dbSavedSqlList,
  type CredentialMetadata,
  type QueryHistoryEntry,
  type SavedSql,
} from "../../native/commands/db";
import { errorText } from "../../native/errors";
import { useKeptForm } from "../../ui/kept-form";
import { confirmDialog, showToast } from "../../ui/services";
import { ConnectionTabPanel, ConnectionsHome, MissingConnection } from "../connections/ConnectionPanel";
import { ConnectionEditor } from "./ConnectionEditor";
import { connectionById, connections, currentTabId, currentView, dbKind, rowEditOf, show, sqlUnsaved, workspaceId } from "./db-store";
import { KeptRowView } from "./KeptRowView";
import { KeptSqlView } from "./KeptSqlView";
import { followShown } from "../connections/follow-shown";
import { HISTORY_SHOWN, historyList, savedSqlList } from "./history-follow";
import { SqlEditorView } from "./SqlEditorView";
import { TableBrowser } from "./TableBrowser";
import { openView } from "./open-view";
import "../../styles/db.css";

export function DbPanel(): JSX.Element {
  const tabId = currentTabId() ?? "none";
  const v = currentView();
  let body: JSX.Element;
  switch (v.kind) {
    case "connection":
      body = <ConnectionEditor key={`${tabId}:${v.connectionId ?? "new"}`} tabId={tabId} connectionId={v.connectionId} />;
      break;
    case "sql": {
      const c = connectionById(v.connectionId);
      body = c ? (
        <SqlEditorView key={`${tabId}:${c.id}`} tabId={tabId} connection={c} {...(v.initialSql !== undefined ? { initialSql: v.initialSql } : {})} />
      ) : sqlUnsaved.value.has(`${tabId}:${v.connectionId}`) ? (
        <KeptSqlView tabId={tabId} connectionId={v.connectionId} />
      ) : (
        <MissingConnection />
      );
      break;
    }
    case "table":
      body = connectionById(v.connectionId) ? (
        <TableBrowser key={`${tabId}:${v.connectionId}:${v.schema}:${v.table}`} tabId={tabId} {...v} />
      ) : rowEditOf(tabId)?.connectionId === v.connectionId ? (
        <KeptRowView tabId={tabId} />
      ) : (
        <MissingConnection />
      );
      break;
    case "history":
      body = <HistoryPage />;
      break;
    case "credentials":
      body = <CredentialsPage key={tabId} tabId={tabId} />;
      break;
    default:
      body = <Home />;
  }
  return (
    <ConnectionTabPanel kind={dbKind} tabId={tabId}>
      {body}
    </ConnectionTabPanel>
  );
}

function Home(): JSX.Element {
  return (
    <ConnectionsHome
      kind={dbKind}
      lead="Connect to PostgreSQL, MySQL or MariaDB servers and SQLite files; browse their tables and run SQL."
      onNew={() => openView({ kind: "connection", connectionId: null })}
      badge={(c) => <span class={`driver-badge driver-${c.driver}`}>{c.driver}</span>}
      address={(c) => (c.driver === "sqlite" ? c.sqlitePath : `${c.username ?? ""}@${c.host ?? ""}:${c.port ?? ""}/${c.database ?? ""}`)}
      openLabel="Open SQL editor"
      onOpen={(c) => openView({ kind: "sql", connectionId: c.id })}
      onEdit={(c) => openView({ kind: "connection", connectionId: c.id })}
    />
  );
}

function HistoryPage(): JSX.Element {
  const [history, setHistoryState] = useState<QueryHistoryEntry[] | null>(null);
  /** The statements shown and their workspace, for the changes followed. */
  const historyShown = useRef<{ workspaceId: string; list: QueryHistoryEntry[] } | null>(null);
  const setHistory = (ws: string, list: QueryHistoryEntry[]) => {
    historyShown.current = { workspaceId: ws, list };
    setHistoryState(list);
  };
  const [saved, setSavedState] = useState<SavedSql[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const [savedReads, setSavedReads] = useState(0);
  /** The saved SQL shown and its workspace, for the changes followed. */
  const savedShown = useRef<{ workspaceId: string; list: SavedSql[] } | null>(null);
  const setSaved = (ws: string, list: SavedSql[]) => {
    savedShown.current = { workspaceId: ws, list };
    setSavedState(list);
  };
  const fail = (e: unknown) => setError(errorText(e));
  useEffect(() => {
    const ws = workspaceId();
    // The answers of a reading a later one replaced are left out.
    let live = true;
    dbHistoryList(ws, HISTORY_SHOWN).then((h) => {
      if (live) setHistory(ws, h);
    }, (e: unknown) => live && fail(e));
    return () => {
      live = false;
    };
  }, [reload, activeWorkspace.value?.id]);
  useEffect(() => {
    const ws = workspaceId();
    let live = true;
    dbSavedSqlList(ws).then((s) => {
      if (live) setSaved(ws, s);
    }, (e: unknown) => live && fail(e));
    return () => {
      live = false;
    };
  }, [savedReads, activeWorkspace.value?.id]);
  // Saved SQL another process adds, edits, deletes or restores, and statements run or removed elsewhere, are read by id.
  useEffect(() => followShown(savedSqlList, workspaceId, { get: () => savedShown.current, set: setSaved }, async () => setSavedReads((n) => n + 1)), []);
  useEffect(() => followShown(historyList, workspaceId, { get: () => historyShown.current, set: setHistory }, async () => setReload((n) => n + 1)), []);
  const open = (connectionId: string | null, sql: string) => {
    const target = (connectionId && connectionById(connectionId)) || connections.value[0];
    if (!target) {
      showToast("error", "Add a connection first.");
      return;
    }
    show({ kind: "sql", connectionId: target.id, initialSql: sql });
  };
  const clear = async () => {
    if (!(await confirmDialog({ title: "Clear the query history?", message: "Every recorded statement of this workspace is removed.", confirmLabel: "Clear", danger: true }))) return;
    await dbHistoryClear(workspaceId()).catch((e: unknown) => setError(errorText(e)));
    setReload((n) => n + 1);
  };
  const remove = async (s: SavedSql) => {
    await dbSavedSqlDelete(workspaceId(), s.id).catch((e: unknown) => setError(errorText(e)));
    setSavedReads((n) => n + 1);
  };
  return (
    <section class="page db-page" aria-labelledby="history-title">
      <h1 id="history-title" class="page-title">
        Query history and saved SQL
      </h1>
      <h2 class="section-title">Saved SQL</h2>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {saved?.length === 0 && <p class="muted">Nothing saved yet. Use “Save SQL” in an editor.</p>}
      <ul class="history-list">
        {saved?.map((s) => (
          <li class="history-item">
            <button type="button" class="history-open" onClick={() => open(s.connectionId, s.sql)} title={s.sql}>
              <strong>{s.name}</strong>
              <span class="mono history-sql">{s.sql}</span>
            </button>
            <button type="button" class="link-button" onClick={() => void remove(s)} aria-label={`Delete ${s.name}`}>
              Delete
            </button>
          </li>
        ))}
      </ul>
      <div class="page-head">
        <h2 class="section-title">Query history</h2>
        <span class="toolbar-spacer" />
        <button type="button" class="button button-small" onClick={() => void clear()} disabled={!history?.length}>
          Clear history
        </button>
      </div>
      {history?.length === 0 && <p class="muted">No statements run yet.</p>}
      <ul class="history-list">
        {history?.map((h) => (
          <li class="history-item">
            <button type="button" class="history-open" onClick={() => open(h.connectionId, h.sql)} title={h.sql}>
              <span class={`history-status history-${h.status}`}>{h.status}</span>
              <span class="mono history-sql">{h.sql}</span>
              <span class="muted history-meta">
                {h.connectionName} · {new Date(h.executedAt).toLocaleString()}
                {h.durationMs !== null ? ` · ${h.durationMs} ms` : ""}
              </span>
              {h.error && (
                <span class="history-error" title={h.error}>
                  {h.error}
                </span>
              )}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

/** The credentials page's typed fields: the new credential, and the reference of a stored one with its new secret. */
const NO_CREDENTIAL = { kind: "database-password", label: "", secret: "", credentialRef: "", newSecret: "" };

function CredentialsPage({ tabId }: { tabId: string }): JSX.Element {
  const [made, setMade] = useState<CredentialMetadata[]>([]);
  // Kept over every way out but the secrets, which stay in memory only (closing the window names them).
  const [typed, setTyped] = useKeptForm({
    workspaceId: workspaceId(),
    editor: "credential",
    recordId: null,
    slot: null,
    tabId,
    empty: NO_CREDENTIAL,
    title: (f) => `Credential “${f.label.trim() || "New credential"}”`,
    secret: ["secret", "newSecret"],
  });
  const form = { kind: typed.kind, label: typed.label, secret: typed.secret };
  const setForm = (next: Partial<typeof form>) => setTyped((t) => ({ ...t, ...next }));
  const refText = typed.credentialRef;
  const setRefText = (credentialRef: string) => setTyped((t) => ({ ...t, credentialRef }));
  const newSecret = typed.newSecret;
  const setNewSecret = (newSecret: string) => setTyped((t) => ({ ...t, newSecret }));
  const [inspected, setInspected] = useState<CredentialMetadata | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [refError, setRefError] = useState<string | null>(null);
  const create = async (e: Event) => {
    e.preventDefault();
    setError(null);
    try {
      const m = await credentialCreate({ workspaceId: workspaceId(), ...form });
      setMade((all) => [m, ...all]);
      setForm({ label: "", secret: "" });
      showToast("success", `Stored “${m.label}”`);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const inspect = async (e: Event) => {
    e.preventDefault();
    setRefError(null);
    setInspected(null);
    try {
      setInspected(await credentialInspect({ workspaceId: workspaceId(), credentialRef: refText.trim() }));
    } catch (err) {
      setRefError(errorText(err));
    }
  };
  const rotate = async () => {
    setRefError(null);
    try {
      await credentialRotate({ workspaceId: workspaceId(), credentialRef: refText.trim(), secret: newSecret });
      setNewSecret("");
      showToast("success", "Secret replaced");
    } catch (err) {
      setRefError(errorText(err));
    }
  };
  const remove = async () => {
    if (!(await confirmDialog({ title: "Delete the credential?", message: "The secret is removed from the keychain. Connections that use it can no longer sign in.", confirmLabel: "Delete", danger: true }))) return;
    try {
      await credentialDelete({ workspaceId: workspaceId(), credentialRef: refText.trim() });
      setInspected(null);
      showToast("success", "Credential deleted");
    } catch (err) {
      setRefError(errorText(err));
    }
  };
  const used = connections.value.filter((c) => c.credentialRef);
  return (
    <section class="page db-page" aria-labelledby="cred-title">
      <h1 id="cred-title" class="page-title">
        Credentials
      </h1>
      <p class="page-lead">Secrets live in the system keychain. A connection names one by its reference.</p>
      <h2 class="section-title">Store a new secret</h2>
      <form class="form" onSubmit={(e) => void create(e)} aria-label="New credential">
        <div class="form-grid">
          <label class="field">
            <span class="field-label">Kind</span>
            <input class="input" name="kind" value={form.kind} onInput={(e) => setForm({ kind: e.currentTarget.value })} />
          </label>
          <label class="field">
            <span class="field-label">Label</span>
            <input class="input" name="label" value={form.label} onInput={(e) => setForm({ label: e.currentTarget.value })} />
          </label>
          <label class="field">
            <span class="field-label">Secret</span>
            <input class="input" name="secret" type="password" autocomplete="new-password" value={form.secret} onInput={(e) => setForm({ secret: e.currentTarget.value })} />
          </label>
        </div>
        <div class="toolbar">
          <button type="submit" class="button button-primary">
            Store
          </button>
        </div>
      </form>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {made.length > 0 && (
        <ul class="history-list">
          {made.map((m) => (
            <li class="history-item">
              <strong class="cred-label">{m.label}</strong> <span class="muted cred-kind">{m.kind}</span> <span class="mono cred-ref">{m.credentialRef}</span>
            </li>
          ))}
        </ul>
      )}
      <h2 class="section-title">A stored credential</h2>
      <form class="form" onSubmit={(e) => void inspect(e)} aria-label="Credential reference">
        <div class="field-row">
          <input class="input mono" name="credentialRef" aria-label="Credential reference" placeholder="ostrel:workspace:kind:id" value={refText} onInput={(e) => setRefText(e.currentTarget.value)} />
          <button type="submit" class="button">
            Inspect
          </button>
          <input
            class="input"
            type="password"
            autocomplete="new-password"
            name="newSecret"
            aria-label="New secret"
            placeholder="New secret"
            value={newSecret}
            onInput={(e) => setNewSecret(e.currentTarget.value)}
          />
          <button type="button" class="button" onClick={() => void rotate()} disabled={!refText.trim() || !newSecret}>
            Rotate
          </button>
          <button type="button" class="button button-danger-outline" onClick={() => void remove()} disabled={!refText.trim()}>
            Delete
          </button>
        </div>
      </form>
      {refError && (
        <p class="form-error" role="alert">
          {refError}
        </p>
      )}
      {inspected && (
        <p class="notice notice-success">
          {inspected.label}: kind <strong>{inspected.kind}</strong> of workspace <span class="mono">{inspected.workspaceId}</span>
        </p>
      )}
      {used.length > 0 && (
        <>
          <h2 class="section-title">Used by connections</h2>
          <ul class="history-list">
            {used.map((c) => (
              <li class="history-item">
                <button type="button" class="history-open" onClick={() => setRefText(c.credentialRef ?? "")}>
                  <strong>{c.name}</strong> <span class="mono history-sql">{c.credentialRef}</span>
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
