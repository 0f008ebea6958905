// The one place that talks to the web view: `invoke`, channels and window events over the
// shell's script message handler. Everything else imports from here or from ./commands.

import { Bridge, type Channel, type InvokeOptions, type Listener, type PullStream, readPieces } from "./bridge";
import { installFakeNative } from "./fake/install";

export type { Channel, ChannelRef, InvokeOptions, Listener } from "./bridge";
export * from "./errors";

interface MessageHandler {
  postMessage(text: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ostrel?: MessageHandler } };
    __ostrelIpc?: (envelope: unknown) => void;
    /** The window's own load of a path of the page's scheme, in one message: null when nothing is served there. */
    __ostrelLoad?: (path: string, done: (bytes: Uint8Array | null) => void) => void;
  }
  const __OSTREL_DEV__: boolean;
}

let bridge: Bridge | null = null;

function handler(): MessageHandler {
  const ostrel = window.webkit?.messageHandlers?.ostrel;
  if (!ostrel) throw new Error("the native bridge is not available");
  return ostrel;
}

/** Connects the page to native; a dev build in a normal browser gets the fake layer. */
export function startNative(): Bridge {
  if (bridge) return bridge;
  if (__OSTREL_DEV__ && !window.webkit) installFakeNative();
  const b = new Bridge((text) => handler().postMessage(text), undefined, fetchParcel, dropParcel, openStream, fetchParcelBytes);
  window.__ostrelIpc = (envelope: unknown) => b.receive(envelope);
  // Streamed messages take the scripts' way in too, so that what watches that way sees them all.
  b.streamSink = (envelope: unknown) => window.__ostrelIpc?.(envelope);
  bridge = b;
  return b;
}

/**
 * A reply's long string, served once by the program under the page's own origin. Its bytes
 * are gathered, and they are decoded in one step: a decode per piece would cost the page the
 * pieces' join at the end.
 */
async function fetchParcel(token: string, bytes?: number): Promise<string> {
  return new TextDecoder().decode(await fetchParcelBytes(token, bytes));
}

/**
 * A reply's long string as its bytes, for a caller that decodes it elsewhere. One of known
 * size is taken a piece at a time: the window handing megabytes over in one load draws
 * nothing until the last of them has gone.
 */
async function fetchParcelBytes(token: string, bytes?: number): Promise<ArrayBuffer> {
  const name = encodeURIComponent(token);
  if (bytes !== undefined) return readPieces(bytes, (offset) => served(`/.parcel-piece/${name}/${offset}`));
  return served(`/.parcel/${name}`);
}

async function served(path: string): Promise<ArrayBuffer> {
  const bytes = await load(path);
  if (bytes === null) throw new Error("the reply's text was not served");
  // A new array of the answer's own: its buffer is the answer's bytes alone.
  return bytes.buffer as ArrayBuffer;
}

/**
 * The bytes served at a path of the page's scheme, or null when nothing is: through the
 * window's own load where it has one (an answer comes whole), else as a load of the scheme
 * (which comes in small pieces).
 */
async function load(path: string): Promise<Uint8Array | null> {
  const own = window.__ostrelLoad;
  if (own) return new Promise((resolve) => own(path, resolve));
  const response = await fetch(path);
  if (response.status >= 400) return null;
  return new Uint8Array(await response.arrayBuffer());
}

/** Lets the program forget a reply's long string that nobody will read. */
function dropParcel(token: string): void {
  load(`/.parcel-drop/${encodeURIComponent(token)}`).catch(() => undefined);
}

/** A stream of channel messages that the program keeps for the page, pulled from piece by piece. */
async function openStream(name: string): Promise<PullStream | null> {
  if ((await load(`/.stream/${name}`)) === null) return null;
  return () => load(`/.stream/${name}/next`);
}

function current(): Bridge {
  return bridge ?? startNative();
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
  return current().invoke<T>(command, args, options);
}

export function createChannel(onMessage: (message: unknown) => void): Channel {
  return current().channel(onMessage);
}

/** A channel for many binary messages a second (see Bridge.streamedChannel). */
export function createStreamedChannel(onMessage: (message: unknown) => void, ready?: () => Promise<void>): Promise<Channel> {
  return current().streamedChannel(onMessage, ready);
}

/** Listens for a window event; the returned function stops listening. */
export function listen(event: string, listener: Listener): () => void {
  const b = current();
  if (b.addListener(event, listener)) invoke("event:listen", { event }).catch(() => undefined);
  return () => {
    if (b.removeListener(event, listener)) invoke("event:unlisten", { event }).catch(() => undefined);
  };
}
