// What the body view shows: a text's rows, the texts of the rows it lays out, and a search. A
// short text is held here (a local doc); a response body is held by the body worker (a remote
// doc), which gives its rows' offsets once and the texts of the rows in view when asked.

import { BodyStore, type BodyMode, type FromStore, type ToStore } from "./body-store";
import { type SearchReport, type TextDoc, partMatches, textDoc } from "./text-doc";

/** The rows of a doc: where each begins and ends in its text. */
export interface DocRows {
  readonly count: number;
  readonly done: boolean;
  /** Indexes about `budget` characters more; false once all rows are known. */
  step(budget: number): boolean;
  start(row: number): number;
  end(row: number): number;
  rowOf(offset: number): number;
}

export interface DocSearch {
  start(query: string, report: SearchReport, from?: number, to?: number, limit?: number): void;
  /** Works here for about `budgetMs`; false when no work is left here. */
  step(budgetMs: number): boolean;
}

export interface BodyDoc {
  readonly rows: DocRows;
  readonly search: DocSearch;
  /** The length of the whole text. */
  readonly length: number;
  /** The text of a row, or null while it is not at hand. */
  row(row: number): string | null;
  /** The text from `from` to `to` (or the text's end), or null while its rows are not at hand. */
  slice(from: number, to: number): string | null;
  /** Asks for rows [from, to) to be at hand; `ready` is called when more of them came. */
  want(from: number, to: number, ready: () => void): void;
  /** The whole text, when it is at hand now. */
  wholeNow(): string | null;
  whole(): Promise<string>;
}

/** A doc of a text held here. */
export function localDoc(text: string): BodyDoc {
  return fromTextDoc(textDoc(text));
}

export function fromTextDoc(doc: TextDoc): BodyDoc {
  const { rows, search } = doc;
  return {
    rows,
    search,
    length: rows.text.length,
    row: (row) => (row < rows.count ? rows.row(row) : null),
    slice: (from, to) => rows.text.slice(from, to),
    want: () => undefined,
    wholeNow: () => rows.text,
    whole: () => Promise.resolve(rows.text),
  };
}

/** The body worker, or a stand-in with the same messages. */
export interface BodyPort {
  postMessage(message: ToStore, transfer?: Transferable[]): void;
  onmessage: ((event: { data: FromStore }) => void) | null;
}

// Rows kept at hand for each doc; past this the ones far from the view are let go.
const KEPT_ROWS = 3000;
// The rows past the view looked through here for the first match when none is in view.
const AHEAD_ROWS = 500;
// The rows each view gets with its offsets: enough for the first frame of a tall window.
const FIRST_ROWS = 160;

class RemoteRows implements DocRows {
  readonly done = true;
  constructor(
    private readonly starts: Uint32Array,
    private readonly ends: Uint32Array,
  ) {}
  get count(): number {
    return this.starts.length;
  }
  step(): boolean {
    return false;
  }
  start(row: number): number {
    return this.starts[row]!;
  }
  end(row: number): number {
    return this.ends[row]!;
  }
  rowOf(offset: number): number {
    let lo = 0;
    let hi = this.starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid]! <= offset) lo = mid;
      else hi = mid - 1;
    }
    return Math.max(0, lo);
  }
}

class RemoteDoc implements BodyDoc {
  readonly rows: RemoteRows;
  readonly search: DocSearch;
  readonly length: number;
  private readonly texts = new Map<number, string>();
  private asked: [number, number] = [0, 0];
  private ready: (() => void) | null = null;
  private text: string | null = null;
  private textWaiting: ((text: string) => void)[] = [];
  private seq = 0;
  // Rows requests not answered yet, and whether the newest search has not reported its end.
  private rowsAsked = 0;
  private searching = false;
  private report: SearchReport = () => undefined;
  // The matches the view was last given for the newest search (a report of the same again is
  // not passed on: each brings the view a render).
  private given: number[] | null = null;

