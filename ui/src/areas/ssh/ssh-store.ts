// State of the SSH area: the workspace's connections, its live sessions, and what each SSH tab
// shows (a connection editor, a terminal, an SFTP browser, host keys or history).

import { batch, effect, signal } from "@preact/signals";
import { activeTab, openTab, renameTab, tabToOpenIn } from "../../app/layout";
import { activeWorkspace, layout, updateLayout } from "../../app/store";
import { connectionsList, connectionsOf, sessionsList, type SshConnection, type SshSessionSummary } from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { focusWhenShown } from "../../ui/focus";
import { formDrafts } from "../../ui/form-drafts";
import { tabUnsavedWork } from "../../ui/services";
import { followRecords, loadTickets, retitleTabs } from "../connections/follow";
import { followById, latestChangeFirst, sortedWithChanged } from "../../ui/follow-by-id";
import type { ConnectionKind } from "../connections/kind";

export type SshView =
  | { kind: "home" }
  | { kind: "connection"; connectionId: string | null }
  | { kind: "terminal"; connectionId: string }
  | { kind: "sftp"; connectionId: string; sessionId: string }
  | { kind: "hostKeys" }
  | { kind: "history"; sessionId?: string };

export const connections = signal<SshConnection[]>([]);
export const connectionsError = signal<string | null>(null);
export const connectionsListedFor = signal("");
export const sessions = signal<SshSessionSummary[]>([]);
export const tabViews = signal<Record<string, SshView>>({});

export function workspaceId(): string {
  return activeWorkspace.value?.id ?? "";
}

// Tab ids are each workspace's own: the views of one workspace's tabs wait while another is on
// screen, and never show in its tab of the same id.
const parkedViews = new Map<string, Record<string, SshView>>();
let viewsOf = "";
effect(() => {
  const ws = workspaceId();
  if (ws === viewsOf) return;
  if (viewsOf) parkedViews.set(viewsOf, tabViews.peek());
  tabViews.value = parkedViews.get(ws) ?? (viewsOf ? {} : tabViews.peek());
  parkedViews.delete(ws);
  viewsOf = ws;
});

const connectionsLoad = loadTickets();

export async function loadConnections(): Promise<void> {
  const ws = workspaceId();
  if (!ws) return;
  try {
    const latest = connectionsLoad();
    const list = await connectionsList(ws);
    if (ws !== workspaceId() || !latest()) return;
    showConnections(ws, list);
  } catch (e) {
    connectionsError.value = errorText(e);
  }
}

function showConnections(ws: string, list: SshConnection[]): void {
  batch(() => {
    connections.value = list;
    connectionsError.value = null;
    connectionsListedFor.value = ws;
  });
  retitleTabs("ssh", tabViews.peek(), (view) => ("connectionId" in view && view.connectionId && !connectionById(view.connectionId) ? null : titleOf(view)));
}

// The list follows the connections' changes, whoever made them: the ones named are read by id
// (a database connection's id reads as none).
followRecords(["connection"], (changes) =>
  followById(changes, {
    workspaceId,
    listed: () => ({ workspaceId: connectionsListedFor.peek(), size: connections.peek().length }),
    readOf: connectionsOf,
    readAll: loadConnections,
    apply: (changed) => {
      const before = connections.peek();
      const listed = new Set(before.map((c) => c.id));
      if ([...changed].some(([id, c]) => c || listed.has(id))) showConnections(connectionsListedFor.peek(), sortedWithChanged(before, changed, latestChangeFirst));
    },
  }),
);

const sessionsLoad = loadTickets();

export async function loadSessions(): Promise<void> {
  const ws = workspaceId();
  if (!ws) return;
  try {
    const latest = sessionsLoad();
    const list = await sessionsList(ws);
    if (ws === workspaceId() && latest()) sessions.value = list;
  } catch {
    // The list is a convenience; the terminals keep their own state.
  }
}

// The sessions of the terminal history follow those recorded or removed elsewhere.
followRecords(["sshTerminalHistory"], () => loadSessions());

export function connectionById(id: string): SshConnection | undefined {
  return connections.value.find((c) => c.id === id);
}

export function currentTabId(): string | null {
  const l = layout.value;
  const tab = l ? activeTab(l) : undefined;
  return tab?.kind === "ssh" ? tab.id : null;
}

export function currentView(): SshView {
  const id = currentTabId();
  if (!id) return { kind: "home" };
  const shown = tabViews.value[id];
  if (shown) return shown;
  const typed = typedView(id);
  // The tab keeps showing it once what was typed is saved or discarded.
  if (typed) queueMicrotask(() => tabViews.peek()[id] || (tabViews.value = { ...tabViews.peek(), [id]: typed }));
  return typed ?? { kind: "home" };
}

/** A tab that comes back with a connection or a known_hosts import typed in it shows that form again. */
function typedView(tabId: string): SshView | undefined {
  const typed = formDrafts.typedIn(tabId, "ssh-connection");
  if (typed) return { kind: "connection", connectionId: typed.recordId };
  return formDrafts.typedIn(tabId, "known-hosts") ? { kind: "hostKeys" } : undefined;
}

function titleOf(view: SshView): string {
  const name = (id: string) => connectionById(id)?.name ?? "SSH";
  switch (view.kind) {
    case "connection":
      return view.connectionId ? `Edit ${name(view.connectionId)}` : "New SSH connection";
    case "terminal":
      return name(view.connectionId);
    case "sftp":
      return `SFTP · ${name(view.connectionId)}`;
    case "hostKeys":
      return "Host keys";
    case "history":
      return "SSH history";
    default:
      return "SSH";
  }
}

/** Whether a tab holds edits that are not saved. */
const tabHasUnsaved = (tabId: string): boolean => tabUnsavedWork(tabId, tabId === layout.peek()?.activeTabId).length > 0;

/**
 * Shows the view in the active SSH tab, or in a new one when that tab holds a terminal or
 * unsaved edits (a typed form), unless the view is what the tab shows already or `replace`
 * says the tab's own work is done (a saved or deleted connection).
 */
export function show(view: SshView, replace = false): string | null {
  const id = currentTabId();
  const here = id ? tabViews.value[id] : undefined;
  if (!id || here?.kind === "terminal" || here?.kind === "sftp") return showInNewTab(view);
  if (!replace && JSON.stringify(here ?? { kind: "home" }) !== JSON.stringify(view)) {
    updateLayout((l) => tabToOpenIn(l, "ssh", tabHasUnsaved, titleOf(view)));
    if (currentTabId() !== id) {
      const made = currentTabId();
      if (made) tabViews.value = { ...tabViews.value, [made]: view };
      return made;
    }
  }
  tabViews.value = { ...tabViews.value, [id]: view };
  updateLayout((l) => renameTab(l, id, titleOf(view)));
  return id;
}

/** Shows the connection editor (a new connection's with null) with the keyboard in its first field. */
export function editConnection(connectionId: string | null): void {
  show({ kind: "connection", connectionId });
  focusWhenShown(() => document.querySelector<HTMLElement>("#tab-panel form.ssh-conn-form [data-autofocus]"));
}

/** Opens a new SSH tab for the view. */
export function showInNewTab(view: SshView): string | null {
  updateLayout((l) => openTab(l, "ssh", titleOf(view)));
  const id = currentTabId();
  if (!id) return null;
  tabViews.value = { ...tabViews.value, [id]: view };
  return id;
}

/** The SSH connections, to the parts the area shares with the database area. */
export const sshKind: ConnectionKind<SshConnection> = { prefix: "ssh", title: "SSH", connections, connectionsError, listedFor: connectionsListedFor, loadConnections, show };
