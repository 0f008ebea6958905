// A long text held once, with its rows as offsets into it and a search that reports match
// offsets. Both do their work a slice at a time, so that a body of many megabytes is indexed
// and searched without holding the page: the caller calls `step` from a timer until it
// answers false.

/** The rows of a text: its lines, with lines wider than `width` cut into several rows. */
export class RowIndex {
  private starts = new Uint32Array(1024);
  private n = 0;
  private at = 0;
  private nl = -1;
  private finished = false;

  constructor(
    readonly text: string,
    readonly width = 2000,
  ) {
    this.push(0);
    if (text.length === 0) this.finished = true;
  }

  /** Indexes about `budget` characters; false once the whole text is indexed. */
  step(budget: number): boolean {
    if (this.finished) return false;
    const { text, width } = this;
    const stop = budget === Infinity ? text.length : Math.min(text.length, this.at + budget);
    while (this.at < stop) {
      const rowStart = this.starts[this.n - 1]!;
      // The line break ahead is looked for once per line, not once per row of a wide line.
      if (this.nl < this.at) {
        this.nl = text.indexOf("\n", this.at);
        if (this.nl < 0) this.nl = text.length;
      }
      const nl = this.nl;
      if (nl - rowStart > width) {
        // The line is too wide: the row ends after `width` characters, the line goes on.
        this.at = rowStart + width;
        this.push(this.at);
      } else if (nl < text.length) {
        this.at = nl + 1;
        this.push(this.at);
      } else this.at = text.length;
    }
    this.finished = this.at >= text.length;
    return !this.finished;
  }

  get done(): boolean {
    return this.finished;
  }

  /** The number of rows indexed so far (all of them once done). */
  get count(): number {
    return this.finished ? this.n : Math.max(0, this.n - 1);
  }

  start(row: number): number {
    return this.starts[row]!;
  }

  /** Where the row ends: before its line break, or where the next row of a cut line starts. */
  end(row: number): number {
    if (row + 1 >= this.n) return this.text.length;
    const next = this.starts[row + 1]!;
    return this.text.charCodeAt(next - 1) === 10 ? next - 1 : next;
  }

  row(row: number): string {
    return this.text.slice(this.start(row), this.end(row));
  }

  /** Where each row indexed so far begins and ends, as `start` and `end` give them. */
  offsets(): { starts: Uint32Array; ends: Uint32Array } {
    const count = this.count;
    const starts = this.starts.slice(0, count);
    const ends = new Uint32Array(count);
    const text = this.text;
    for (let i = 0; i + 1 < count; i++) {
      const next = starts[i + 1]!;
      ends[i] = text.charCodeAt(next - 1) === 10 ? next - 1 : next;
    }
    if (count > 0) ends[count - 1] = this.end(count - 1);
    return { starts, ends };
  }

  /** The row that holds the character at `offset` (of the rows indexed so far). */
  rowOf(offset: number): number {
    let lo = 0;
    let hi = this.n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid]! <= offset) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  private push(offset: number): void {
    if (this.n === this.starts.length) {
      const grown = new Uint32Array(this.starts.length * 2);
      grown.set(this.starts);
      this.starts = grown;
    }
    this.starts[this.n++] = offset;
  }
}

/** Matches so far: their offsets in ascending order, and whether the search is over. */
export type SearchReport = (offsets: number[], done: boolean) => void;

// Characters lower-cased in one slice while the lower-cased copy is made.
const LOWER_SLICE = 1 << 20;

/**
 * Case-insensitive search of a text for a literal query. The text is compared through one
 * lower-cased copy of it, made a slice at a time when first needed and kept for later
 * queries; a text whose lower-cased form differs in length (offsets would not line up) is
 * searched with a case-insensitive regular expression instead. A search looks in the part
 * given as in view first, reports that (and, with none there, the first match past it), and
 * then goes through the whole text from the start.
 * A query that extends the one before (typing on) is answered from that one's matches when
 * those could not overlap: from all of them, or, when the one before stopped at its limit, from
 * those it found and then by a pass through the rest of the text.
 */
