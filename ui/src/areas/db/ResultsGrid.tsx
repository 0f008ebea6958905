// The results grid: only the rows and columns in view are drawn (fixed-height rows in chunks,
// each placed by a transform, and the columns that meet the view at fixed widths, kept by
// GridBody from one frame to the next), NULL shown apart from text, rows
// selected with the mouse or the arrow keys and copied as TSV, CSV or JSON, or one cell's value.

import { type ComponentChildren, Fragment, type JSX } from "preact";
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Cell, ResultColumn } from "../../native/commands/db";
import { copyText } from "../../ui/clipboard";
import { Modal } from "../../ui/Modal";
import { showToast } from "../../ui/services";
import { NULL_LABEL, formatRows, type CopyFormat } from "./db-model";
import { GridBody } from "./grid-body";
import { cellOf, columnLayout, gridWindow, revealColumn, revealRow, rowForKey, sameWindow, type GridMetrics } from "./grid-window";

export const ROW_HEIGHT = 26;
/** The row-number column's width, as `.grid-num` in db.css. */
const NUM_WIDTH = 56;
const METRICS: GridMetrics = { rowHeight: ROW_HEIGHT, numberWidth: NUM_WIDTH, rowOverscan: 4, rowChunk: 8, columnOverscan: 1 };

export { copyText };

/** A cell's whole value, for the row view. */
function fullCell(cell: Cell): JSX.Element | string {
  if (cell === null) return <span class="cell-null">{NULL_LABEL}</span>;
  if (cell === "") return <span class="cell-empty" aria-label="empty text" />;
  return cell;
}

