// A long text shown as a virtual list of rows: the text is held once (here, or by the body
// worker), its rows are offsets into it, and only the rows in view are in the page, so a body
// of many megabytes opens and scrolls without holding up typing. Search marks matches and steps
// through them; it looks in the rows in view first and then through the whole text.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { copyText } from "../../ui/clipboard";
import { Icon } from "../../ui/icons";
import { showToast } from "../../ui/services";
import { windowRange } from "../../ui/window-range";
import { runInSlices } from "./slices";
import { type BodyDoc, type DocRows, type DocSearch, localDoc } from "./body-doc";
import { lowerBound, scrollMap, scrollTopFor } from "./text-doc";

const ROW_HEIGHT = 18;
// Past this height the list scrolls proportionally: the page lays out no element much taller.
const MAX_HEIGHT = 24_000_000;
/** Indexing and searching run in slices of this length, between which the page answers keys. */
const SLICE_MS = 8;
const LIMIT = 10000;
// Rows longer than this are rendered only near the view, horizontally.
const WIDE_ROW = 400;
// The line number's column and the text's own padding (as the style sheet has them).
const GUTTER = 62;
const TEXT_PAD = 6;
const MEASURE = "0".repeat(64);
// The width of a character, measured when a view is first laid out; until then a guess, so that
// even the first layout of a wide row holds only the columns near the view.
const GUESSED_CHAR_WIDTH = 7.5;
let measuredCharWidth = 0;

interface Found {
  search: DocSearch | null;
  query: string;
  offsets: number[];
  done: boolean;
  /** The offset of the current match, once it is known: the first at or after the top of the view. */
  current: number | null;
}

