// The page half of the bridge: numbered calls out through `post`, replies, channel messages
// and window events in through `receive`. It holds no reference to `window`, so it can be
// driven from tests; index.ts wires it to the real web view.

import { UNTIMED_COMMANDS } from "./commands/generated/untimed";
import { NativeError } from "./errors";

export type Post = (text: string) => void;
/** Fetches the text of one parcel of a reply by its token (and its size in bytes, when the reply gave it). */
export type FetchParcel = (token: string, bytes?: number) => Promise<string>;
/** Fetches the bytes of one parcel of a reply by its token (and its size), undecoded. */
export type FetchParcelBytes = (token: string, bytes?: number) => Promise<ArrayBuffer>;
/** Where in a reply a long string is wanted as its UTF-8 bytes (the keys and indexes from the root). */
export type ParcelPath = (string | number)[];

export interface InvokeOptions {
  /**
   * Long strings of the reply at these paths come as an ArrayBuffer of their UTF-8 bytes, in
   * place of the text: the page does not decode them. A string short enough to travel inside
   * the reply stays a string.
   */
  bytesAt?: ParcelPath[];
}
/** Releases one parcel of a reply nobody waits for, unread. */
export type DropParcel = (token: string) => void;
/**
 * Takes what the program has queued on a stream: its messages' bytes (waiting until there are
 * some, or empty after a while), or null once the stream has ended.
 */
export type PullStream = () => Promise<Uint8Array | null>;
/** Opens the program's stream of that name: how to pull from it, or null when it has none. */
export type OpenStream = (name: string) => Promise<PullStream | null>;
export type Listener = (payload: unknown) => void;

/** A reference to a page channel as it travels inside arguments. */
export interface ChannelRef {
  __channel: number;
  /** The stream its messages travel on, when it has one. */
  stream?: string;
}

export interface Channel {
  readonly id: number;
  readonly ref: ChannelRef;
  close(): void;
}

interface Pending {
  command: string;
  bytesAt: ParcelPath[];
  resolve: (value: unknown) => void;
  reject: (error: NativeError) => void;
  timer: ReturnType<typeof setTimeout> | null;
}

/**
 * How long a call may stay unanswered before it fails. The shell answers every call it
 * receives, so this only ends a call whose answer was lost, instead of leaving it pending.
 */
export const CALL_TIMEOUT_MS = 10 * 60 * 1000;

/** The calls never timed out, as the command list marks them. */
export { UNTIMED_COMMANDS } from "./commands/generated/untimed";

/** The rejection of a call that had no answer in time. */
export function timeoutText(command: string, ms: number): string {
  const seconds = Math.round(ms / 1000);
  return `The program did not answer ${command} within ${seconds} s; the call was abandoned.`;
}

export class Bridge {
  private nextCallId = 1;
  private nextChannelId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly channels = new Map<number, (message: unknown) => void>();
  private readonly listeners = new Map<string, Set<Listener>>();
  /** Where a stream's messages go: `receive`, unless the page routes them past a hook of its own. */
  streamSink: (envelope: unknown) => void = (envelope) => this.receive(envelope);

  constructor(
    private readonly post: Post,
    private readonly timeoutMs: number = CALL_TIMEOUT_MS,
    private readonly fetchParcel: FetchParcel = noParcels,
    private readonly dropParcel: DropParcel = () => undefined,
    private readonly openStream: OpenStream = async () => null,
    private readonly fetchParcelBytes: FetchParcelBytes = noParcelBytes,
  ) {}

  invoke<T = unknown>(command: string, args: Record<string, unknown> = {}, options: InvokeOptions = {}): Promise<T> {
    const id = this.nextCallId++;
    return new Promise<T>((resolve, reject) => {
      const timer = UNTIMED_COMMANDS.has(command)
        ? null
        : setTimeout(() => {
            if (!this.pending.delete(id)) return;
            reject(new NativeError(command, timeoutText(command, this.timeoutMs)));
          }, this.timeoutMs);
      // Under Node (the unit tests) a pending call does not keep the process alive.
      (timer as { unref?: () => void } | null)?.unref?.();
      this.pending.set(id, { command, bytesAt: options.bytesAt ?? [], resolve: resolve as (value: unknown) => void, reject, timer });
      let text: string;
      try {
        text = JSON.stringify({ id, cmd: command, args }, channelReplacer);
        this.post(text);
      } catch (error) {
        this.settle(id);
        reject(new NativeError(command, error));
      }
    });
  }

  /** Takes the call out of the pending ones; null when it is no longer pending. */
  private settle(id: number): Pending | null {
    const call = this.pending.get(id);
    if (!call) return null;
    this.pending.delete(id);
    if (call.timer !== null) clearTimeout(call.timer);
    return call;
  }

