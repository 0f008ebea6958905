// The SSH tab: what the tab shows (a connection editor, a terminal, an SFTP browser, the host
// keys or the history), or the connections to start from.

import type { JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  commandHistoryList,
  hostKeyList,
  hostKeyReset,
  knownHostsExport,
  knownHostsImport,
  sessionHistory,
  type SshCommandHistoryEntry,
  type SshCommandHistoryQuery,
  type SshHostFingerprintInfo,
  type SshKnownHostsExportResult,
  type SshKnownHostsImportResult,
  type SshSessionEvent,
} from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { useKeptForm } from "../../ui/kept-form";
import { confirmDialog, showToast } from "../../ui/services";
import { ConnectionTabPanel, ConnectionsHome, MissingConnection } from "../connections/ConnectionPanel";
import { loadTickets } from "../connections/follow";
import { followShownCommandHistory } from "./command-history-follow";
import { followShownHostKeys } from "./host-keys-follow";
import { ConnectionEditor } from "./ConnectionEditor";
import { SftpBrowser } from "./SftpBrowser";
import { connectionById, connections, currentTabId, currentView, editConnection, sessions, show, showInNewTab, sshKind, workspaceId } from "./ssh-store";
import { historyQuery, plainTerminalText, type HistoryForm } from "./term-model";
import { TerminalView } from "./TerminalView";
import "../../styles/ssh.css";

export function SshPanel(): JSX.Element {
  const tabId = currentTabId() ?? "none";
  const v = currentView();
  let body: JSX.Element;
  switch (v.kind) {
    case "connection":
      body = <ConnectionEditor key={`${tabId}:${v.connectionId ?? "new"}`} tabId={tabId} connectionId={v.connectionId} />;
      break;
    case "terminal": {
      const c = connectionById(v.connectionId);
      body = c ? <TerminalView key={tabId} tabId={tabId} connection={c} /> : <MissingConnection />;
      break;
    }
    case "sftp":
      body = <SftpBrowser key={`${tabId}:${v.sessionId}`} sessionId={v.sessionId} connectionId={v.connectionId} tabId={tabId} />;
      break;
    case "hostKeys":
      body = <HostKeysPage key={tabId} tabId={tabId} />;
      break;
    case "history":
      body = <HistoryPage key={`${tabId}:${v.sessionId ?? ""}`} initialSession={v.sessionId ?? ""} />;
      break;
    default:
      body = <Home />;
  }
  return (
    <ConnectionTabPanel kind={sshKind} tabId={tabId}>
      {body}
    </ConnectionTabPanel>
  );
}

function Home(): JSX.Element {
  return (
    <ConnectionsHome
      kind={sshKind}
      lead="Open terminals on your servers, browse and transfer their files over SFTP, and keep track of their host keys."
      onNew={() => editConnection(null)}
      address={(c) => (
        <>
          {c.username}@{c.host}:{c.port}
        </>
      )}
      openLabel="Open terminal"
      onOpen={(c) => showInNewTab({ kind: "terminal", connectionId: c.id })}
      onEdit={(c) => editConnection(c.id)}
    />
  );
}