/** Shows `doc`, or the rows of `text` when no doc is given. */
export function BodyView({ text, doc: given, label }: { text?: string; doc?: BodyDoc | null; label: string }): JSX.Element {
  const doc = useMemo(() => given ?? localDoc(text ?? ""), [text, given]);
  const { rows, search } = doc;
  const scroller = useRef<HTMLDivElement>(null);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [view, setView] = useState({ top: 0, left: 0, height: 600, width: 800 });
  const measurer = useRef<HTMLSpanElement>(null);
  const [charWidth, setCharWidth] = useState(measuredCharWidth || GUESSED_CHAR_WIDTH);
  const viewOf = (el: HTMLElement) => ({ top: el.scrollTop, left: el.scrollLeft, height: el.clientHeight, width: el.clientWidth });
  const [query, setQuery] = useState("");
  // Ctrl+A in the body takes the whole text (most of whose rows are not in the page), for
  // Ctrl+C to copy; a click or another key lets it go.
  const [allSelected, setAllSelected] = useState(false);
  useEffect(() => setAllSelected(false), [doc]);
  // The rows whose frames lay out the columns on either side of the view too (see below).
  const [widened, setWidened] = useState<DocRows | null>(null);
  const copyAll = async () => {
    await copyText(await doc.whole());
    showToast("success", `Copied the ${label.toLowerCase()}`);
  };
  const [found, setFound] = useState<Found>({ search: null, query: "", offsets: [], done: true, current: null });

  // The rows are indexed a slice at a time. The first part at once, in the render, so that a
  // short text shows whole; only one step of it, so that a long text's render stays short.
  if (!rows.done && rows.count === 0) rows.step(1 << 17);
  useEffect(() => {
    if (rows.done) return;
    return runInSlices(() => {
      const more = sliceOf(() => rows.step(1 << 16));
      rerender(0);
      return more;
    }, SLICE_MS);
  }, [rows]);

  useEffect(() => {
    if (widened === rows) return;
    // After the frame that shows the rows (an effect may run before it, when the view renders
    // again first).
    let waited = false;
    return runInSlices(() => {
      if (!waited) return (waited = true);
      setWidened(rows);
      return false;
    }, SLICE_MS);
  }, [rows]);

  useLayoutEffect(() => {
    const el = scroller.current!;
    const measure = () => {
      setView(viewOf(el));
      const width = measurer.current!.getBoundingClientRect().width / MEASURE.length;
      if (width > 0) setCharWidth((measuredCharWidth = width));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const count = rows.count;
  const map = scrollMap(view.top, view.height, count, ROW_HEIGHT, MAX_HEIGHT);
  const range = windowRange({ offset: map.offset, viewport: view.height, rowHeight: ROW_HEIGHT, count, overscan: 6 });
  const inView = windowRange({ offset: map.offset, viewport: view.height, rowHeight: ROW_HEIGHT, count, overscan: 0 });
  const latest = useRef({ range: inView, rows });
  latest.current = { range: inView, rows };

  // The texts of the rows about to be laid out, and of a view's height on either side, are
  // asked for before the frame (a doc held elsewhere answers a moment later).
  useLayoutEffect(() => {
    const ahead = range.end - range.start;
    doc.want(Math.max(0, range.start - ahead), range.end + ahead, () => rerender(0));
  }, [doc, range.start, range.end]);

  // A new query starts before the key's frame is drawn, and its first slice (the rows in view,
  // then as much of the text as the slice allows) runs at once, so that the frame that shows
  // the key shows the first matches too; the rest follows a slice per frame.
  useLayoutEffect(() => {
    const { range: shown, rows: r } = latest.current;
    const from = shown.end > shown.start ? r.start(shown.start) : 0;
    const to = shown.end > shown.start ? r.end(shown.end - 1) : 0;
    search.start(
      query,
      (offsets, done) =>
        setFound((prev) => {
          const same = prev.search === search && prev.query === query;
          let current = same ? prev.current : null;
          // The matches are the first ones of the text: one in view past them is not among them.
          if (current !== null && done && offsets[lowerBound(offsets, current)] !== current) current = null;
          if (current === null && offsets.length > 0) {
            const i = lowerBound(offsets, from);
            current = i < offsets.length ? offsets[i]! : done ? offsets[0]! : null;
          }
          return { search, query, offsets, done, current };
        }),
      from,
      to,
      LIMIT,
    );
    return runInSlices((budget) => search.step(budget), SLICE_MS);
  }, [search, query]);

  const live = found.search === search && found.query === query;
  const offsets = live ? found.offsets : [];
  const at = live ? found.current : null;
  const index = at === null ? -1 : lowerBound(offsets, at);

  // Brings the current match into view when it is not, in the same frame.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (at === null || !el) return;
    const row = rows.rowOf(at);
    if (row >= latest.current.range.start && row < latest.current.range.end) return;
    const offset = row * ROW_HEIGHT - el.clientHeight / 2 + ROW_HEIGHT / 2;
    el.scrollTop = scrollTopFor(Math.max(0, offset), el.clientHeight, rows.count, ROW_HEIGHT, MAX_HEIGHT);
    setView(viewOf(el));
  }, [at, found.query, rows]);

  const step = (by: number) => {
    if (!offsets.length) return;
    const next = offsets[(Math.max(0, index) + by + offsets.length) % offsets.length]!;
    setFound({ ...found, current: next });
  };

  // Of a wide row only the columns near the view are in the page, the rest stands as padding
  // (the text is in a monospaced font): laying out and painting whole rows of thousands of
  // characters made each frame slow (its cost goes with the characters laid out). Half a
  // view's width of columns on either side stays rendered, from the frame after a text's
  // first: that first frame lays out only the columns in view.
  const cols = charWidth > 0 ? Math.ceil(view.width / charWidth) : 0;
  const margin = widened === rows ? Math.ceil(cols / 2) : 0;
  const colFrom = cols ? Math.max(0, Math.floor((view.left - GUTTER) / charWidth) - margin) : 0;
  const colTo = colFrom + cols + 2 * margin + (margin ? 0 : 1);
  let widest = 0;
  const renderRow = (row: number, start: number, end: number): JSX.Element | string => {
    // The row's own text, sliced by offsets into the whole.
    const base = rows.start(row);
    const rowText = doc.row(row) ?? "";
    const text = { slice: (a: number, b: number) => rowText.slice(a - base, b - base) };
    const q = found.query.length;
    let i = lowerBound(offsets, start - q + 1);
    if (i >= offsets.length || offsets[i]! >= end) return text.slice(start, end);
    const parts: (JSX.Element | string)[] = [];
    let last = start;
    for (; i < offsets.length && offsets[i]! < end; i++) {
      const o = offsets[i]!;
      const s = Math.max(start, o);
      const e = Math.min(end, o + q);
      if (s > last) parts.push(text.slice(last, s));
      parts.push(
        <mark key={s} class={o === at ? "match-current" : ""}>
          {text.slice(s, e)}
        </mark>,
      );
      last = e;
    }
    parts.push(text.slice(last, end));
    return <>{parts}</>;
  };

  // The rows in the page follow each other in one block, placed where the first of them goes.
  const top = view.top + range.start * ROW_HEIGHT - map.offset;
  const items: JSX.Element[] = [];
  for (let row = range.start; row < range.end; row++) {
    let start = rows.start(row);
    let end = rows.end(row);
    let pad: { paddingLeft: string } | undefined;
    if (cols && end - start > WIDE_ROW) {
      widest = Math.max(widest, end - start);
      if (colFrom > 0) pad = { paddingLeft: `${TEXT_PAD + Math.min(colFrom, end - start) * charWidth}px` };
      end = Math.min(end, start + colTo);
      start = Math.min(end, start + colFrom);
    }
    items.push(
      <div key={row} class="body-line">
        <span class="body-line-number" aria-hidden="true">
          {row + 1}
        </span>
        <span class="body-line-text" style={pad} data-row={row} data-from={start}>
          {renderRow(row, start, end)}
        </span>
      </div>,
    );
  }

  // Wide rows are not laid out whole, so the block is given their width (text and padding).
  const rowsWidth = widest ? `${GUTTER + widest * charWidth + TEXT_PAD * 2}px` : "";

  return (
    <div class="body-view">
      <div class="body-search" role="search">
        <Icon name="search" />
        <input
          class="input body-search-input"
          aria-label={`Search ${label}`}
          placeholder="Search the body"
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              step(e.shiftKey ? -1 : 1);
            }
          }}
        />
        <span class="muted body-search-count" aria-live="polite">
          {query === ""
            ? ""
            : offsets.length === 0
              ? live && found.done
                ? "No matches"
                : ""
              : `${index >= 0 ? `${index + 1} of ` : ""}${offsets.length}${offsets.length >= LIMIT || !found.done ? "+" : ""}`}
        </span>
        <button type="button" class="icon-button" aria-label="Previous match" disabled={!offsets.length} onClick={() => step(-1)}>
          <Icon name="up" />
        </button>
        <button type="button" class="icon-button" aria-label="Next match" disabled={!offsets.length} onClick={() => step(1)}>
          <Icon name="down" />
        </button>
        <button type="button" class="button button-small" onClick={() => void copyAll()} disabled={doc.length === 0} title={`Copy the whole ${label.toLowerCase()}`}>
          Copy
        </button>
      </div>
      <div
        ref={scroller}
        class={allSelected ? "body-lines body-all-selected" : "body-lines"}
        tabIndex={0}
        role="document"
        aria-label={label}
        onScroll={(e) => setView(viewOf(e.currentTarget))}
        onMouseDown={() => setAllSelected(false)}
        onKeyDown={(e) => {
          const plain = (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey;
          const key = e.key.toLowerCase();
          if (plain && key === "a") {
            e.preventDefault();
            document.getSelection()?.removeAllRanges();
            setAllSelected(true);
            // A text held elsewhere is fetched now, so that Ctrl+C finds it at hand.
            void doc.whole();
          } else if (plain && key === "c" && allSelected) {
            e.preventDefault();
            void copyAll();
          } else if (plain && key === "f") {
            // Ctrl+F searches the body: its search field takes the keyboard, its text selected.
            e.preventDefault();
            const field = e.currentTarget.closest(".body-view")?.querySelector<HTMLInputElement>(".body-search-input");
            field?.focus();
            field?.select();
          } else if (!["Control", "Meta", "Shift", "Alt"].includes(e.key)) setAllSelected(false);
        }}
        onCopy={(e) => {
          if (allSelected && doc.wholeNow() === null) {
            e.preventDefault();
            void copyAll();
            return;
          }
          const copied = allSelected ? doc.wholeNow() : selectedText(e.currentTarget, doc);
          if (copied === null || !e.clipboardData) return;
          e.clipboardData.setData("text/plain", copied);
          e.preventDefault();
        }}
      >
        <div class="body-lines-inner" style={{ height: `${map.height}px` }}>
          <div class="body-rows" style={{ top: `${top}px`, minWidth: rowsWidth }}>
            {items}
          </div>
          <span ref={measurer} class="body-measure" aria-hidden="true">
            {MEASURE}
          </span>
        </div>
      </div>
    </div>
  );
}

