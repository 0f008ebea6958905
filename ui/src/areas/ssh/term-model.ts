// What the terminal tabs work with, without the page: the output messages of the terminal
// channel, typed input sent in order one call at a time, the session states shown above a
// terminal, and the command history query built from the search form.

import type { KeyInfo } from "../../app/shortcuts";
import type { SshCommandHistoryQuery, SshSessionStatus } from "../../native/commands/ssh";

/** One message of the terminal channel (or the window event it falls back to). */
export interface TerminalPayload {
  sessionId: string;
  data: string;
  /** Set when the session changed state; null for plain output. */
  status: SshSessionStatus | null;
  reconnectAttempt: number;
}

const STATUSES: readonly string[] = ["connected", "degraded", "reconnecting", "failed", "disconnected"];

export function parseTerminalPayload(message: unknown): TerminalPayload | null {
  if (typeof message !== "object" || message === null) return null;
  const m = message as Record<string, unknown>;
  if (typeof m.sessionId !== "string" || !m.sessionId) return null;
  const status = typeof m.status === "string" && STATUSES.includes(m.status) ? (m.status as SshSessionStatus) : null;
  return {
    sessionId: m.sessionId,
    data: typeof m.data === "string" ? m.data : "",
    status,
    reconnectAttempt: typeof m.reconnectAttempt === "number" ? m.reconnectAttempt : 0,
  };
}

/**
 * What goes before a payload in the terminal: a status line ("SSH connection lost…") starts a
 * line of its own when the output before it (`lastOutput`, its last character) left the
 * cursor in a line, as after a prompt.
 */
export function lineBreakBefore(lastOutput: string, p: TerminalPayload): string {
  return p.status !== null && p.data !== "" && lastOutput !== "" && lastOutput !== "\n" ? "\r\n" : "";
}

/**
 * Sends typed input one call at a time, so keys reach the server in the order they were
 * typed; what is typed while a call is on its way goes out together in the next one.
 */
export class InputQueue {
  private pending = "";
  private sending = false;

  constructor(
    private readonly send: (data: string) => Promise<unknown>,
    private readonly onError: (error: unknown) => void,
  ) {}

  push(data: string): void {
    if (!data) return;
    this.pending += data;
    if (!this.sending) void this.drain();
  }

  private async drain(): Promise<void> {
    this.sending = true;
    while (this.pending) {
      const data = this.pending;
      this.pending = "";
      try {
        await this.send(data);
      } catch (error) {
        // The session is gone or broken: what was typed after it is dropped with it.
        this.pending = "";
        this.onError(error);
      }
    }
    this.sending = false;
  }
}

/**
 * Acknowledges a session's output as xterm takes it in: each write counts its length (the
 * unit the native side counts too) until xterm's write callback says it is parsed and drawn.
 * What was drawn is sent back in batches of `step` units, and at once when nothing is left in
 * flight, so the session reads on as soon as the page has caught up; output the page never
 * draws is acknowledged as dropped. The session stops reading its channel while too much is
 * unacknowledged, which keeps the page's backlog, and the time from a key to its echo, short.
 */
export class OutputAcks {
  private inFlight = 0;
  private drawn = 0;

  constructor(
    private readonly send: (units: number) => void,
    // A quarter of what the session lets be unacknowledged: each batch is a call, and its
    // answer a script the page runs.
    private readonly step = 131072,
  ) {}

  /** Notes a write of `units`; the returned function is xterm's write callback for it. */
  written(units: number): () => void {
    this.inFlight += units;
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.inFlight -= units;
      this.took(units);
    };
  }

  dropped(units: number): void {
    this.took(units);
  }

  /** Units written and not yet drawn. */
  get pending(): number {
    return this.inFlight;
  }

  private took(units: number): void {
    if (units <= 0) return;
    this.drawn += units;
    if (this.drawn >= this.step || this.inFlight === 0) {
      const n = this.drawn;
      this.drawn = 0;
      this.send(n);
    }
  }
}

export type SessionPhase = "connecting" | "open" | "reconnecting" | "ended" | "refused";

/** What the bar above a terminal says for a session state, and what can be done there. */
export function sessionBanner(
  status: SshSessionStatus | "connecting" | (string & {}),
  attempt: number,
): { phase: SessionPhase; text: string | null } {
  switch (status) {
    case "connecting":
      return { phase: "connecting", text: "Connecting…" };
    case "connected":
      return { phase: "open", text: null };
    case "degraded":
      return { phase: "open", text: "The connection is slow to answer." };
    case "reconnecting":
      return { phase: "reconnecting", text: attempt > 0 ? `Connection lost. Reconnecting (attempt ${attempt})…` : "Connection lost. Reconnecting…" };
    case "failed":
      return { phase: "ended", text: "The connection failed." };
    default:
      return { phase: "ended", text: "The session has ended." };
  }
}

