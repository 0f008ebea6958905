// The response bodies the body worker holds: each decoded from its bytes once, indented when it
// reads as JSON, its rows indexed and its text searched there, so that the page's main thread
// never goes through a whole body. The page asks for the rows in view and gets their texts; it
// gets the rows' offsets once, as arrays it can hold without copying.

import { JsonIndenter, readsAsJson, utf8Length } from "./model";
import { type TextDoc, lowerBound, textDoc } from "./text-doc";

export type BodyMode = "raw" | "pretty";

export type ToStore =
  /** A body, as its UTF-8 bytes or as a text; `first` rows of each view come with its offsets. */
  | { op: "open"; id: number; bytes?: ArrayBuffer; text?: string; type: string | null; first: number }
  | { op: "rows"; id: number; mode: BodyMode; from: number; to: number }
  | { op: "search"; id: number; mode: BodyMode; seq: number; query: string; from: number; to: number; limit: number }
  /** The whole text of a view (for a copy of all of it). */
  | { op: "text"; id: number; mode: BodyMode; seq: number }
  | { op: "close"; id: number };

export type FromStore =
  /**
   * A view's rows: row i runs from starts[i] to ends[i] of a text of `length` characters, and
   * `texts` are the rows from `from` on. The raw view's message says whether an indented one
   * follows, and the body's size in bytes.
   */
  | {
      op: "doc";
      id: number;
      mode: BodyMode;
      length: number;
      starts: Uint32Array;
      ends: Uint32Array;
      from: number;
      texts: string[];
      bytes?: number;
      indenting?: boolean;
    }
  /** The body does not read as JSON after all: it has no indented view. */
  | { op: "no-pretty"; id: number }
  | { op: "rows"; id: number; mode: BodyMode; from: number; texts: string[] }
  /**
   * Matches so far; with the rows around the one the view goes to (the first at or after the
   * view's top, else the first), when that one is new.
   */
  | { op: "found"; id: number; mode: BodyMode; seq: number; offsets: number[]; done: boolean; rows?: { from: number; texts: string[] } }
  | { op: "text"; id: number; mode: BodyMode; seq: number; text: string };

export type Post = (message: FromStore, transfer?: Transferable[]) => void;

/** A body this short and reading as JSON is indented before its raw rows are given out. */
export const INDENT_FIRST = 256 * 1024;
// Searching and indenting go on in slices of this length, between which newer requests are read.
const SLICE_MS = 8;
// The page lays out and paints the raw rows first, the longest task of its showing a long body:
// on two cores the indenting would share them with it, so it starts this many turns later.
const TURNS_BEFORE_INDENTING = 4;
const INDENT_STEP = 1 << 16;
// Characters of an indented text whose rows are indexed at a time.
const ROWS_STEP = 1 << 20;
// The rows on either side of the match a view goes to that come with a search's report.
const AROUND_MATCH = 60;

interface Held {
  raw: TextDoc;
  pretty: TextDoc | null;
}

interface Running {
  id: number;
  mode: BodyMode;
  step: (budgetMs: number) => boolean;
}

export class BodyStore {
  private readonly held = new Map<number, Held>();
  // The work that goes on between requests: indenting bodies and searching them, one per view.
  private readonly running = new Map<string, Running>();
  private scheduled = false;

  // Between two slices the worker leaves the cores to the page for twice a slice's time: on two
  // cores the page's frames and keys share one with the window's other threads.
  constructor(
    private readonly post: Post,
    private readonly later: (f: () => void) => void = (f) => setTimeout(f, 2 * SLICE_MS),
  ) {}

  receive(m: ToStore): void {
    switch (m.op) {
      case "open":
        return this.open(m);
      case "rows": {
        const doc = this.doc(m.id, m.mode);
        if (doc) this.post({ op: "rows", id: m.id, mode: m.mode, from: m.from, texts: rowTexts(doc, m.from, m.to) });
        return;
      }
      case "search": {
        const doc = this.doc(m.id, m.mode);
        if (!doc) return;
        const { id, mode, seq } = m;
        let shownRow = -1;
        const report = (offsets: number[], done: boolean) => {
          const i = lowerBound(offsets, m.from);
          const at = i < offsets.length ? offsets[i] : done ? offsets[0] : undefined;
          const row = at === undefined ? -1 : doc.rows.rowOf(at);
          let rows: { from: number; texts: string[] } | undefined;
          if (row >= 0 && row !== shownRow) {
            shownRow = row;
            const from = Math.max(0, row - AROUND_MATCH);
            rows = { from, texts: rowTexts(doc, from, row + AROUND_MATCH) };
          }
          this.post({ op: "found", id, mode, seq, offsets, done, rows });
        };
        doc.search.start(m.query, report, m.from, m.to, m.limit);
        // Its first slice at once: the matches in view go back before anything else is done.
        this.run(`search ${id} ${mode}`, { id, mode, step: (budget) => doc.search.step(budget) }, true);
        return;
      }
      case "text": {
        const doc = this.doc(m.id, m.mode);
        if (doc) this.post({ op: "text", id: m.id, mode: m.mode, seq: m.seq, text: doc.rows.text });
        return;
      }
      case "close":
        this.held.delete(m.id);
        for (const [key, r] of this.running) if (r.id === m.id) this.running.delete(key);
        return;
    }
  }