export class TextSearch {
  // The lower-cased copy, in parts (joining them would copy the whole once more): part i holds
  // the text from lowerStarts[i] on.
  private lowerParts: string[] = [];
  private lowerStarts: number[] = [];
  private lowerAt = 0;
  private aligned = true;
  // Whether this query is looked for in the lower-cased copy (its own lower-cased form lines up).
  private byLower = true;

  private query = "";
  private needle = "";
  private found: number[] = [];
  private preview: number[] = [];
  // How many matches the last report held: a slice of the pass that found none reports nothing.
  private shown = 0;
  private view: [number, number] = [0, 0];
  private phase: "idle" | "view" | "next" | "all" | "narrow" = "idle";
  // The phase a narrowed search goes on with when the matches at hand do not reach the end.
  private after: "view" | "all" = "all";
  // Every match of `allOf` (lower-cased) that begins before `allTo`, from the last search.
  private allOf = "";
  private all: number[] | null = null;
  private allTo = 0;
  private pos = 0;
  // Where the look for the first match past the view goes on.
  private nextAt = 0;
  private limit = 10000;
  private report: SearchReport = () => undefined;

  constructor(readonly text: string) {}

  /**
   * Starts a search for `query` (replacing one that runs). Matches that begin inside
   * [`from`, `to`) are looked for first. At most `limit` matches are reported.
   */
  start(query: string, report: SearchReport, from = 0, to = 0, limit = 10000): void {
    this.report = report;
    this.limit = limit;
    this.found = [];
    this.preview = [];
    this.shown = 0;
    this.pos = 0;
    this.nextAt = 0;
    this.view = [Math.max(0, from), Math.min(this.text.length, Math.max(from, to))];
    this.query = query;
    this.needle = query.toLowerCase();
    this.byLower = query.length === this.needle.length;
    this.after = this.view[1] > this.view[0] ? "view" : "all";
    this.phase = query === "" || query.length > this.text.length ? "idle" : this.after;
    if (this.phase !== "idle" && this.all !== null && this.aligned && this.byLower && this.needle.startsWith(this.allOf)) {
      this.phase = "narrow";
    }
    if (this.phase === "idle") report([], true);
  }