/**
 * The text of the body that the selection covers, taken from the text itself: wide rows are
 * only partly in the page, and a selection that reaches the edge of the part shown takes the
 * row to its start or end. Null when the selection is not within the rows.
 */
function selectedText(scroller: HTMLElement, doc: BodyDoc): string | null {
  const rows = doc.rows;
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return null;
  const range = selection.getRangeAt(0);
  const from = textOffset(scroller, rows, range.startContainer, range.startOffset, true);
  const to = textOffset(scroller, rows, range.endContainer, range.endOffset, false);
  if (from === null || to === null || to < from) return null;
  // The rows the selection covers are laid out, so their texts are at hand.
  return doc.slice(from, to);
}

/** Where in the text a point of the selection lies, or null when it is not in a row. */
function textOffset(scroller: HTMLElement, rows: DocRows, node: Node, offset: number, isStart: boolean): number | null {
  const element = node instanceof Element ? node : node.parentElement;
  const line = element?.closest(".body-line");
  const span = line?.querySelector<HTMLElement>(".body-line-text");
  if (!line || !span || !scroller.contains(line)) return null;
  const row = Number(span.dataset.row);
  const contents = document.createRange();
  contents.selectNodeContents(span);
  const where = contents.comparePoint(node, offset);
  // Before the row's text (its line number) is its start, after it its end.
  if (where < 0) return rows.start(row);
  if (where > 0) return rows.end(row);
  contents.setEnd(node, offset);
  const k = contents.toString().length;
  if (k === 0 && isStart) return rows.start(row);
  if (k >= (span.textContent?.length ?? 0) && !isStart) return rows.end(row);
  return Number(span.dataset.from) + k;
}

/** Calls `work` until it answers false or a slice's time is up; answers whether work is left. */
function sliceOf(work: () => boolean): boolean {
  const until = performance.now() + SLICE_MS;
  let more = work();
  while (more && performance.now() < until) more = work();
  return more;
}
