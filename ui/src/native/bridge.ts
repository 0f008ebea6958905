// The page half of the bridge: numbered calls out through `post`, replies, channel messages
// and window events in through `receive`. It holds no reference to `window`, so it can be
// driven from tests; index.ts wires it to the real web view.

import { NativeError } from "./errors";

export type Post = (text: string) => void;
export type Listener = (payload: unknown) => void;

/** A reference to a page channel as it travels inside arguments. */
export interface ChannelRef {
  __channel: number;
}

export interface Channel {
  readonly id: number;
  readonly ref: ChannelRef;
  close(): void;
}

interface Pending {
  command: string;
  resolve: (value: unknown) => void;
  reject: (error: NativeError) => void;
}

export class Bridge {
  private nextCallId = 1;
  private nextChannelId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly channels = new Map<number, (message: unknown) => void>();
  private readonly listeners = new Map<string, Set<Listener>>();

  constructor(private readonly post: Post) {}

  invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextCallId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { command, resolve: resolve as (value: unknown) => void, reject });
      let text: string;
      try {
        text = JSON.stringify({ id, cmd: command, args }, channelReplacer);
        this.post(text);
      } catch (error) {
        this.pending.delete(id);
        reject(new NativeError(command, error));
      }
    });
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
        const call = this.pending.get(m.id);
        if (!call) return;
        this.pending.delete(m.id);
        if (m.ok === true) call.resolve(m.value ?? null);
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