  /** Works for about `budgetMs`; false once the search is over (or none runs). */
  step(budgetMs: number): boolean {
    if (this.phase === "idle") return false;
    const until = budgetMs === Infinity ? Infinity : performance.now() + budgetMs;
    if (this.phase === "narrow") {
      // Each match of this query that begins before `allTo` begins where the shorter one
      // matched; they are taken in order, none overlapping the one before, as a pass through
      // the text takes them.
      const needle = this.needle;
      const found: number[] = [];
      let past = 0;
      // The part of the lower-cased copy each match lies in, found going along (they ascend).
      let part = 0;
      for (const o of this.all!) {
        if (found.length >= this.limit) break;
        if (o < past) continue;
        while (part + 1 < this.lowerStarts.length && this.lowerStarts[part + 1]! <= o) part++;
        const base = this.lowerStarts[part]!;
        const lower = this.lowerParts[part]!;
        const here = o + needle.length <= base + lower.length ? lower.startsWith(needle, o - base) : this.lowerSlice(o, o + needle.length) === needle;
        if (!here) continue;
        found.push(o);
        past = o + needle.length;
      }
      if (found.length >= this.limit) return this.finish(found, past);
      if (this.allTo >= this.text.length) return this.finish(found, this.text.length);
      // The rest of the text is searched as a fresh search would, from where those end.
      this.found = found;
      this.pos = Math.max(this.allTo, past);
      this.phase = this.after;
    }
    if (this.phase === "view") {
      // The part in view is lower-cased on its own: the copy of the whole may not be there yet.
      const [from, to] = this.view;
      const part = this.text.slice(from, Math.min(this.text.length, to + this.query.length - 1));
      this.preview = partMatches(part, this.query, to - from, this.limit, this.aligned && this.byLower).map((o) => o + from);
      // With none in view, the first match past it (the one a view goes to) is looked for
      // next, before the pass from the start: it is reported as soon as it is found.
      this.phase = this.preview.length === 0 && to < this.text.length ? "next" : "all";
      this.nextAt = to;
      this.shown = this.preview.length;
      this.report(this.preview.slice(), false);
      // Through a long text the pass waits for the next slice: the frame that shows the first
      // matches comes first.
      if ((this.phase === "all" && this.text.length > LOWER_SLICE) || performance.now() >= until) return true;
    }
    if (this.phase === "next") {
      // Through the lower-cased copy once it is whole; till then by expression.
      const hay = this.aligned && this.byLower && this.lowerAt >= this.text.length ? (a: number, b: number) => this.lowerSlice(a, b) : null;
      const { offsets, next } = find(this.text, hay, this.query, this.nextAt, this.text.length, 1, until);
      this.nextAt = next;
      if (offsets.length > 0 || next >= this.text.length) {
        this.phase = "all";
        if (offsets.length > 0) {
          this.preview = offsets;
          this.shown = offsets.length;
          this.report(offsets.slice(), false);
        }
      }
      if (this.text.length > LOWER_SLICE || performance.now() >= until) return true;
    }
    if (this.aligned && this.byLower && !this.lower(until)) return true;
    const hay = this.aligned && this.byLower ? (a: number, b: number) => this.lowerSlice(a, b) : null;
    const { offsets, next } = find(this.text, hay, this.query, this.pos, this.text.length, this.limit - this.found.length, until);
    for (const o of offsets) this.found.push(o);
    this.pos = next;
    if (this.pos >= this.text.length || this.found.length >= this.limit) return this.finish(this.found, Math.min(this.pos, this.text.length));
    // Matches in view that the pass from the start has not reached yet still show. Those it
    // reaches move from one part to the other: the count changes only with new matches.
    const ahead = this.preview.filter((o) => o >= this.pos);
    if (this.found.length + ahead.length !== this.shown) {
      this.shown = this.found.length + ahead.length;
      this.report(ahead.length ? this.found.concat(ahead) : this.found.slice(), false);
    }
    return true;
  }

  /** Ends the search with `found`: all the matches that begin before `to`. */
  private finish(found: number[], to: number): false {
    this.phase = "idle";
    // Kept for the next query: matches of a query with no border (no beginning that is also
    // its end) cannot overlap, so a pass that takes them one after another misses none.
    const kept = this.aligned && this.byLower && !hasBorder(this.needle);
    this.all = kept ? found : null;
    this.allOf = kept ? this.needle : "";
    this.allTo = kept ? to : 0;
    this.report(found.slice(), true);
    return false;
  }

  /** Makes the lower-cased copy; true once it is there or the text cannot have one. */
  private lower(until: number): boolean {
    const t = this.text;
    while (this.lowerAt < t.length) {
      // A slice never ends between the two halves of a surrogate pair.
      let end = Math.min(t.length, this.lowerAt + LOWER_SLICE);
      const c = t.charCodeAt(end - 1);
      if (end < t.length && c >= 0xd800 && c <= 0xdbff) end++;
      const part = t.slice(this.lowerAt, end).toLowerCase();
      if (part.length !== end - this.lowerAt) {
        this.aligned = false;
        this.lowerParts = [];
        return true;
      }
      this.lowerParts.push(part);
      this.lowerStarts.push(this.lowerAt);
      this.lowerAt = end;
      if (performance.now() >= until) return false;
    }
    return true;
  }

  /** The lower-cased text from `from` to `to`. */
  private lowerSlice(from: number, to: number): string {
    const starts = this.lowerStarts;
    let i = lowerBound(starts, from + 1) - 1;
    let out = "";
    while (from < to && i < starts.length) {
      const part = this.lowerParts[i]!;
      const base = starts[i]!;
      const piece = part.slice(from - base, Math.min(part.length, to - base));
      out = out === "" ? piece : out + piece;
      from = base + part.length;
      i++;
    }
    return out;
  }
}

/**
 * The matches of `query` that begin before `to` in `part` (a short text: the part in view, and
 * a query's length past it), at most `limit`; through its lower-cased copy when `lower` and the
 * copy lines up, else through a regular expression.
 */
