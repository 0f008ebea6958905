// A long text shown as a virtual list of lines: only the rows in view are in the page, so a
// body of many megabytes opens and scrolls without holding up typing. Search marks matches
// and steps through them.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect } from "@tanstack/virtual-core";
import { Icon } from "../../ui/icons";
import { LineSearch, type Match, displayLines } from "./model";

const ROW_HEIGHT = 18;
/** A search starts once typing pauses this long, and runs in slices of this length. */
const SEARCH_DELAY_MS = 120;
const SEARCH_SLICE_MS = 8;

/** Shows `lines`, or the lines of `text` when no lines are given. */
export function BodyView({ text, lines: given, label }: { text: string; lines?: string[] | null; label: string }): JSX.Element {
  const lines = useMemo(() => given ?? displayLines(text), [text, given]);
  const scroller = useRef<HTMLDivElement>(null);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [query, setQuery] = useState("");
  const [current, setCurrent] = useState(0);
  // The search and query the matches are of, and whether that search still runs. Matches of
  // other lines (the view switched) are not shown.
  const search = useMemo(() => new LineSearch(lines), [lines]);
  const [found, setFound] = useState<{ search: LineSearch | null; query: string; matches: Match[]; done: boolean }>({
    search: null,
    query: "",
    matches: [],
    done: true,
  });
  const matches = found.search === search ? found.matches : [];
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = () => {
      timer = search.step(SEARCH_SLICE_MS) ? setTimeout(run, 0) : undefined;
    };
    timer = setTimeout(
      () => {
        search.start(query, (m, done) => setFound({ search, query, matches: m, done }));
        run();
      },
      query === "" ? 0 : SEARCH_DELAY_MS,
    );
    return () => clearTimeout(timer);
  }, [search, query]);

  const virtualizer = useMemo(
    () =>
      new Virtualizer<HTMLDivElement, HTMLDivElement>({
        count: lines.length,
        getScrollElement: () => scroller.current,
        estimateSize: () => ROW_HEIGHT,
        overscan: 30,
        scrollToFn: elementScroll,
        observeElementRect,
        observeElementOffset,
        onChange: () => rerender(0),
      }),
    [],
  );
  virtualizer.setOptions({ ...virtualizer.options, count: lines.length });
  useLayoutEffect(() => virtualizer._didMount(), [virtualizer]);
  useLayoutEffect(() => {
    virtualizer._willUpdate();
  });

  useEffect(() => setCurrent(0), [found.query, lines]);
  const at: Match | undefined = matches[current];
  useEffect(() => {
    if (at) virtualizer.scrollToIndex(at.line, { align: "center" });
  }, [at?.line, at?.start, found.query]);

  const step = (by: number) => matches.length && setCurrent((current + by + matches.length) % matches.length);
  const byLine = useMemo(() => {
    const m = new Map<number, number[]>();
    for (const x of matches) {
      const list = m.get(x.line);
      if (list) list.push(x.start);
      else m.set(x.line, [x.start]);
    }
    return m;
  }, [matches]);

  const renderLine = (index: number): JSX.Element | string => {
    const line = lines[index]!;
    const starts = byLine.get(index);
    if (!starts) return line;
    const parts: (JSX.Element | string)[] = [];
    let last = 0;
    for (const s of starts) {
      if (s > last) parts.push(line.slice(last, s));
      const isCurrent = at?.line === index && at.start === s;
      parts.push(
        <mark key={s} class={isCurrent ? "match-current" : ""}>
          {line.slice(s, s + found.query.length)}
        </mark>,
      );
      last = s + found.query.length;
    }
    parts.push(line.slice(last));
    return <>{parts}</>;
  };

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
            : matches.length === 0
              ? found.search === search && found.query === query && found.done
                ? "No matches"
                : ""
              : `${current + 1} of ${matches.length}${matches.length >= 10000 || !found.done ? "+" : ""}`}
        </span>
        <button type="button" class="icon-button" aria-label="Previous match" disabled={!matches.length} onClick={() => step(-1)}>
          <Icon name="up" />
        </button>
        <button type="button" class="icon-button" aria-label="Next match" disabled={!matches.length} onClick={() => step(1)}>
          <Icon name="down" />
        </button>
      </div>
      <div ref={scroller} class="body-lines" tabIndex={0} role="document" aria-label={label}>
        <div class="body-lines-inner" style={{ height: `${virtualizer.getTotalSize()}px` }}>
          {virtualizer.getVirtualItems().map((item) => (
            <div key={item.key} class="body-line" style={{ transform: `translateY(${item.start}px)` }}>
              <span class="body-line-number" aria-hidden="true">
                {item.index + 1}
              </span>
              <span class="body-line-text">{renderLine(item.index)}</span>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
