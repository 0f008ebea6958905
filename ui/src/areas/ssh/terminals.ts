// The terminals of the SSH tabs: one xterm per tab, kept while the tab is open (also while
// another tab is on screen), its session, and the output channel that feeds them all.

import { effect, signal, type Signal } from "@preact/signals";
import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { lazyModule } from "../../app/lazy";
import { layout } from "../../app/store";
import { loadWhenIdle } from "../../ui/idle";
import { createStreamedChannel, listen } from "../../native/index";
import {
  TERMINAL_DATA_EVENT,
  connectionTest,
  hostKeyGet,
  hostKeyReset,
  registerTerminalChannel,
  sessionClose,
  sessionConnect,
  sessionHistory,
  sessionInput,
  sessionReconnectCancel,
  sessionResize,
  type SshConnection,
  type SshSessionSummary,
} from "../../native/commands/ssh";
import { codeOfMessage } from "../../native/error-sentences";
import { NativeError, errorText } from "../../native/errors";
import { confirmDialog, showToast } from "../../ui/services";
import { isTabKey } from "../../ui/keys";
import { loadSessions, sessions, tabViews, workspaceId } from "./ssh-store";
import { InputQueue, WriteGate, changedHostKeyText, joinWrites, type PendingWrite, copiedText, terminalKeyAction, isChangedHostKey, lineBreakBefore, touchesStyle, parseTerminalPayload, type TerminalPayload } from "./term-model";

export type TermStatus = "idle" | "connecting" | "connected" | "degraded" | "reconnecting" | "failed" | "disconnected" | "refused";

export interface TermTab {
  tabId: string;
  workspaceId: string;
  connection: SshConnection;
  sessionId: Signal<string | null>;
  status: Signal<TermStatus>;
  attempt: Signal<number>;
  error: Signal<string | null>;
  term: Terminal;
  fit: FitAddon;
  /** The element xterm draws into; moved in and out of the page with the tab. */
  host: HTMLDivElement;
  opened: boolean;
  input: InputQueue;
  resizeTimer: ReturnType<typeof setTimeout> | undefined;
  /** The last byte written to the terminal (-1 before any). */
  lastByte: number;
  /** Write callbacks of what xterm has not parsed yet; let go of when the terminal goes. */
  writes: Set<() => void>;
  /** Output handed over in this task, written once it ends, in as few writes as it allows. */
  queued: PendingWrite[];
  /**
   * The output's UTF-8, turned into text before xterm has it: the browser's decoder is faster
   * than xterm's own. A character cut between two writes is held for the next.
   */
  decoder: TextDecoder;
}

/**
 * xterm's code, most of the area's bytes: loaded with the first terminal shown, or once the area
 * has been drawn and the page is idle, not with the area itself.
 */
export const xterm = lazyModule(() =>
  Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit")]).then(([t, f]) => ({ Terminal: t.Terminal, FitAddon: f.FitAddon })),
);

/** Starts loading xterm when the page has nothing else to do. */
export function preloadTerminal(): void {
  loadWhenIdle([xterm.load]);
}

const tabs = new Map<string, TermTab>();
const bySession = new Map<string, TermTab>();
/** Output of a session whose connect reply has not come back yet. */
const early = new Map<string, TerminalPayload[]>();
const EARLY_LIMIT = 2000;
/** What the terminals have been handed and not parsed yet: the stream is read on below it. */
const gate = new WriteGate();

// A dark terminal in both themes, as most terminals are; 4.5:1 or better on its background.
const THEME = {
  background: "#16191d",
  foreground: "#e3e6ea",
  cursor: "#e3e6ea",
  selectionBackground: "#3d5a80",
  black: "#2e3338",
  brightBlack: "#8b939c",
};

let channelReady = false;

const isLive = (status: TermStatus) => status === "connected" || status === "degraded";

/** Registers the page's terminal channel once; the window event stays as the fallback. */
export function ensureTerminalChannel(): void {
  if (channelReady) return;
  channelReady = true;
  listen(TERMINAL_DATA_EVENT, receive);
  createStreamedChannel(receive, () => gate.ready())
    .then((channel) => registerTerminalChannel(channel.ref))
    .catch((e: unknown) => showToast("error", `Terminal output: ${errorText(e)}`));
}