  constructor(
    private readonly body: RemoteBody,
    private readonly mode: BodyMode,
    m: Extract<FromStore, { op: "doc" }>,
  ) {
    this.rows = new RemoteRows(m.starts, m.ends);
    this.length = m.length;
    this.took(m.from, m.texts);
    this.search = {
      start: (query, report, from = 0, to = 0, limit = 10000) => {
        this.report = report;
        this.given = null;
        const seq = ++this.seq;
        this.searching = true;
        this.body.send({ op: "search", id: this.body.id, mode: this.mode, seq, query, from, to, limit });
        // The matches in view are found here at once, in the rows at hand, so that the frame
        // that shows the key shows them too; with none, the first one past the view when it is
        // in the rows at hand that follow. The worker's answers replace them.
        const part = query === "" || to <= from ? null : this.slice(from, to + query.length - 1);
        if (part === null) return;
        const lower = query.length === query.toLowerCase().length;
        let found = partMatches(part, query, to - from, limit, lower).map((o) => o + from);
        const ahead = found.length === 0 ? this.atHandFrom(to) : null;
        if (ahead !== null) found = partMatches(ahead, query, ahead.length - query.length + 1, 1, lower).map((o) => o + to);
        report((this.given = found), false);
      },
      step: () => false,
    };
  }

  row(row: number): string | null {
    return this.texts.get(row) ?? null;
  }

  /** The text from `from` to the end of the rows at hand that follow it without a gap (a few hundred at most). */
  private atHandFrom(from: number): string | null {
    const rows = this.rows;
    const first = rows.rowOf(from);
    let last = first;
    while (last + 1 < Math.min(rows.count, first + AHEAD_ROWS) && this.texts.has(last + 1)) last++;
    if (from >= this.length || !this.texts.has(first)) return null;
    return this.slice(from, rows.end(last));
  }

  slice(from: number, to: number): string | null {
    const rows = this.rows;
    to = Math.min(to, this.length);
    let out = "";
    for (let row = rows.rowOf(from); row < rows.count && rows.start(row) < to; row++) {
      const text = this.texts.get(row);
      if (text === undefined) return null;
      const start = rows.start(row);
      const next = row + 1 < rows.count ? rows.start(row + 1) : rows.end(row);
      // A row's text, then what lies before the next row: its line break, or nothing.
      const line = next > rows.end(row) ? text + "\n" : text;
      out += line.slice(Math.max(0, from - start), Math.max(0, to - start));
    }
    return out;
  }

  want(from: number, to: number, ready: () => void): void {
    this.ready = ready;
    to = Math.min(to, this.rows.count);
    let a = from;
    while (a < to && this.texts.has(a)) a++;
    let z = to;
    while (z > a && this.texts.has(z - 1)) z--;
    if (a >= z) return;
    // Asked already and not answered yet.
    if (a >= this.asked[0] && z <= this.asked[1]) return;
    this.asked = [a, z];
    if (this.texts.size + (z - a) > KEPT_ROWS) {
      for (const row of this.texts.keys()) if (row < from || row >= to) this.texts.delete(row);
    }
    this.rowsAsked++;
    this.body.send({ op: "rows", id: this.body.id, mode: this.mode, from: a, to: z });
  }

  /** Whether an answer of the worker's is still to come. */
  get awaiting(): boolean {
    return this.rowsAsked > 0 || this.searching || this.textWaiting.length > 0;
  }

  wholeNow(): string | null {
    return this.text;
  }

  whole(): Promise<string> {
    if (this.text !== null) return Promise.resolve(this.text);
    return new Promise((resolve) => {
      if (this.textWaiting.push(resolve) === 1) this.body.send({ op: "text", id: this.body.id, mode: this.mode, seq: 0 });
    });
  }

  receive(m: FromStore): void {
    if (m.op === "rows") {
      this.rowsAsked = Math.max(0, this.rowsAsked - 1);
      this.took(m.from, m.texts);
      if (m.from === this.asked[0]) this.asked = [0, 0];
      this.ready?.();
    } else if (m.op === "found") {
      if (m.seq !== this.seq) return;
      if (m.done) this.searching = false;
      // The rows the view scrolls to are at hand before it does.
      if (m.rows) this.took(m.rows.from, m.rows.texts);
      if (!m.done && this.given !== null && sameNumbers(this.given, m.offsets)) return;
      this.given = m.offsets;
      this.report(m.offsets, m.done);
    } else if (m.op === "text") {
      this.text = m.text;
      for (const resolve of this.textWaiting.splice(0)) resolve(m.text);
    }
  }

  private took(from: number, texts: string[]): void {
    texts.forEach((t, i) => this.texts.set(from + i, t));
  }
}