  /** A channel whose messages go to `onMessage` until it is closed. */
  channel(onMessage: (message: unknown) => void): Channel {
    const id = this.nextChannelId++;
    this.channels.set(id, onMessage);
    return {
      id,
      ref: { __channel: id },
      close: () => {
        this.channels.delete(id);
      },
    };
  }

  /**
   * A channel whose binary messages come on a stream of their own, which the page pulls from
   * when it is ready for more: `ready` resolves once the messages handed on are dealt with.
   * What the page has not pulled waits in the program, which stops producing while too much
   * waits. A plain channel when the program opens no stream.
   */
  async streamedChannel(onMessage: (message: unknown) => void, ready: () => Promise<void> = async () => undefined): Promise<Channel> {
    const channel = this.channel(onMessage);
    const name = streamName();
    let pull: PullStream | null = null;
    try {
      pull = await this.openStream(name);
    } catch {
      pull = null;
    }
    if (!pull) return channel;
    void this.readStream(pull, ready);
    return { ...channel, ref: { __channel: channel.id, stream: name } };
  }

  private async readStream(pull: PullStream, ready: () => Promise<void>): Promise<void> {
    // A failed pull ends the stream, as a closed one does.
    const next = () => pull().catch(() => null);
    // The program answers pulls in turn. Two are out, so that the next answer is on its way
    // while this one is dealt with and the one after is asked for meanwhile.
    const coming = Array.from({ length: PULLS_IN_FLIGHT }, next);
    for (;;) {
      const bytes = await coming.shift()!;
      if (bytes === null) return;
      coming.push(next());
      for (const [channel, message] of streamMessages(bytes)) this.streamSink({ kind: "channel", channel, message });
      await ready();
    }
  }

  /** Adds a window-event listener; returns true when it is the first for that event. */
  addListener(event: string, listener: Listener): boolean {
    let set = this.listeners.get(event);
    const first = !set || set.size === 0;
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(listener);
    return first;
  }

  /** Removes a listener; returns true when none is left for that event. */
  removeListener(event: string, listener: Listener): boolean {
    const set = this.listeners.get(event);
    if (!set) return false;
    set.delete(listener);
    if (set.size > 0) return false;
    this.listeners.delete(event);
    return true;
  }

  /**
   * A reply whose long strings came apart from it: each is fetched and put back where it sat,
   * then the call resolves with the whole value, as if it had come in one piece.
   */
  private fill(call: Pending, value: unknown, parcels: ParcelRef[]): void {
    const asBytes = (p: ParcelRef) => call.bytesAt.some((path) => samePath(path, p.path));
    Promise.all(
      parcels.map((p): Promise<string | ArrayBuffer> => (asBytes(p) ? this.fetchParcelBytes(p.token, p.bytes) : this.fetchParcel(p.token, p.bytes))),
    ).then(
      // The call resolves in a task of its own: what the caller does with megabytes of text
      // does not add to the task that finished reading them.
      (texts) =>
        setTimeout(() => {
          let root = value;
          parcels.forEach((p, i) => {
            root = place(root, p.path, texts[i]!);
          });
          call.resolve(root);
        }, 0),
      (error: unknown) => call.reject(new NativeError(call.command, error)),
    );
  }

  get pendingCount(): number {
    return this.pending.size;
  }

  /** Entry point for native: a reply, a channel message or a window event. */
  receive(envelope: unknown): void {
    const message = typeof envelope === "string" ? safeParse(envelope) : envelope;
    if (typeof message !== "object" || message === null) return;
    const m = message as Record<string, unknown>;
    switch (m.kind) {
      case "reply": {
        if (typeof m.id !== "number") return;
        const call = this.settle(m.id);
        const parcels = m.ok === true ? readParcels(m.parcels) : [];
        if (!call) {
          // A call given up on (its time ran out) or never made: its long texts are let go.
          for (const p of parcels ?? []) this.dropParcel(p.token);
          return;
        }
        if (parcels === null) call.reject(new NativeError(call.command, "malformed reply parcels"));
        else if (parcels.length > 0) this.fill(call, m.value ?? null, parcels);
        else if (m.ok === true) call.resolve(m.value ?? null);
        else call.reject(new NativeError(call.command, m.error ?? "unknown error"));
        return;
      }
      case "channel": {
        if (typeof m.channel !== "number") return;
        const handler = this.channels.get(m.channel);
        if (handler) deliver(() => handler(m.message ?? null));
        return;
      }
      case "event": {
        if (typeof m.event !== "string") return;
        const set = this.listeners.get(m.event);
        if (!set) return;
        for (const listener of [...set]) deliver(() => listener(m.payload ?? null));
        return;
      }
      default:
        return;
    }
  }
}