function HostKeysPage({ tabId }: { tabId: string }): JSX.Element {
  const ws = workspaceId();
  const [keys, setKeys] = useState<SshHostFingerprintInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The known_hosts text typed or read is kept until it is imported.
  const [typed, setTyped] = useKeptForm({
    workspaceId: ws,
    editor: "known-hosts",
    recordId: null,
    slot: null,
    tabId,
    empty: { content: "" },
    title: () => "The known_hosts text to import",
  });
  const content = typed.content;
  const setContent = (text: string) => setTyped({ content: text });
  const [imported, setImported] = useState<SshKnownHostsImportResult | null>(null);
  const [exported, setExported] = useState<SshKnownHostsExportResult | null>(null);
  const tickets = useMemo(loadTickets, []);
  // The keys shown and of which workspace; the whole list's readings running.
  const shown = useRef<{ workspaceId: string; list: SshHostFingerprintInfo[] } | null>(null);
  const wholeReads = useRef(0);
  const showKeys = (workspace: string, list: SshHostFingerprintInfo[]) => {
    shown.current = { workspaceId: workspace, list };
    setKeys(list);
  };
  const load = () => {
    const latest = tickets();
    const workspace = ws;
    wholeReads.current++;
    return hostKeyList(workspace)
      .then(
        (list) => {
          if (latest()) showKeys(workspace, list);
        },
        (e: unknown) => setError(errorText(e)),
      )
      .finally(() => wholeReads.current--);
  };
  useEffect(() => void load(), [ws]);
  // Keys another process trusts or forgets are put in place at once, read by server. A batch
  // while the whole list is read reads it again: the answer on its way is older than the batch.
  useEffect(
    () => followShownHostKeys({ workspaceId, get: () => shown.current, set: showKeys, whole: () => wholeReads.current > 0, readAll: load }),
    [ws],
  );

  const reset = async (k: SshHostFingerprintInfo) => {
    const agreed = await confirmDialog({
      title: "Forget this host key?",
      message: `The key of ${k.host}:${k.port} is no longer trusted. The next connection shows the server's key to accept again.`,
      confirmLabel: "Forget key",
      danger: true,
    });
    if (!agreed) return;
    try {
      await hostKeyReset(ws, k.host, k.port);
      await load();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const runImport = async () => {
    setError(null);
    try {
      const result = await knownHostsImport(ws, content);
      setImported(result);
      // Imported whole: the text is done with. Lines refused stay, to be mended.
      if (result.errors.length === 0) setContent("");
      await load();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const readFile = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    if (file) setContent(await file.text());
    input.value = "";
  };
  const runExport = async () => {
    setError(null);
    try {
      setExported(await knownHostsExport(ws));
    } catch (e) {
      setError(errorText(e));
    }
  };
  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      showToast("success", "Copied.");
    } catch (e) {
      showToast("error", `Copy: ${errorText(e)}`);
    }
  };

  return (
    <section class="page ssh-page" aria-labelledby="ssh-keys-title">
      <h1 id="ssh-keys-title" class="page-title">
        Host keys
      </h1>
      <p class="page-lead">The servers whose keys this workspace trusts. A server whose key changes is refused until its key is forgotten here.</p>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <table class="ssh-table host-keys" aria-label="Trusted host keys">
        <thead>
          <tr>
            <th>Server</th>
            <th>Fingerprint</th>
            <th>Trusted since</th>
            <th class="col-actions" />
          </tr>
        </thead>
        <tbody>
          {keys?.length === 0 && (
            <tr>
              <td colSpan={4} class="muted">
                No trusted keys yet. A key is trusted when you accept it at the first connection, or by import.
              </td>
            </tr>
          )}
          {keys?.map((k) => (
            <tr data-host={`${k.host}:${k.port}`}>
              <td class="mono">
                {k.host}:{k.port}
              </td>
              <td class="mono fingerprint">{k.fingerprint}</td>
              <td>{new Date(k.createdAt).toLocaleString()}</td>
              <td class="col-actions">
                <button type="button" class="button button-small button-danger-outline" onClick={() => void reset(k)}>
                  Forget
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>

      <h2 class="section-title">Import known_hosts</h2>
      <p class="muted">Lines of an OpenSSH known_hosts file, hashed names included. A server that already has a trusted key keeps it.</p>
      <textarea class="input mono known-hosts-input" name="knownHosts" rows={5} value={content} onInput={(e) => setContent(e.currentTarget.value)} placeholder="[host]:port ssh-ed25519 AAAA…" />
      <div class="toolbar">
        <label class="button">
          Read a file…
          <input type="file" class="visually-hidden" onChange={(e) => void readFile(e.currentTarget)} />
        </label>
        <button type="button" class="button button-primary" disabled={!content.trim()} onClick={() => void runImport()}>
          Import
        </button>
      </div>
      {imported && (
        <div class="notice notice-success" role="status" data-imported={imported.imported} data-skipped={imported.skipped}>
          {imported.imported} imported, {imported.skipped} skipped
          {imported.errors.length > 0 && (
            <ul class="import-errors">
              {imported.errors.map((e) => (
                <li>{e}</li>
              ))}
            </ul>
          )}
        </div>
      )}

      <h2 class="section-title">Export known_hosts</h2>
      <div class="toolbar">
        <button type="button" class="button" onClick={() => void runExport()}>
          Export
        </button>
        {exported && (
          <button type="button" class="button" onClick={() => void copy(exported.content)}>
            Copy
          </button>
        )}
        {exported && <span class="muted">{exported.entryCount} keys with key data</span>}
      </div>
      {exported && (
        <pre class="log-text mono" data-known-hosts>
          {exported.content}
        </pre>
      )}
    </section>
  );
}

function HistoryPage({ initialSession }: { initialSession: string }): JSX.Element {
  const ws = workspaceId();
  const [form, setForm] = useState<HistoryForm>({ search: "", from: "", to: "", connectionId: "" });
  const [entries, setEntries] = useState<SshCommandHistoryEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sessionId, setSessionId] = useState(initialSession);
  const [events, setEvents] = useState<SshSessionEvent[] | null>(null);
  const set = <K extends keyof HistoryForm>(key: K, value: HistoryForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  // The search the list shows: commands run or removed elsewhere are put in it, whatever is typed meanwhile.
  const searched = useRef(form);
  const shownSearch = useRef<{ query: SshCommandHistoryQuery; list: SshCommandHistoryEntry[] } | null>(null);
  const wholeReads = useRef(0);
  const tickets = useMemo(loadTickets, []);
  const showSearch = (query: SshCommandHistoryQuery, list: SshCommandHistoryEntry[]) => {
    shownSearch.current = { query, list };
    setEntries(list);
  };
  const search = async (asked = form) => {
    searched.current = asked;
    const query = historyQuery(ws, asked);
    const latest = tickets();
    setError(null);
    wholeReads.current++;
    try {
      const list = await commandHistoryList(query);
      if (latest()) showSearch(query, list);
    } catch (e) {
      setError(errorText(e));
    } finally {
      wholeReads.current--;
    }
  };
  useEffect(() => void search(), [ws]);
  // Read by id through the same search; a batch while the search runs searches again.
  useEffect(
    () =>
      followShownCommandHistory({
        query: () => historyQuery(ws, searched.current),
        get: () => shownSearch.current,
        set: showSearch,
        whole: () => wholeReads.current > 0,
        readAll: () => search(searched.current),
      }),
    [ws],
  );
  useEffect(() => {
    if (!sessionId) {
      setEvents(null);
      return;
    }
    sessionHistory(ws, sessionId).then(setEvents, (e: unknown) => setError(errorText(e)));
  }, [sessionId]);

  return (
    <section class="page ssh-page" aria-labelledby="ssh-history-title">
      <h1 id="ssh-history-title" class="page-title">
        Command and terminal history
      </h1>
      <h2 class="section-title">Commands</h2>
      <form
        class="toolbar history-form"
        onSubmit={(e) => {
          e.preventDefault();
          void search();
        }}
      >
        <input class="input" name="search" type="search" placeholder="Search commands" value={form.search} onInput={(e) => set("search", e.currentTarget.value)} />
        <select class="input select" name="connection" value={form.connectionId} onChange={(e) => set("connectionId", e.currentTarget.value)} aria-label="Connection">
          <option value="">All connections</option>
          {connections.value.map((c) => (
            <option value={c.id}>{c.name}</option>
          ))}
        </select>
        <label class="field-row">
          From <input class="input" type="date" name="from" value={form.from} onInput={(e) => set("from", e.currentTarget.value)} />
        </label>
        <label class="field-row">
          To <input class="input" type="date" name="to" value={form.to} onInput={(e) => set("to", e.currentTarget.value)} />
        </label>
        <button type="submit" class="button">
          Search
        </button>
      </form>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <table class="ssh-table" aria-label="Commands">
        <thead>
          <tr>
            <th class="col-when">When</th>
            <th>Connection</th>
            <th>Command</th>
            <th class="col-exit">Exit</th>
          </tr>
        </thead>
        <tbody>
          {entries?.length === 0 && (
            <tr>
              <td colSpan={4} class="muted">
                No commands found.
              </td>
            </tr>
          )}
          {entries?.map((h) => (
            <tr data-command={h.command}>
              <td class="col-when">{new Date(h.executedAt).toLocaleString()}</td>
              <td>{connectionById(h.connectionId)?.name ?? "—"}</td>
              <td class="mono history-command">{h.redacted ? <span class="muted">(left out: it may hold a secret)</span> : h.command}</td>
              <td class="col-exit">{h.exitCode ?? ""}</td>
            </tr>
          ))}
        </tbody>
      </table>

      <h2 class="section-title">Terminal history of a session</h2>
      <select class="input select" name="session" value={sessionId} onChange={(e) => setSessionId(e.currentTarget.value)} aria-label="Session">
        <option value="">Choose a session</option>
        {sessions.value.map((s) => (
          <option value={s.sessionId}>
            {connectionById(s.connectionId)?.name ?? s.host} · {new Date(s.createdAt).toLocaleString()}
          </option>
        ))}
      </select>
      {events && (
        <ol class="session-events">
          {events.map((e) => (
            <li class={`event-${e.kind}`}>
              <span class="muted">{new Date(e.createdAt).toLocaleTimeString()}</span> <span class="event-kind">{e.kind}</span>{" "}
              <span class="mono">{plainTerminalText(e.data)}</span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