function sameNumbers(a: readonly number[], b: readonly number[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** A response body held by the body worker: its raw doc, and its indented one when it reads as JSON. */
export class RemoteBody {
  raw: BodyDoc | null = null;
  pretty: BodyDoc | null = null;
  /** Whether an indented doc is still to come. */
  indenting = true;
  /** The body's size in bytes, once known. */
  bytes: number | null = null;
  /** Raised whenever a doc came, so that a view can tell whether it saw the latest. */
  version = 0;
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly id: number,
    private readonly link: BodyLink,
  ) {}

  send(message: ToStore, transfer?: Transferable[]): void {
    this.link.send(message, transfer);
    this.link.keep(this, this.awaiting);
  }

  /**
   * Whether the worker still owes this body an answer: its docs, or rows, a text or a search's
   * end asked for.
   */
  get awaiting(): boolean {
    const owed = (doc: BodyDoc | null) => doc instanceof RemoteDoc && doc.awaiting;
    return this.raw === null || this.indenting || owed(this.raw) || owed(this.pretty);
  }

  /** The whole raw text, once the worker has it. */
  whole(): Promise<string> {
    return new Promise((resolve) => {
      const now = () => {
        if (!this.raw) return false;
        void this.raw.whole().then(resolve);
        return true;
      };
      if (now()) return;
      const stop = this.subscribe(() => {
        if (now()) stop();
      });
    });
  }

  /** Calls `listener` whenever a doc came; answers the function that stops it. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  receive(m: FromStore): void {
    if (m.op === "doc") {
      const doc = new RemoteDoc(this, m.mode, m);
      if (m.mode === "raw") {
        this.raw = doc;
        this.bytes = m.bytes ?? null;
        if (m.indenting !== undefined && !m.indenting && !this.pretty) this.indenting = false;
      } else {
        this.pretty = doc;
        this.indenting = false;
      }
    } else if (m.op === "no-pretty") {
      this.indenting = false;
    } else {
      const doc = m.mode === "raw" ? this.raw : this.pretty;
      if (doc instanceof RemoteDoc) doc.receive(m);
      this.link.keep(this, this.awaiting);
      return;
    }
    this.version++;
    for (const listener of [...this.listeners]) listener();
    this.link.keep(this, this.awaiting);
  }
}

/** The page's end of the body worker: bodies by id, and their answers sent to them. */
export class BodyLink {
  private nextId = 1;
  private readonly bodies = new Map<number, WeakRef<RemoteBody>>();
  // Bodies the worker owes an answer, held until it comes: the one who waits for it may hold the
  // body only through that wait (a promise nothing else holds), and a body let go meanwhile
  // would never be answered.
  private readonly owed = new Map<number, RemoteBody>();
  // A body the page no longer holds is let go in the worker too.
  private readonly gone = new FinalizationRegistry<number>((id) => {
    this.bodies.delete(id);
    this.send({ op: "close", id });
  });

  constructor(private readonly port: BodyPort) {
    port.onmessage = (event) => this.bodies.get(event.data.id)?.deref()?.receive(event.data);
  }

  /** Opens a body: its bytes (handed over, not copied) or its text. */
  open(source: { bytes: ArrayBuffer } | { text: string }, type: string | null): RemoteBody {
    const body = new RemoteBody(this.nextId++, this);
    this.bodies.set(body.id, new WeakRef(body));
    this.gone.register(body, body.id);
    this.keep(body, true);
    if ("bytes" in source) {
      this.send({ op: "open", id: body.id, bytes: source.bytes, type, first: FIRST_ROWS }, [source.bytes]);
    } else {
      this.send({ op: "open", id: body.id, text: source.text, type, first: FIRST_ROWS });
    }
    return body;
  }

  send(message: ToStore, transfer?: Transferable[]): void {
    this.port.postMessage(message, transfer ?? []);
  }

  /** Holds `body` while `owed` (an answer of the worker's is still to come), else lets it go. */
  keep(body: RemoteBody, owed: boolean): void {
    if (owed) this.owed.set(body.id, body);
    else this.owed.delete(body.id);
  }
}

/** A store in this thread, answering in later tasks: where the page can start no worker. */
export function inThreadPort(): BodyPort {
  const port: BodyPort = {
    onmessage: null,
    postMessage: (message) => setTimeout(() => store.receive(message), 0),
  };
  const store = new BodyStore((message) => setTimeout(() => port.onmessage?.({ data: message }), 0));
  return port;
}

let shared: BodyLink | null = null;

/** The page's one body worker, started when first needed. */
export function bodyLink(): BodyLink {
  if (shared) return shared;
  let port: BodyPort;
  try {
    // The worker's script sits beside index.html.
    const worker = new Worker(new URL("body-worker.js", document.baseURI));
    worker.onerror = (event) => console.error("the body worker failed", event.message);
    port = worker as unknown as BodyPort;
  } catch (error) {
    console.error("the body worker could not start", error);
    port = inThreadPort();
  }
  return (shared = new BodyLink(port));
}
