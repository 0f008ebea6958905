// The SSH sidebar: the workspace's connections (connect, edit), its recent sessions (open
// ones lead to their terminal, ended ones to their history), and the host keys and history
// pages.

import type { JSX } from "preact";
import { useEffect } from "preact/hooks";
import { showTab } from "../../app/frame";
import { ConnectionSidebar } from "../connections/ConnectionSidebar";
import { connectionById, connections, currentView, editConnection, loadSessions, sessions, show, showInNewTab, sshKind } from "./ssh-store";
import { attachWhenShown, disconnectSession, preloadTerminal, tabOfSession } from "./terminals";
import "../../styles/ssh.css";

const SESSIONS_SHOWN = 20;

/** When a session started: the time to the second today, else the date with it. */
function startedAt(createdAt: string): string {
  const at = new Date(createdAt);
  const today = at.toDateString() === new Date().toDateString();
  return today ? at.toLocaleTimeString() : at.toLocaleString([], { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function SshSidebar(): JSX.Element {
  // The area is drawn without xterm; it comes in the background for the first terminal.
  useEffect(preloadTerminal, []);
  const view = currentView();
  const pages = [
    { label: "Host keys", show: () => show({ kind: "hostKeys" }), selected: view.kind === "hostKeys" },
    { label: "Command and terminal history", show: () => show({ kind: "history" }), selected: view.kind === "history" },
  ];
  return (
    <ConnectionSidebar kind={sshKind} load={() => void loadSessions()} onNew={() => editConnection(null)} pagesLabel="SSH pages" pages={pages}>
      <ul class="ssh-list" aria-label="SSH connections">
        {connections.value.map((c) => (
          <li class="ssh-item" data-connection={c.name}>
            <button type="button" class="ssh-item-main" onClick={() => showInNewTab({ kind: "terminal", connectionId: c.id })} title={`Open a terminal on ${c.host}`}>
              <span class="nav-label">{c.name}</span>
              <span class="muted mono ssh-item-sub">
                {c.username}@{c.host}
                {c.port !== 22 ? `:${c.port}` : ""}
              </span>
            </button>
            <button type="button" class="link-button" onClick={() => editConnection(c.id)} title={`Edit ${c.name}`}>
              Edit
            </button>
          </li>
        ))}
      </ul>
      <h3 class="sidebar-title ssh-subtitle">Sessions</h3>
      {sessions.value.length === 0 && <p class="muted ssh-note">None yet.</p>}
      <ul class="ssh-list" aria-label="Sessions">
        {sessions.value.slice(0, SESSIONS_SHOWN).map((s) => {
          const tab = tabOfSession(s.sessionId);
          const name = connectionById(s.connectionId)?.name ?? s.host;
          // An open session goes to its terminal; one that has ended, to its terminal history.
          const open = () => (tab ? void showTab(tab) : show({ kind: "history", sessionId: s.sessionId }));
          // A session that runs on without a tab (the page was loaded again) can be taken up
          // in a terminal tab, or ended.
          const orphan = !tab && (s.status === "connected" || s.status === "degraded" || s.status === "reconnecting");
          const attach = () => {
            const id = showInNewTab({ kind: "terminal", connectionId: s.connectionId });
            if (id) attachWhenShown(id, s);
          };
          return (
            <li class="ssh-item" data-session={s.sessionId} data-status={s.status}>
              <button type="button" class="ssh-item-main" onClick={open} title={tab ? "Show its terminal" : "Show its terminal history"}>
                <span class="nav-label">
                  <span class={`session-dot session-${s.status}`} aria-hidden="true" /> {name}
                </span>
                {/* The start time first: it tells the sessions of one connection apart. */}
                <span class="muted ssh-item-sub" title={`Started ${new Date(s.createdAt).toLocaleString()} · ${s.status} · ${s.cols}×${s.rows}`}>
                  {startedAt(s.createdAt)} · {s.status} · {s.cols}×{s.rows}
                </span>
              </button>
              {orphan && (
                <span class="ssh-item-actions">
                  <button type="button" class="link-button" onClick={attach} title={`Open a terminal on this session of ${name}`}>
                    Attach
                  </button>
                  <button type="button" class="link-button" onClick={() => void disconnectSession(s)} title={`End this session of ${name}`}>
                    Disconnect
                  </button>
                </span>
              )}
            </li>
          );
        })}
      </ul>
    </ConnectionSidebar>
  );
}