/** True for the refusal of a server whose key differs from the one trusted before. */
export function isChangedHostKey(message: string): boolean {
  return /host key verification failed/i.test(message) && /does not match/i.test(message);
}

/**
 * What a terminal says when the server's key is not the one trusted before: the refusal in
 * plain words, then the program's own account of it without the layers of error prefixes.
 */
export function changedHostKeyText(host: string, port: number, message: string): string {
  const at = message.search(/SSH host key verification failed/i);
  const detail = at >= 0 ? message.slice(at) : message;
  return `The host key of ${host}:${port} has changed since it was trusted, so the connection was refused and nothing was sent. ${detail}`;
}

export interface HistoryForm {
  search: string;
  /** yyyy-mm-dd texts from date fields, or "". */
  from: string;
  to: string;
  connectionId: string;
}

/** The query for the command history: whole local days, the last day included. */
export function historyQuery(workspaceId: string, form: HistoryForm, limit = 500): SshCommandHistoryQuery {
  const day = (text: string, end: boolean): string | null => {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    if (!m) return null;
    const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + (end ? 1 : 0));
    return Number.isNaN(date.getTime()) ? null : date.toISOString();
  };
  const search = form.search.trim();
  return {
    workspaceId,
    connectionId: form.connectionId || null,
    search: search || null,
    limit,
    since: day(form.from, false),
    until: day(form.to, true),
  };
}

/**
 * Terminal output as plain text for a list: escape sequences (CSI, OSC titles, two-byte
 * escapes) and control characters other than newline and tab are dropped.
 */
export function plainTerminalText(data: string): string {
  return data
    .replace(/\x1b\[[0-?]*[ -/]*[@-~]/g, "")
    .replace(/\x1b\][^\x07\x1b]*(?:\x07|\x1b\\|$)/g, "")
    .replace(/\x1b[P^_][^\x1b]*(?:\x1b\\|$)/g, "")
    .replace(/\x1b[ -/]*[0-~]?/g, "")
    .replace(/\r+\n/g, "\n")
    .replace(/[\x00-\x08\x0b-\x1f\x7f]/g, "");
}

/** The parts of a DOM node and of a MutationRecord that `touchesStyle` reads. */
interface StyleNode {
  nodeName: string;
  nodeType: number;
  parentNode: StyleNode | null;
}
interface StyleMutation {
  target: StyleNode;
  addedNodes: ArrayLike<StyleNode>;
  removedNodes: ArrayLike<StyleNode>;
}

const TEXT_NODE = 3;

/** True when a change under a terminal adds, removes or edits a style element. */
export function touchesStyle(m: StyleMutation): boolean {
  const isStyle = (n: StyleNode) => n.nodeName === "STYLE";
  const target = m.target.nodeType === TEXT_NODE ? m.target.parentNode : m.target;
  return (target !== null && isStyle(target)) || Array.from(m.addedNodes).some(isStyle) || Array.from(m.removedNodes).some(isStyle);
}


/** The key that takes the keyboard from the terminal to its toolbar: Ctrl+F6. */
export const TOOLBAR_KEY_HINT = "Ctrl+F6";

/**
 * What a key pressed in the terminal does besides reaching the shell: "toolbar" moves the
 * keyboard to the terminal's toolbar; "page" leaves the key to the page (Tab and Shift+Tab
 * move the focus on while no session takes typed keys); null sends it to the shell.
 */
export function terminalKeyAction(e: KeyInfo, takesInput: boolean): "toolbar" | "page" | null {
  if (e.altKey || e.metaKey) return null;
  if (e.ctrlKey && !e.shiftKey && (e.key === "F6" || e.code === "F6")) return "toolbar";
  const tab = e.key === "Tab" || ((e.key === "Unidentified" || e.key === "") && e.code === "Tab");
  if (tab && !e.ctrlKey && !takesInput) return "page";
  return null;
}

/**
 * The terminal's selection as it is copied: the blank rows below the output (Select all
 * takes the whole screen) and the spaces that pad each row are left out.
 */
export function copiedText(selection: string): string {
  return selection
    .split(/\r?\n/)
    .map((line) => line.replace(/[ \u00a0]+$/, ""))
    .join("\n")
    .replace(/\n+$/, "");
}