interface ParcelRef {
  path: (string | number)[];
  token: string;
  /** The size of its text in bytes, when the reply says. */
  bytes?: number;
}

/** The parcels of a reply: [] when it has none, null when they cannot be read. */
function readParcels(raw: unknown): ParcelRef[] | null {
  if (raw === undefined) return [];
  if (!Array.isArray(raw)) return null;
  const out: ParcelRef[] = [];
  for (const item of raw) {
    if (typeof item !== "object" || item === null) return null;
    const { path, token, bytes } = item as Record<string, unknown>;
    if (typeof token !== "string" || !Array.isArray(path)) return null;
    if (!path.every((step) => typeof step === "string" || typeof step === "number")) return null;
    if (bytes !== undefined && !(typeof bytes === "number" && Number.isSafeInteger(bytes) && bytes >= 0)) return null;
    out.push({ path: path as (string | number)[], token, ...(bytes !== undefined ? { bytes } : {}) });
  }
  return out;
}

const samePath = (a: ParcelPath, b: ParcelPath) => a.length === b.length && a.every((step, i) => step === b[i]);

/** Puts the text at the path inside the root; returns the root (the text itself for []). */
function place(root: unknown, path: (string | number)[], text: string | ArrayBuffer): unknown {
  if (path.length === 0) return text;
  let at = root;
  for (const step of path.slice(0, -1)) {
    at = typeof at === "object" && at !== null ? (at as Record<string | number, unknown>)[step] : undefined;
  }
  if (typeof at !== "object" || at === null) return root;
  (at as Record<string | number, unknown>)[path[path.length - 1]!] = text;
  return root;
}

function noParcels(): Promise<string> {
  return Promise.reject(new Error("this page cannot fetch reply parcels"));
}

function noParcelBytes(): Promise<ArrayBuffer> {
  return Promise.reject(new Error("this page cannot fetch reply parcels"));
}

/** The bytes the program serves of a parcel at once: each piece but the last holds as many. */
export const PARCEL_PIECE_BYTES = 256 * 1024;

/**
 * The `size` bytes of a parcel gathered from its pieces: `piece` answers the `pieceBytes` from
 * an offset on (fewer at the end). A few are asked for at once, so that the program serves the
 * next while the page takes one in; no task holds more than a piece, and the window draws
 * between them.
 */
export async function readPieces(
  size: number,
  piece: (offset: number) => Promise<ArrayBuffer>,
  pieceBytes = PARCEL_PIECE_BYTES,
  inFlight = 3,
): Promise<ArrayBuffer> {
  const out = new Uint8Array(size);
  let next = 0;
  const take = async (): Promise<void> => {
    while (next < size) {
      const at = next;
      next += pieceBytes;
      const bytes = new Uint8Array(await piece(at));
      const expected = Math.min(pieceBytes, size - at);
      if (bytes.length !== expected) throw new Error(`a piece of the reply's text at ${at} of ${size} bytes held ${bytes.length}`);
      out.set(bytes, at);
    }
  };
  await Promise.all(Array.from({ length: Math.min(inFlight, Math.ceil(size / pieceBytes)) }, take));
  return out.buffer;
}

/**
 * The messages of a stream's bytes: each is its channel id and its length (32-bit
 * little-endian numbers), then its bytes (given as a view, not a copy). A cut-off message at
 * the end is dropped.
 */
export function* streamMessages(bytes: Uint8Array): Generator<[number, Uint8Array]> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 0;
  while (at + 8 <= bytes.length) {
    const channel = view.getUint32(at, true);
    const length = view.getUint32(at + 4, true);
    if (at + 8 + length > bytes.length) return;
    yield [channel, bytes.subarray(at + 8, at + 8 + length)];
    at += 8 + length;
  }
}

/** The pulls the page keeps out on a stream: the program keeps as many waiting (a pull past them lets the oldest go). */
const PULLS_IN_FLIGHT = 2;

/** A stream name no one can guess. */
function streamName(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** Channel objects made by `Bridge.channel` serialise as their reference. */
function channelReplacer(_key: string, value: unknown): unknown {
  if (typeof value === "object" && value !== null && "ref" in value && "close" in value) {
    const ref = (value as { ref: unknown }).ref;
    if (typeof ref === "object" && ref !== null && "__channel" in ref) return ref;
  }
  return value;
}

function safeParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** A failing handler must not stop the others or the native caller. */
function deliver(call: () => void): void {
  try {
    call();
  } catch (error) {
    console.error(error);
  }
}
