// The rows to render of a long list of fixed-height rows in a scrolled box: every row up to
// `windowedAbove` rows; above that, those in view and some around them (windowRange), the
// box's scroll position and height measured on scroll and when the window is resized.

import { useEffect, useState } from "preact/hooks";
import { type WindowRange, windowRange } from "./window-range";

export interface RowWindowOptions {
  rowHeight: number;
  /** Lists of at most this many rows render whole. */
  windowedAbove: number;
  overscan: number;
  chunk?: number;
  /** Height inside the scrolled box above the first row (a table's header row). */
  above?: number;
}

/** The scrolled box as last measured: its scrollTop and clientHeight. */
export interface BoxView {
  offset: number;
  height: number;
}

export function rowWindow(count: number, view: BoxView, options: RowWindowOptions): WindowRange {
  if (count <= options.windowedAbove) return { start: 0, end: count, padTop: 0, padBottom: 0 };
  const { rowHeight, overscan, chunk, above = 0 } = options;
  return windowRange({ offset: view.offset - above, viewport: view.height, rowHeight, count, overscan, chunk });
}

/** The view after a measure; the same object when nothing moved, so that nothing renders again. */
export function measuredView(view: BoxView, scrollTop: number, clientHeight: number): BoxView {
  return view.offset === scrollTop && view.height === clientHeight ? view : { offset: scrollTop, height: clientHeight };
}

export function useRowWindow(count: number, scroller: { current: HTMLElement | null }, options: RowWindowOptions): WindowRange {
  const windowed = count > options.windowedAbove;
  const [view, setView] = useState<BoxView>({ offset: 0, height: 900 });
  useEffect(() => {
    const el = scroller.current;
    if (!windowed || !el) return;
    const measure = () => setView((v) => measuredView(v, el.scrollTop, el.clientHeight));
    measure();
    el.addEventListener("scroll", measure, { passive: true });
    window.addEventListener("resize", measure);
    return () => {
      el.removeEventListener("scroll", measure);
      window.removeEventListener("resize", measure);
    };
  }, [windowed]);
  return rowWindow(count, view, options);
}