function receive(message: unknown): void {
  const p = parseTerminalPayload(message);
  if (!p) return;
  const tab = bySession.get(p.sessionId);
  if (!tab) {
    const queued = early.get(p.sessionId) ?? [];
    if (queued.length < EARLY_LIMIT) queued.push(p);
    early.set(p.sessionId, queued);
    return;
  }
  apply(tab, p);
}

function apply(tab: TermTab, p: TerminalPayload): void {
  const lead = lineBreakBefore(tab.lastByte, p);
  if (lead) queueWrite(tab, { data: lead });
  if (p.data.length > 0) {
    const done = gate.written(p.data.length);
    tab.writes.add(done);
    queueWrite(tab, { data: p.data, done });
    tab.lastByte = p.data[p.data.length - 1]!;
  }
  if (p.status) {
    tab.status.value = p.status;
    tab.attempt.value = p.reconnectAttempt;
    if (p.status === "connected") {
      tab.error.value = null;
      // A resize refused while the connection was down is sent again.
      const id = tab.sessionId.peek();
      if (id && tab.opened) void sessionResize(tab.workspaceId, id, tab.term.cols, tab.term.rows).catch(() => undefined);
    }
    void loadSessions();
  }
}

// The frames of a stream answer (or of early output) come one after another in one task: they
// are written together once it ends.
function queueWrite(tab: TermTab, piece: PendingWrite): void {
  if (tab.queued.length === 0) queueMicrotask(() => flushWrites(tab));
  tab.queued.push(piece);
}

function flushWrites(tab: TermTab): void {
  const pieces = tab.queued.splice(0);
  // A tab closed meanwhile has let go of its writes with its terminal.
  if (tabs.get(tab.tabId) !== tab) return;
  for (const w of joinWrites(pieces)) {
    tab.term.write(
      typeof w.data === "string" ? w.data : tab.decoder.decode(w.data, { stream: true }),
      w.done.length === 0
        ? undefined
        : () => {
            for (const done of w.done) {
              tab.writes.delete(done);
              done();
            }
          },
    );
  }
}

export function terminalFor(tabId: string): TermTab | undefined {
  const tab = tabs.get(tabId);
  return tab && tab.workspaceId === workspaceId() ? tab : undefined;
}

