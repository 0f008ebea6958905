// The geometry of the results grid, worked out once per result: column widths and the offsets
// of their left edges, the rows and columns drawn at a scroll position, and where to scroll so
// that a row or a column comes into view. No DOM here.

import type { Cell, ResultColumn } from "../../native/commands/db";
import { NULL_LABEL, columnWindow, rowWindow } from "./db-model";

/** The grid's fixed sizes, in CSS pixels. */
export interface GridMetrics {
  rowHeight: number;
  /** The width of the row-number column, left of the first column. */
  numberWidth: number;
  /** Rows drawn beyond the view on each side, widened to whole chunks of `rowChunk` rows. */
  rowOverscan: number;
  rowChunk: number;
  /** Columns drawn beyond the view on each side. */
  columnOverscan: number;
}

/** Column widths and left edges, from the header and the first 200 rows. */
export interface ColumnLayout {
  widths: number[];
  /** `lefts[i]` is where column i starts, counted from the end of the row-number column. */
  lefts: number[];
  /** The width of a whole row, the row-number column included. */
  total: number;
}

/** Widths from the header and the first rows, so that every row lines up without measuring text. */
export function columnLayout(columns: readonly ResultColumn[], rows: readonly (readonly Cell[])[], numberWidth: number): ColumnLayout {
  const widths = columns.map((c, i) => {
    let chars = Math.max(c.name.length, Math.min(c.dataType.length, 16));
    for (let r = 0; r < Math.min(rows.length, 200); r++) chars = Math.max(chars, (rows[r]?.[i] ?? NULL_LABEL).length);
    return Math.max(72, Math.min(360, chars * 7.5 + 20));
  });
  const lefts: number[] = [];
  let x = 0;
  for (const w of widths) {
    lefts.push(x);
    x += w;
  }
  return { widths, lefts, total: numberWidth + x };
}

/** The rows [rowStart, rowEnd) and columns [colStart, colEnd) drawn. */
export interface GridWindow {
  rowStart: number;
  rowEnd: number;
  colStart: number;
  colEnd: number;
}

/** What is drawn when the view of `width` × `height` is scrolled to (`left`, `top`). */
export function gridWindow(
  view: { top: number; left: number; width: number; height: number },
  rowCount: number,
  layout: ColumnLayout,
  m: GridMetrics,
): GridWindow {
  const rows = rowWindow(view.top, view.height, m.rowHeight, rowCount, m.rowOverscan, m.rowChunk);
  // The row-number column scrolls with the rows: the columns start after it.
  const cols = columnWindow(layout.widths, Math.max(0, view.left - m.numberWidth), view.width, m.columnOverscan);
  return { rowStart: rows.start, rowEnd: rows.end, colStart: cols.start, colEnd: cols.end };
}

export function sameWindow(a: GridWindow, b: GridWindow): boolean {
  return a.rowStart === b.rowStart && a.rowEnd === b.rowEnd && a.colStart === b.colStart && a.colEnd === b.colEnd;
}

/**
 * The scroll position that brings [start, start + size) into a view of `viewport` pixels now
 * scrolled to `scroll`, moving as little as possible; `scroll` itself when it is in view. An
 * item larger than the view is aligned to its start.
 */
export function reveal(start: number, size: number, scroll: number, viewport: number): number {
  if (start < scroll || size >= viewport) return start;
  if (start + size > scroll + viewport) return start + size - viewport;
  return scroll;
}

/** The scroll position that shows row `index`. */
export function revealRow(index: number, scrollTop: number, viewport: number, m: GridMetrics): number {
  return reveal(index * m.rowHeight, m.rowHeight, scrollTop, viewport);
}

/**
 * The scroll position that shows column `index`: brought in from the left, it lands at the
 * left edge (the row numbers scroll away with the rows); from the right, at the right edge.
 */
export function revealColumn(index: number, scrollLeft: number, viewport: number, layout: ColumnLayout, m: GridMetrics): number {
  const left = m.numberWidth + (layout.lefts[index] ?? 0);
  const width = layout.widths[index] ?? 0;
  if (left - m.numberWidth < scrollLeft) return left - m.numberWidth;
  if (left + width > scrollLeft + viewport) return Math.max(0, left + width - viewport);
  return scrollLeft;
}

/** The row and column of a cell the pointer hit, from its row's and cell's grid indexes (1 = header / row numbers). */
export function cellOf(rowIndex: string | null, colIndex: string | null): { row: number | null; column: number | null } {
  const r = rowIndex === null ? NaN : Number(rowIndex);
  const c = colIndex === null ? NaN : Number(colIndex);
  return {
    row: Number.isInteger(r) && r >= 2 ? r - 2 : null,
    column: Number.isInteger(c) && c >= 2 ? c - 2 : null,
  };
}

/**
 * The row a key moves the selection to from row `at` (null: none selected) in a grid of
 * `count` rows whose view holds `pageRows` rows; null when the key does not move it.
 */
export function rowForKey(key: string, at: number | null, count: number, pageRows: number): number | null {
  if (count === 0) return null;
  const from = at ?? -1;
  const page = Math.max(1, pageRows - 1);
  switch (key) {
    case "ArrowDown":
      return Math.min(count - 1, from + 1);
    case "ArrowUp":
      return Math.max(0, from - 1);
    case "PageDown":
      return Math.min(count - 1, Math.max(0, from + page));
    case "PageUp":
      return Math.max(0, from - page);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}