  private doc(id: number, mode: BodyMode): TextDoc | null {
    const held = this.held.get(id);
    return (mode === "raw" ? held?.raw : held?.pretty) ?? null;
  }

  private open(m: Extract<ToStore, { op: "open" }>): void {
    // Bytes that are not UTF-8 become U+FFFD, as the text of a reply does.
    const text = m.bytes !== undefined ? new TextDecoder().decode(m.bytes) : (m.text ?? "");
    const bytes = m.bytes !== undefined ? m.bytes.byteLength : utf8Length(text);
    const raw = textDoc(text);
    raw.rows.step(Infinity);
    const held: Held = { raw, pretty: null };
    this.held.set(m.id, held);
    const json = readsAsJson(text, m.type);
    // Indented from the bytes when they came: the text would be made into bytes again.
    const indenter = json ? new JsonIndenter(m.bytes !== undefined ? new Uint8Array(m.bytes) : text) : null;
    // A short body is shown indented from its first frame: its raw rows would be replaced at once.
    if (indenter && text.length <= INDENT_FIRST) {
      indenter.step(Infinity);
      this.indented(m.id, held, indenter, m.first);
      this.sendDoc(m.id, "raw", raw, m.first, { bytes, indenting: false });
      return;
    }
    this.sendDoc(m.id, "raw", raw, m.first, { bytes, indenting: indenter !== null });
    if (!indenter) return;
    // Indenting, then joining the indented text (a slice of its own), then indexing its rows,
    // each in slices.
    let indented = false;
    let pretty: TextDoc | null = null;
    let waiting = TURNS_BEFORE_INDENTING;
    this.run(`indent ${m.id}`, {
      id: m.id,
      mode: "pretty",
      step: (budget) => {
        if (waiting > 0) {
          waiting--;
          return true;
        }
        const until = performance.now() + budget;
        if (!indented) {
          let done = indenter.step(INDENT_STEP);
          while (!done && performance.now() < until) done = indenter.step(INDENT_STEP);
          indented = done;
          return true;
        }
        if (!pretty) {
          const text = indenter.text();
          if (text === null) {
            this.post({ op: "no-pretty", id: m.id });
            return false;
          }
          pretty = textDoc(text);
          return true;
        }
        while (pretty.rows.step(ROWS_STEP)) if (performance.now() >= until) return true;
        held.pretty = pretty;
        this.sendDoc(m.id, "pretty", pretty, m.first, {});
        return false;
      },
    });
  }

  private indented(id: number, held: Held, indenter: JsonIndenter, first: number): void {
    const text = indenter.text();
    if (text === null) {
      this.post({ op: "no-pretty", id });
      return;
    }
    held.pretty = textDoc(text);
    held.pretty.rows.step(Infinity);
    this.sendDoc(id, "pretty", held.pretty, first, {});
  }

  private sendDoc(id: number, mode: BodyMode, doc: TextDoc, first: number, extra: { bytes?: number; indenting?: boolean }): void {
    const rows = doc.rows;
    const { starts, ends } = rows.offsets();
    const texts = rowTexts(doc, 0, first);
    this.post({ op: "doc", id, mode, length: rows.text.length, starts, ends, from: 0, texts, ...extra }, [starts.buffer, ends.buffer]);
  }

  private run(key: string, work: Running, now = false): void {
    if (now && !work.step(SLICE_MS)) {
      this.running.delete(key);
      return;
    }
    this.running.set(key, work);
    this.schedule();
  }

  private schedule(): void {
    if (this.scheduled || this.running.size === 0) return;
    this.scheduled = true;
    this.later(() => {
      this.scheduled = false;
      // Each piece of work gets a slice in turn; requests that came meanwhile are read first.
      for (const [key, work] of [...this.running]) {
        if (this.running.get(key) !== work) continue;
        if (!work.step(SLICE_MS) && this.running.get(key) === work) this.running.delete(key);
      }
      this.schedule();
    });
  }
}

function rowTexts(doc: TextDoc, from: number, to: number): string[] {
  const rows = doc.rows;
  const out: string[] = [];
  for (let r = Math.max(0, from); r < Math.min(to, rows.count); r++) out.push(rows.row(r));
  return out;
}