export function ResultsGrid(props: {
  columns: ResultColumn[];
  rows: Cell[][];
  label: string;
  /** Extra buttons in the grid's toolbar. */
  actions?: ComponentChildren;
  /** A row picked for editing (double click or Enter). */
  /** Opens a row, with the column of the cell picked in it (null when none is). */
  onOpenRow?: (index: number, column: number | null) => void;
  selected?: number | null;
  onSelect?: (index: number | null) => void;
}): JSX.Element {
  const { columns, rows } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  const headRef = useRef<HTMLDivElement>(null);
  // The view's size and the scroll position the drawn window was worked out for.
  const [view, setView] = useState({ top: 0, left: 0, height: 600, width: 1200 });
  const viewRef = useRef(view);
  viewRef.current = view;
  const frame = useRef(0);
  const [ownSelected, setOwnSelected] = useState<number | null>(null);
  const selected = props.selected !== undefined ? props.selected : ownSelected;
  const select = (i: number | null) => (props.onSelect ? props.onSelect(i) : setOwnSelected(i));
  // The column of the selected cell within the selected row.
  const [cellColumn, setCellColumn] = useState<number | null>(null);
  // Measured before the first paint: a window worked out for the guessed size would be drawn
  // once and then traded for the real one, its cells at the edge taken down and made again.
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const measure = () =>
      setView((v) => (v.height === el.clientHeight && v.width === el.clientWidth ? v : { ...v, height: el.clientHeight, width: el.clientWidth }));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame.current);
    };
  }, []);
  const layout = useMemo(() => columnLayout(columns, rows, NUM_WIDTH), [columns, rows]);
  const shown = gridWindow(view, rows.length, layout, METRICS);
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
  const countRef = useRef(rows.length);
  countRef.current = rows.length;
  // A scroll only asks for a frame; the frame reads the position (laid out by then), moves the
  // header along and redraws the grid when the rows or columns drawn change.
  const onFrame = () => {
    frame.current = 0;
    const el = scrollRef.current;
    if (!el) return;
    const top = el.scrollTop;
    const left = el.scrollLeft;
    if (headRef.current) headRef.current.style.transform = `translateX(${-left}px)`;
    const v = viewRef.current;
    const next = gridWindow({ ...v, top, left }, countRef.current, layoutRef.current, METRICS);
    if (!sameWindow(next, gridWindow(v, countRef.current, layoutRef.current, METRICS))) setView({ ...v, top, left });
  };
  const onScroll = () => {
    if (frame.current === 0) frame.current = requestAnimationFrame(onFrame);
  };
  const scrollToIndex = (i: number) => {
    const el = scrollRef.current;
    if (!el) return;
    const top = revealRow(i, el.scrollTop, el.clientHeight, METRICS);
    if (top !== el.scrollTop) el.scrollTop = top;
  };
  const scrollToColumn = (c: number) => {
    const el = scrollRef.current;
    if (!el) return;
    const left = revealColumn(c, el.scrollLeft, el.clientWidth, layout, METRICS);
    if (left !== el.scrollLeft) el.scrollLeft = left;
  };

  const cellPicked = selected !== null && cellColumn !== null && cellColumn < columns.length && !!rows[selected];
  const copyCell = async () => {
    if (!cellPicked) return;
    const cell = rows[selected!]![cellColumn!] ?? null;
    await copyText(cell ?? NULL_LABEL);
    showToast("success", `Copied the value of ${columns[cellColumn!]!.name}`);
  };
  const copy = async (format: CopyFormat) => {
    const chosen = selected !== null && rows[selected] ? [rows[selected]!] : rows;
    await copyText(formatRows(columns, chosen, format));
    showToast("success", `Copied ${chosen.length === 1 ? "1 row" : `${chosen.length} rows`} as ${format.toUpperCase()}`);
  };
  // One listener for every cell: the row and column come from the grid indexes of what was hit.
  const hit = (e: MouseEvent) => {
    const target = e.target instanceof Element ? e.target : null;
    const rowEl = target?.closest("[role=row]");
    const cellEl = target?.closest("[role=gridcell]");
    return cellOf(rowEl?.getAttribute("aria-rowindex") ?? null, cellEl?.getAttribute("aria-colindex") ?? null);
  };
  const onClick = (e: MouseEvent) => {
    const { row, column } = hit(e);
    if (row === null || row >= rows.length) return;
    if (column !== null) setCellColumn(column);
    select(row);
  };
  const onDblClick = (e: MouseEvent) => {
    const { row, column } = hit(e);
    if (row === null || row >= rows.length) return;
    if (props.onOpenRow) props.onOpenRow(row, column);
    else setShownRow(row);
  };
  // The row shown whole (Enter or a double click on a query's result row).
  const [shownRow, setShownRow] = useState<number | null>(null);
  const onKeyDown = (e: KeyboardEvent) => {
    if (rows.length === 0) return;
    const pageRows = Math.floor((scrollRef.current?.clientHeight ?? 0) / ROW_HEIGHT);
    const next = e.ctrlKey || e.metaKey || e.altKey ? null : rowForKey(e.key, selected, rows.length, pageRows);
    if (next !== null) {
      e.preventDefault();
      select(next);
      scrollToIndex(next);
    } else if (e.key === "Enter" && selected !== null) {
      // The table browser edits the row; a query's result shows it whole.
      if (props.onOpenRow) props.onOpenRow(selected, cellColumn !== null && cellColumn < columns.length ? cellColumn : null);
      else setShownRow(selected);
      e.preventDefault();
    } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && selected !== null && columns.length > 0) {
      const c = cellColumn === null ? 0 : Math.max(0, Math.min(columns.length - 1, cellColumn + (e.key === "ArrowLeft" ? -1 : 1)));
      setCellColumn(c);
      scrollToColumn(c);
      e.preventDefault();
    } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "c") {
      void (cellPicked ? copyCell() : copy("tsv"));
      e.preventDefault();
    }
  };

  const heads: JSX.Element[] = [];
  for (let c = shown.colStart; c < shown.colEnd; c++) {
    const column = columns[c]!;
    heads.push(
      <div
        key={c}
        class="grid-cell"
        role="columnheader"
        aria-colindex={c + 2}
        title={column.dataType}
        style={{ width: `${layout.widths[c]}px` }}
      >
        <span class="grid-col-name">{column.name}</span>
        <span class="grid-col-type">{column.dataType}</span>
      </div>,
    );
  }
  // The rows are drawn outside Preact, after each render, into the body element it leaves empty.
  const bodyRef = useRef<HTMLDivElement>(null);
  const drawer = useRef<GridBody | null>(null);
  useLayoutEffect(() => {
    if (!bodyRef.current) return;
    drawer.current ??= new GridBody(bodyRef.current, ROW_HEIGHT);
    drawer.current.draw({ rows, layout, window: shown, selected, cellColumn });
  });

  return (
    <div class="grid-wrap">
      <div class="grid-toolbar" role="toolbar" aria-label={`${props.label} actions`}>
        <span class="muted">
          {rows.length.toLocaleString("en-US")} {rows.length === 1 ? "row" : "rows"}
          {selected !== null ? ` · row ${selected + 1} selected` : ""}
        </span>
        <span class="toolbar-spacer" />
        {props.actions}
        <button type="button" class="button button-small" onClick={() => void copyCell()} disabled={!cellPicked}>
          Copy cell
        </button>
        <button type="button" class="button button-small" onClick={() => void copy("tsv")} disabled={rows.length === 0}>
          Copy TSV
        </button>
        <button type="button" class="button button-small" onClick={() => void copy("csv")} disabled={rows.length === 0}>
          Copy CSV
        </button>
        <button type="button" class="button button-small" onClick={() => void copy("json")} disabled={rows.length === 0}>
          Copy JSON
        </button>
      </div>
      <div class="grid-frame" role="grid" aria-label={props.label} aria-rowcount={rows.length + 1} aria-colcount={columns.length + 1}>
        {/* The header sits above the scrolled rows (a sticky header costs every frame a repaint) and follows them sideways. */}
        <div class="grid-head-clip" role="rowgroup">
          <div ref={headRef} class="grid-row grid-head" role="row" aria-rowindex={1} style={{ width: `${layout.total}px` }}>
            <div class="grid-cell grid-num" role="columnheader" aria-colindex={1}>
              #
            </div>
            {shown.colStart > 0 && <div class="grid-gap" aria-hidden="true" style={{ width: `${layout.lefts[shown.colStart]}px` }} />}
            {heads}
          </div>
        </div>
        <div ref={scrollRef} class="grid-scroll" role="rowgroup" tabIndex={0} onKeyDown={onKeyDown} onScroll={onScroll}>
          <div
            ref={bodyRef}
            class="grid-body"
            style={{ height: `${rows.length * ROW_HEIGHT}px`, width: `${layout.total}px` }}
            onClick={onClick}
            onDblClick={onDblClick}
          />
          {rows.length === 0 && <p class="grid-empty muted">No rows.</p>}
        </div>
        {/* The focus ring of the rows, drawn above them: the rows' stripes would cover a ring of the scroll area itself. */}
        <div class="grid-focus-ring" aria-hidden="true" />
      </div>
      {shownRow !== null && rows[shownRow] && (
        <Modal title={`Row ${shownRow + 1}`} onClose={() => setShownRow(null)} wide>
          <dl class="row-values">
            {columns.map((c, i) => (
              <Fragment key={i}>
                <dt class="mono">{c.name}</dt>
                <dd class="mono">{fullCell(rows[shownRow]![i] ?? null)}</dd>
              </Fragment>
            ))}
          </dl>
          <div class="modal-actions">
            <button type="button" class="button button-primary" onClick={() => setShownRow(null)} data-autofocus>
              Close
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