/** The tab's terminal, made on first use; xterm must have been loaded (`xterm.current()`). */
export function openTerminal(tabId: string, connection: SshConnection): TermTab {
  const known = terminalFor(tabId);
  if (known) return known;
  const loaded = xterm.current();
  if (!loaded) throw new Error("xterm is not loaded yet");
  const { Terminal, FitAddon } = loaded;
  ensureTerminalChannel();
  const term = new Terminal({
    scrollback: 5000,
    fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 13,
    theme: THEME,
    cursorBlink: true,
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  const host = document.createElement("div");
  host.className = "term-host";
  const tab: TermTab = {
    tabId,
    workspaceId: workspaceId(),
    connection,
    sessionId: signal(null),
    status: signal("idle"),
    attempt: signal(0),
    error: signal(null),
    term,
    fit,
    host,
    opened: false,
    input: new InputQueue(
      (data) => sessionInput(tab.workspaceId, tab.sessionId.value ?? "", data),
      (e) => {
        // Keys typed while the connection drops fail with it; the state bar says why.
        if (isLive(tab.status.peek())) tab.error.value = errorText(e);
      },
    ),
    resizeTimer: undefined,
    lastByte: -1,
    writes: new Set(),
    queued: [],
    decoder: new TextDecoder(),
  };
  term.onData((data) => {
    if (tab.sessionId.peek() && tab.status.peek() === "connected") tab.input.push(data);
  });
  term.onResize(({ cols, rows }) => {
    clearTimeout(tab.resizeTimer);
    tab.resizeTimer = setTimeout(() => {
      const id = tab.sessionId.value;
      if (id && isLive(tab.status.peek())) {
        sessionResize(tab.workspaceId, id, cols, rows).then(
          // The session list shows the new size.
          () => void loadSessions(),
          (e: unknown) => {
            if (isLive(tab.status.peek())) tab.error.value = errorText(e);
          },
        );
      }
    }, 120);
  });
  term.attachCustomKeyEventHandler((e) => {
    if (e.type === "keydown") {
      const action = terminalKeyAction(e, tab.status.peek() === "connected");
      if (action === "toolbar") {
        e.preventDefault();
        focusToolbar(tab);
        return false;
      }
      // Left to the page, which moves the focus on.
      if (action === "page") return false;
    }
    if (e.type !== "keydown" || !e.ctrlKey || e.altKey || e.metaKey) return true;
    // Ctrl+Tab and Ctrl+Shift+Tab go on to the frame, which shows the next or previous tab.
    if (isTabKey(e)) return false;
    if (!e.shiftKey) return true;
    if (e.key === "A" || e.key === "a") {
      e.preventDefault();
      term.selectAll();
      return false;
    }
    if (e.key === "C" || e.key === "c") {
      void copySelection(tab);
      return false;
    }
    if (e.key === "V" || e.key === "v") {
      void pasteInto(tab);
      return false;
    }
    return true;
  });
  tabs.set(tabId, tab);
  return tab;
}

/** Puts the terminal into `container` (opening xterm the first time) and fits it. */
export function mountTerminal(tab: TermTab, container: HTMLElement): void {
  container.appendChild(tab.host);
  if (!tab.opened) {
    mirrorStyles(tab.host);
    tab.term.open(tab.host);
    tab.opened = true;
  }
  fitTerminal(tab);
  tab.term.focus();
}

export function fitTerminal(tab: TermTab): void {
  if (!tab.opened || tab.host.clientWidth === 0 || tab.host.clientHeight === 0) return;
  try {
    tab.fit.fit();
  } catch {
    // Not laid out yet; the next resize fits it.
  }
}

/**
 * xterm writes some of its rules into <style> elements, which the page's content security
 * policy refuses; their text goes into a constructed sheet adopted by the document instead.
 */
function mirrorStyles(root: HTMLElement): void {
  if (!("adoptedStyleSheets" in document)) return;
  const sheet = new CSSStyleSheet();
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  const copy = () => sheet.replaceSync([...root.querySelectorAll("style")].map((s) => s.textContent ?? "").join("\n"));
  // The rows change on every frame of output; the sheet is parsed again (and the page's
  // styles worked out anew) only when a style element came, went or changed.
  new MutationObserver((changes) => {
    if (changes.some(touchesStyle)) copy();
  }).observe(root, { subtree: true, childList: true, characterData: true });
}

/** Sessions that run on without a tab (the page was loaded again), by the tab to attach them to. */
const attachTo = new Map<string, SshSessionSummary>();

/**
 * Each terminal tab's session, by workspace and tab, kept for as long as the program runs (the
 * page's session storage, which a reload keeps): a page loaded again gives each tab the session
 * it had. Only ids; no draft (the sessions end with the program).
 */
const SESSIONS_KEY = "ostrel.ssh-tab-sessions.v1.";
type TabSessions = Record<string, { connectionId: string; sessionId: string }>;
const sessionsOfTabs = new Map<string, TabSessions>();

function sessionStore(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

function tabSessions(ws: string): TabSessions {
  let of = sessionsOfTabs.get(ws);
  if (!of) {
    of = {};
    try {
      const stored = JSON.parse(sessionStore()?.getItem(SESSIONS_KEY + ws) ?? "{}") as unknown;
      for (const [tabId, r] of Object.entries(stored && typeof stored === "object" ? stored : {})) {
        const entry = r as { connectionId?: unknown; sessionId?: unknown } | null;
        if (typeof entry?.connectionId === "string" && typeof entry.sessionId === "string") of[tabId] = { connectionId: entry.connectionId, sessionId: entry.sessionId };
      }
    } catch {
      // Nothing readable kept: the tabs start anew.
    }
    sessionsOfTabs.set(ws, of);
  }
  return of;
}

function rememberSession(tab: TermTab, sessionId: string | null): void {
  const of = tabSessions(tab.workspaceId);
  if (sessionId) of[tab.tabId] = { connectionId: tab.connection.id, sessionId };
  else delete of[tab.tabId];
  try {
    if (Object.keys(of).length === 0) sessionStore()?.removeItem(SESSIONS_KEY + tab.workspaceId);
    else sessionStore()?.setItem(SESSIONS_KEY + tab.workspaceId, JSON.stringify(of));
  } catch {
    // A full or missing storage: a reload shows the tab's connection without its session.
  }
}

const runsOn = (status: string) => status === "connected" || status === "degraded" || status === "reconnecting";

/**
 * The SSH tabs that held a session that still runs (the page was loaded again), with the
 * connection of each: each attaches to its own session once shown.
 */
export function tabsOfRunningSessions(ws: string, running: readonly SshSessionSummary[], open: ReadonlySet<string>): { tabId: string; connectionId: string }[] {
  const out: { tabId: string; connectionId: string }[] = [];
  for (const [tabId, r] of Object.entries(tabSessions(ws))) {
    if (!open.has(tabId) || tabs.has(tabId)) continue;
    const session = running.find((s) => s.sessionId === r.sessionId && runsOn(s.status));
    if (!session) continue;
    attachTo.set(tabId, session);
    out.push({ tabId, connectionId: session.connectionId });
  }
  return out;
}

/** The tab's terminal, once shown, attaches to the session instead of connecting anew. */
export function attachWhenShown(tabId: string, session: SshSessionSummary): void {
  attachTo.set(tabId, session);
}

// The sessions listed after the page was loaded again: each SSH tab still without a view that
// held one that runs on shows its terminal again, and takes its session up when shown.
effect(() => {
  const running = sessions.value;
  const l = layout.peek();
  if (!l || running.length === 0) return;
  const views = tabViews.peek();
  const free = new Set(l.tabs.filter((t) => t.kind === "ssh" && !views[t.id]).map((t) => t.id));
  const found = tabsOfRunningSessions(l.workspaceId, running, free);
  if (found.length === 0) return;
  tabViews.value = { ...views, ...Object.fromEntries(found.map((f) => [f.tabId, { kind: "terminal", connectionId: f.connectionId }])) };
});

/** Starts a terminal shown for the first time: attached to its session, or connected anew. */
export function startTab(tab: TermTab): void {
  const session = attachTo.get(tab.tabId);
  attachTo.delete(tab.tabId);
  if (session) void attachTab(tab, session);
  else void connectTab(tab);
}

/** At most this much of a session's recent output is drawn when a tab attaches to it. */
const RECENT_OUTPUT = 256 * 1024;

/**
 * Attaches the tab's terminal to a session that runs on: the screen is drawn from the
 * session's recent output, and what it writes from now on follows; typed keys reach it.
 */
async function attachTab(tab: TermTab, session: SshSessionSummary): Promise<void> {
  tab.sessionId.value = session.sessionId;
  rememberSession(tab, session.sessionId);
  bySession.set(session.sessionId, tab);
  tab.status.value = session.status as TermStatus;
  try {
    const events = await sessionHistory(tab.workspaceId, session.sessionId);
    const recent = events
      .filter((e) => e.kind === "output")
      .map((e) => e.data)
      .join("");
    if (recent) tab.term.write(recent.slice(-RECENT_OUTPUT));
  } catch (e) {
    tab.error.value = errorText(e);
  }
  // Output that came before the history was read is in it: only state changes are taken.
  for (const p of early.get(session.sessionId) ?? []) apply(tab, { ...p, data: p.data.subarray(0, 0) });
  early.delete(session.sessionId);
  void loadSessions();
  tab.term.focus();
}

/** Ends a session that runs on without a tab. */
export async function disconnectSession(session: SshSessionSummary): Promise<void> {
  try {
    await sessionClose(session.workspaceId, session.sessionId);
  } catch (e) {
    showToast("error", errorText(e));
  }
  void loadSessions();
}

/** Connects the tab's terminal; a host without a trusted key is shown to the person first. */
export async function connectTab(tab: TermTab): Promise<void> {
  const c = tab.connection;
  const ws = tab.workspaceId;
  tab.error.value = null;
  tab.status.value = "connecting";
  try {
    if (!(await hostKeyAccepted(c))) {
      tab.status.value = "refused";
      tab.error.value = `The host key of ${c.host}:${c.port} was refused. Nothing was sent to the server.`;
      return;
    }
    fitTerminal(tab);
    const size = tab.opened ? { cols: tab.term.cols, rows: tab.term.rows } : null;
    const summary = await sessionConnect(ws, c.id, size);
    tab.sessionId.value = summary.sessionId;
    rememberSession(tab, summary.sessionId);
    bySession.set(summary.sessionId, tab);
    for (const p of early.get(summary.sessionId) ?? []) apply(tab, p);
    early.delete(summary.sessionId);
    if (tab.status.value === "connecting") tab.status.value = summary.status as TermStatus;
    // The size may have changed while the connection was made.
    if (tab.opened && (summary.cols !== tab.term.cols || summary.rows !== tab.term.rows)) {
      void sessionResize(ws, summary.sessionId, tab.term.cols, tab.term.rows).catch(() => undefined);
    }
    void loadSessions();
    tab.term.focus();
  } catch (e) {
    const text = errorText(e);
    const changed = isChangedHostKey(text);
    tab.status.value = changed ? "refused" : "failed";
    tab.error.value = changed ? changedHostKeyText(c.host, c.port, text) : text;
  }
}

/**
 * True when the server's key is trusted: already known, or seen now and accepted. The key is
 * read with a connection that offers no credential, so nothing secret reaches a server whose
 * key the person has not accepted; refusing forgets the key again.
 */
export async function hostKeyAccepted(c: { host: string; port: number; username: string; name: string }): Promise<boolean> {
  const ws = workspaceId();
  if (await hostKeyGet(ws, c.host, c.port)) return true;
  const probe = await connectionTest({ workspaceId: ws, name: c.name || c.host, host: c.host, port: c.port, username: c.username, authKind: "none" });
  const seen = await hostKeyGet(ws, c.host, c.port);
  // No key was seen (nothing listens, the name does not resolve): the probe's failure, in its sentence.
  if (!seen) throw new NativeError("ssh_connection_test", { code: codeOfMessage(probe.message) ?? "CONFIG_ERROR", message: probe.message });
  const agreed = await confirmDialog({
    title: "Trust this server?",
    message: `This is the first connection to ${c.host}:${c.port}. Its host key has the fingerprint ${seen.fingerprint}. Accept it only if it is the fingerprint of that server; later connections are refused if the key changes.`,
    confirmLabel: "Accept",
  });
  if (!agreed) await hostKeyReset(ws, c.host, c.port);
  return agreed;
}

export async function cancelReconnect(tab: TermTab): Promise<void> {
  const id = tab.sessionId.value;
  if (!id) return;
  try {
    const s = await sessionReconnectCancel(tab.workspaceId, id);
    tab.status.value = s.status as TermStatus;
  } catch (e) {
    tab.error.value = errorText(e);
  }
  void loadSessions();
}

export async function closeSession(tab: TermTab): Promise<void> {
  const id = tab.sessionId.value;
  if (!id) return;
  try {
    await sessionClose(tab.workspaceId, id);
    tab.status.value = "disconnected";
  } catch (e) {
    tab.error.value = errorText(e);
  }
  void loadSessions();
}

/**
 * Puts the keyboard on the terminal's toolbar: on Reconnect (or Connect) when the session has
 * ended, else on its first button.
 */
export function focusToolbar(tab: TermTab): void {
  const bar = tab.host.closest(".term-view")?.querySelector(".term-toolbar");
  if (!bar) return;
  const buttons = [...bar.querySelectorAll<HTMLButtonElement>("button:not([disabled])")];
  (buttons.find((b) => b.dataset.termAction === "connect") ?? buttons[0])?.focus();
}

export async function copySelection(tab: TermTab): Promise<void> {
  const text = copiedText(tab.term.getSelection());
  if (!text) return;
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    showToast("error", `Copy: ${errorText(e)}`);
  }
}

export async function pasteInto(tab: TermTab): Promise<void> {
  try {
    const text = await navigator.clipboard.readText();
    if (text) tab.term.paste(text);
  } catch (e) {
    showToast("error", `Paste: ${errorText(e)}`);
  }
}

// A closed tab ends its session and its terminal; so does leaving the tab's workspace.
effect(() => {
  const l = layout.value;
  if (!l) return;
  const open = new Set(l.tabs.map((t) => t.id));
  for (const [id, tab] of tabs) {
    if (tab.workspaceId === l.workspaceId && open.has(id)) continue;
    tabs.delete(id);
    rememberSession(tab, null);
    const session = tab.sessionId.peek();
    const status = tab.status.peek();
    if (session) {
      bySession.delete(session);
      if (status !== "disconnected" && status !== "failed") void sessionClose(tab.workspaceId, session).catch(() => undefined).then(loadSessions);
    }
    for (const done of tab.writes) done();
    tab.writes.clear();
    tab.term.dispose();
    tab.host.remove();
  }
});

/** The open tab whose terminal holds the session. */
export function tabOfSession(sessionId: string): string | null {
  const tab = bySession.get(sessionId);
  if (tab && tabs.get(tab.tabId) === tab) return tab.tabId;
  // A tab that takes the session up once shown (the page was loaded again) is its tab already.
  for (const [tabId, session] of attachTo) if (session.sessionId === sessionId) return tabId;
  return null;
}