export function partMatches(part: string, query: string, to: number, limit: number, lower: boolean): number[] {
  const lowered = lower ? part.toLowerCase() : null;
  const hay = lowered !== null && lowered.length === part.length ? (a: number, b: number) => lowered.slice(a, b) : null;
  return find(part, hay, query, 0, to, limit, Infinity).offsets;
}

/**
 * The offsets of matches of `query` that begin in [from, to) of `text`, at most `max`, until
 * the time `until`; and where to go on. `lowered` gives the text lower-cased, with the same
 * offsets, searched for the lower-cased query; without it a regular expression is used.
 */
function find(
  text: string,
  lowered: ((from: number, to: number) => string) | null,
  query: string,
  from: number,
  to: number,
  max: number,
  until: number,
): { offsets: number[]; next: number } {
  const offsets: number[] = [];
  let at = from;
  if (lowered === null) {
    const re = new RegExp(query.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "gi");
    // Matched in windows (each reaching a query's length past its end, for a match that
    // begins inside it), so that a slice stops near its time.
    const window = 1 << 18;
    while (at < to && offsets.length < max) {
      const end = Math.min(to, at + window);
      const part = text.slice(at, Math.min(text.length, end + query.length - 1));
      let past = end;
      for (let m = re.exec(part); m && m.index + at < end && offsets.length < max; m = re.exec(part)) {
        offsets.push(at + m.index);
        past = at + m.index + m[0].length;
      }
      re.lastIndex = 0;
      at = offsets.length >= max ? past : Math.max(end, past);
      if (performance.now() >= until) break;
    }
    return { offsets, next: at };
  }
  // Searched in windows too: a search for a rare query would otherwise go through the whole
  // text in one call.
  const needle = query.toLowerCase();
  const window = 1 << 18;
  while (at < to && offsets.length < max) {
    const end = Math.min(to, at + window);
    const part = lowered(at, Math.min(text.length, end + needle.length - 1));
    let past = end;
    for (let i = part.indexOf(needle); i >= 0 && at + i < end && offsets.length < max; i = part.indexOf(needle, i + needle.length)) {
      offsets.push(at + i);
      past = at + i + needle.length;
    }
    at = offsets.length >= max ? past : Math.max(end, past);
    if (performance.now() >= until) break;
  }
  return { offsets, next: at };
}

/** Whether some proper beginning of `s` is also its end ("abab", "aa"), so that two can overlap. */
function hasBorder(s: string): boolean {
  for (let k = 1; k < s.length; k++) if (s.endsWith(s.slice(0, k))) return true;
  return false;
}

/** The first index of `offsets` (ascending) whose value is at least `value`. */
export function lowerBound(offsets: readonly number[], value: number): number {
  let lo = 0;
  let hi = offsets.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid]! < value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * Where a list of `count` rows of `rowHeight` stands when it is scrolled to `scrollTop`. The
 * list's height is capped at `maxHeight` (a page cannot lay out an element of any height);
 * past the cap, scrolling maps proportionally onto the rows. `offset` is the scroll position
 * among the rows, `height` the height the list takes in the page.
 */
export function scrollMap(scrollTop: number, viewport: number, count: number, rowHeight: number, maxHeight: number) {
  const total = count * rowHeight;
  const height = Math.min(total, maxHeight);
  if (total <= maxHeight || height <= viewport) return { offset: scrollTop, height };
  return { offset: (scrollTop * (total - viewport)) / (height - viewport), height };
}

/** The scroll position that shows `offset` (a position among the rows) at the view's top. */
export function scrollTopFor(offset: number, viewport: number, count: number, rowHeight: number, maxHeight: number): number {
  const total = count * rowHeight;
  const height = Math.min(total, maxHeight);
  if (total <= maxHeight || height <= viewport) return offset;
  return (offset * (height - viewport)) / (total - viewport);
}

/** A text with its rows and its search, made once and kept while the text is shown. */
export interface TextDoc {
  rows: RowIndex;
  search: TextSearch;
}

export function textDoc(text: string, width = 2000): TextDoc {
  return { rows: new RowIndex(text, width), search: new TextSearch(text) };
}
