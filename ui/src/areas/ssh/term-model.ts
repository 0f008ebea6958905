// What the terminal tabs work with, without the page: the output messages of the terminal
// channel, typed input sent in order one call at a time, the session states shown above a
// terminal, and the command history query built from the search form.

import { type KeyInfo, shortcutFor } from "../../app/shortcuts";
import type { SshCommandHistoryQuery, SshSessionStatus } from "../../native/commands/ssh";
import { terminalFrameOf } from "../../native/terminal-frame";

/** One message of the terminal channel (or the window event it falls back to). */
export interface TerminalPayload {
  sessionId: string;
  /** The bytes for the terminal: output as the channel gave it, or a status change's line. */
  data: Uint8Array;
  /** Set when the session changed state; null for plain output. */
  status: SshSessionStatus | null;
  reconnectAttempt: number;
}

const STATUSES: readonly string[] = ["connected", "degraded", "reconnecting", "failed", "disconnected"];

/** The payload of a frame (raw bytes, or { frame: base64 }); null for anything else. */
export function parseTerminalPayload(message: unknown): TerminalPayload | null {
  const f = terminalFrameOf(message);
  if (!f || !f.sessionId) return null;
  // A status this page does not know is shown as output and changes nothing.
  const status = STATUSES.includes(f.status) ? (f.status as SshSessionStatus) : null;
  return { sessionId: f.sessionId, data: f.data, status, reconnectAttempt: f.reconnectAttempt };
}

/**
 * What goes before a payload in the terminal: a status line ("SSH connection lost…") starts a
 * line of its own when the output before it (`lastByte`, its last byte, -1 before any) left
 * the cursor in a line, as after a prompt.
 */
export function lineBreakBefore(lastByte: number, p: TerminalPayload): string {
  return p.status !== null && p.data.length > 0 && lastByte !== -1 && lastByte !== 0x0a ? "\r\n" : "";
}

/** Output waiting for its write to the terminal, with what to call once xterm has parsed it. */
export interface PendingWrite {
  data: string | Uint8Array;
  done?: () => void;
}

/**
 * The writes for output handed over together, in its order: xterm pays a good part of its
 * work once per write, so the frames of one stream answer parse much faster as one write.
 * Runs of bytes are joined (up to `limit` bytes a write); text stays a write of its own.
 */
export function joinWrites(pieces: readonly PendingWrite[], limit = 1 << 20): { data: string | Uint8Array; done: (() => void)[] }[] {
  const out: { data: string | Uint8Array; done: (() => void)[] }[] = [];
  let run: Uint8Array[] = [];
  let runDone: (() => void)[] = [];
  let size = 0;
  const end = () => {
    if (run.length === 0) return;
    let data = run[0]!;
    if (run.length > 1) {
      data = new Uint8Array(size);
      let at = 0;
      for (const bytes of run) {
        data.set(bytes, at);
        at += bytes.length;
      }
    }
    out.push({ data, done: runDone });
    run = [];
    runDone = [];
    size = 0;
  };
  for (const piece of pieces) {
    if (typeof piece.data === "string") {
      end();
      out.push({ data: piece.data, done: piece.done ? [piece.done] : [] });
      continue;
    }
    if (size > 0 && size + piece.data.length > limit) end();
    run.push(piece.data);
    if (piece.done) runDone.push(piece.done);
    size += piece.data.length;
  }
  end();
  return out;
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
 * Keeps the bytes handed to the terminals and not yet parsed by them down to `low`: the page
 * takes more from its stream only once `ready()` has resolved, so what the program sends
 * waits there (and, further back, in the server's window) instead of in xterm's write queue,
 * which keeps the time from a key to its echo short. `low` is what xterm parses while the
 * next answer of the stream is on its way, so that a flood is not held back by the trips: the
 * answer waits for the page's main thread, which is free at once when xterm has nothing left.
 * It is above one answer (256 KiB), so that xterm has the next write queued when it ends one.
 */
export class WriteGate {
  private inFlight = 0;
  private waiters: (() => void)[] = [];

  constructor(private readonly low = 384 * 1024) {}

  /** Notes a write of `bytes`; the returned function (xterm's write callback) lets it go, once. */
  written(bytes: number): () => void {
    this.inFlight += bytes;
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.inFlight -= bytes;
      if (this.inFlight <= this.low) for (const wake of this.waiters.splice(0)) wake();
    };
  }

  /** Bytes written and not yet parsed. */
  get pending(): number {
    return this.inFlight;
  }

  /** Resolves once no more than `low` bytes are in flight. */
  ready(): Promise<void> {
    if (this.inFlight <= this.low) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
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
 * move the focus on while no session takes typed keys, and the area keys Ctrl+1 to Ctrl+5
 * switch the area as everywhere else: they never reach the shell, where Ctrl+4 would send
 * SIGQUIT); null sends it to the shell.
 */
export function terminalKeyAction(e: KeyInfo, takesInput: boolean): "toolbar" | "page" | null {
  if (e.altKey || e.metaKey) return null;
  if (e.ctrlKey && !e.shiftKey && (e.key === "F6" || e.code === "F6")) return "toolbar";
  if (shortcutFor(e)?.startsWith("area")) return "page";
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
