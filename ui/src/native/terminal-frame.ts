// Terminal output as the program sends it: one binary frame per piece of output or status
// change (the session id, the status, the reconnect attempt, then the channel's bytes as they
// came). On the terminal channel's stream a frame comes as it is; elsewhere (a channel without
// a stream, the window event "ssh://terminal-data") as { frame: its base64 }.

export interface TerminalFrame {
  sessionId: string;
  /** The new status for a status change; "" for output. */
  status: string;
  reconnectAttempt: number;
  /** The bytes for the terminal (a view into the frame). */
  data: Uint8Array;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** The frame's bytes; a session id or status longer than 255 bytes cannot be framed. */
export function encodeTerminalFrame(sessionId: string, data: Uint8Array | string, status = "", reconnectAttempt = 0): Uint8Array {
  const id = encoder.encode(sessionId);
  const st = encoder.encode(status);
  const body = typeof data === "string" ? encoder.encode(data) : data;
  if (id.length > 255 || st.length > 255) throw new Error("a terminal frame holds at most 255 bytes of id and of status");
  const out = new Uint8Array(3 + id.length + st.length + body.length);
  let at = 0;
  out[at++] = id.length;
  out.set(id, at);
  at += id.length;
  out[at++] = st.length;
  out.set(st, at);
  at += st.length;
  out[at++] = reconnectAttempt & 0xff;
  out.set(body, at);
  return out;
}

/** The frame in those bytes; null when they are shorter than their header says. */
export function readTerminalFrame(bytes: Uint8Array): TerminalFrame | null {
  let at = 0;
  const text = (): string | null => {
    if (at >= bytes.length) return null;
    const n = bytes[at]!;
    if (at + 1 + n > bytes.length) return null;
    const s = decoder.decode(bytes.subarray(at + 1, at + 1 + n));
    at += 1 + n;
    return s;
  };
  const sessionId = text();
  const status = text();
  if (sessionId === null || status === null || at >= bytes.length) return null;
  const reconnectAttempt = bytes[at]!;
  return { sessionId, status, reconnectAttempt, data: bytes.subarray(at + 1) };
}

/** The frame as a JSON message: { frame: base64 }. */
export function terminalFrameMessage(frame: Uint8Array): { frame: string } {
  let binary = "";
  for (let i = 0; i < frame.length; i += 0x8000) binary += String.fromCharCode(...frame.subarray(i, i + 0x8000));
  return { frame: btoa(binary) };
}

/** The frame of a channel message or window event: raw bytes, or { frame: base64 }. */
export function terminalFrameOf(message: unknown): TerminalFrame | null {
  if (message instanceof Uint8Array) return readTerminalFrame(message);
  if (typeof message !== "object" || message === null) return null;
  const encoded = (message as Record<string, unknown>).frame;
  if (typeof encoded !== "string") return null;
  let binary: string;
  try {
    binary = atob(encoded);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return readTerminalFrame(bytes);
}
