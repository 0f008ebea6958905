// The results grid: only the rows and columns in view are drawn (fixed-height virtual rows, in
// chunks, and the columns that meet the view), NULL shown apart from text, rows selected with
// the mouse or the arrow keys and copied as TSV, CSV or JSON, or one cell's value.

import type { ComponentChildren, JSX } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Cell, ResultColumn } from "../../native/commands/db";
import { showToast } from "../../ui/services";
import { NULL_LABEL, columnWindow, formatRows, rowWindow, type CopyFormat } from "./db-model";

export const ROW_HEIGHT = 26;
const NUM_WIDTH = 56;
/** Rows drawn beyond the view on each side, in chunks of this many. */
const ROW_OVERSCAN = 8;
const ROW_CHUNK = 16;

export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // falls through to the selection copy
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.className = "offscreen";
  document.body.appendChild(area);
  area.select();
  document.execCommand("copy");
  area.remove();
}

/** Column widths from the header and the first rows, so every row lines up. */
function columnWidths(columns: readonly ResultColumn[], rows: readonly Cell[][]): number[] {
  return columns.map((c, i) => {
    let chars = Math.max(c.name.length, Math.min(c.dataType.length, 16));
    for (let r = 0; r < Math.min(rows.length, 200); r++) chars = Math.max(chars, (rows[r]?.[i] ?? NULL_LABEL).length);
    return Math.max(72, Math.min(360, chars * 7.5 + 20));
  });
}

export function CellText({ cell }: { cell: Cell }): JSX.Element {
  if (cell === null) return <span class="cell-null">{NULL_LABEL}</span>;
  if (cell === "") return <span class="cell-empty" aria-label="empty text" />;
  return <>{cell.length > 500 ? `${cell.slice(0, 500)}…` : cell}</>;
}

export function ResultsGrid(props: {
  columns: ResultColumn[];
  rows: Cell[][];
  label: string;
  /** Extra buttons in the grid's toolbar. */
  actions?: ComponentChildren;
  /** A row picked for editing (double click or Enter). */
  onOpenRow?: (index: number) => void;
  selected?: number | null;
  onSelect?: (index: number | null) => void;
}): JSX.Element {
  const { columns, rows } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  const headRef = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, left: 0, height: 600, width: 1200 });
  const [ownSelected, setOwnSelected] = useState<number | null>(null);
  const selected = props.selected !== undefined ? props.selected : ownSelected;
  const select = (i: number | null) => (props.onSelect ? props.onSelect(i) : setOwnSelected(i));
  // The column of the selected cell within the selected row.
  const [cellColumn, setCellColumn] = useState<number | null>(null);
  useEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const measure = () =>
      setView((v) => (v.height === el.clientHeight && v.width === el.clientWidth ? v : { ...v, height: el.clientHeight, width: el.clientWidth }));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const widths = useMemo(() => columnWidths(columns, rows), [columns, rows]);
  // The rows and columns drawn at a scroll position.
  const shownAt = (top: number, left: number) => ({
    rows: rowWindow(top, view.height, ROW_HEIGHT, rows.length, ROW_OVERSCAN, ROW_CHUNK),
    cols: columnWindow(widths, Math.max(0, left - NUM_WIDTH), view.width, 1),
  });
  const { rows: rowsShown, cols: colsShown } = shownAt(view.top, view.left);
  // The header sits above the scrolled rows (a sticky header costs every frame a repaint) and
  // follows them sideways; a scroll redraws the grid only when it changes the rows or columns
  // drawn.
  const onScroll = (el: HTMLDivElement) => {
    const top = el.scrollTop;
    const left = el.scrollLeft;
    if (headRef.current) headRef.current.style.transform = `translateX(${-left}px)`;
    const { rows: r, cols: c } = shownAt(top, left);
    if (r.start === rowsShown.start && r.end === rowsShown.end && c.start === colsShown.start && c.end === colsShown.end) return;
    setView((v) => ({ ...v, top, left }));
  };
  const scrollToIndex = (i: number) => {
    const el = scrollRef.current;
    if (!el) return;
    const top = i * ROW_HEIGHT;
    const bottom = top + ROW_HEIGHT - el.clientHeight;
    if (el.scrollTop > top) el.scrollTop = top;
    else if (el.scrollTop < bottom) el.scrollTop = bottom;
  };

  const shownColumns = columns.slice(colsShown.start, colsShown.end);
  const gap = colsShown.before > 0;
  const template = `${NUM_WIDTH}px ${gap ? `${colsShown.before}px ` : ""}${widths
    .slice(colsShown.start, colsShown.end)
    .map((w) => `${w}px`)
    .join(" ")}`;
  const totalWidth = NUM_WIDTH + widths.reduce((a, b) => a + b, 0);
  const cellPicked = selected !== null && cellColumn !== null && cellColumn < columns.length && !!rows[selected];
  const copyCell = async () => {
    if (!cellPicked) return;
    const cell = rows[selected!]![cellColumn!] ?? null;
    await copyText(cell ?? NULL_LABEL);
    showToast("success", `Copied the value of ${columns[cellColumn!]!.name}`);
  };
  const scrollToColumn = (c: number) => {
    const el = scrollRef.current;
    if (!el) return;
    let left = NUM_WIDTH;
    for (let i = 0; i < c; i++) left += widths[i] ?? 0;
    const right = left + (widths[c] ?? 0);
    if (left - NUM_WIDTH < el.scrollLeft) el.scrollLeft = left - NUM_WIDTH;
    else if (right > el.scrollLeft + el.clientWidth) el.scrollLeft = right - el.clientWidth;
  };
  const copy = async (format: CopyFormat) => {
    const chosen = selected !== null && rows[selected] ? [rows[selected]!] : rows;
    await copyText(formatRows(columns, chosen, format));
    showToast("success", `Copied ${chosen.length === 1 ? "1 row" : `${chosen.length} rows`} as ${format.toUpperCase()}`);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (rows.length === 0) return;
    const at = selected ?? -1;
    let next: number | null = null;
    if (e.key === "ArrowDown") next = Math.min(rows.length - 1, at + 1);
    else if (e.key === "ArrowUp") next = Math.max(0, at - 1);
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = rows.length - 1;
    else if (e.key === "Enter" && selected !== null) {
      props.onOpenRow?.(selected);
      e.preventDefault();
      return;
    } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && selected !== null && columns.length > 0) {
      const c = cellColumn === null ? 0 : Math.max(0, Math.min(columns.length - 1, cellColumn + (e.key === "ArrowLeft" ? -1 : 1)));
      setCellColumn(c);
      scrollToColumn(c);
      e.preventDefault();
      return;
    } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "c") {
      void (cellPicked ? copyCell() : copy("tsv"));
      e.preventDefault();
      return;
    } else return;
    e.preventDefault();
    select(next);
    scrollToIndex(next);
  };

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
        <div class="grid-head-clip" role="rowgroup">
          <div ref={headRef} class="grid-row grid-head" role="row" aria-rowindex={1} style={{ gridTemplateColumns: template, width: `${totalWidth}px` }}>
            <div class="grid-cell grid-num" role="columnheader" aria-colindex={1}>
              #
            </div>
            {gap && <div class="grid-gap" aria-hidden="true" />}
            {shownColumns.map((c, i) => (
              <div class="grid-cell" role="columnheader" aria-colindex={colsShown.start + i + 2} title={c.dataType}>
                <span class="grid-col-name">{c.name}</span>
                <span class="grid-col-type">{c.dataType}</span>
              </div>
            ))}
          </div>
        </div>
        <div ref={scrollRef} class="grid-scroll" role="rowgroup" tabIndex={0} onKeyDown={onKeyDown} onScroll={(e) => onScroll(e.currentTarget)}>
          <div class="grid-body" style={{ height: `${rows.length * ROW_HEIGHT}px`, width: `${totalWidth}px` }}>
            {rows.slice(rowsShown.start, rowsShown.end).map((row, i) => {
              const item = { index: rowsShown.start + i, key: rowsShown.start + i, start: (rowsShown.start + i) * ROW_HEIGHT };
              return (
                <div
                  key={item.key}
                  class={`grid-row${item.index % 2 === 1 ? " grid-row-alt" : ""}${selected === item.index ? " grid-row-selected" : ""}`}
                  role="row"
                  aria-rowindex={item.index + 2}
                  aria-selected={selected === item.index}
                  style={{ gridTemplateColumns: template, transform: `translateY(${item.start}px)` }}
                  onClick={() => select(item.index)}
                  onDblClick={() => props.onOpenRow?.(item.index)}
                >
                  <div class="grid-cell grid-num" role="rowheader" aria-colindex={1}>
                    {item.index + 1}
                  </div>
                  {gap && <div class="grid-gap" aria-hidden="true" />}
                  {shownColumns.map((_, i) => (
                    <div
                      class={`grid-cell${selected === item.index && cellColumn === colsShown.start + i ? " grid-cell-selected" : ""}`}
                      role="gridcell"
                      aria-colindex={colsShown.start + i + 2}
                      aria-selected={selected === item.index && cellColumn === colsShown.start + i}
                      onClick={() => setCellColumn(colsShown.start + i)}
                    >
                      <CellText cell={row[colsShown.start + i] ?? null} />
                    </div>
                  ))}
                </div>
              );
            })}
          </div>
          {rows.length === 0 && <p class="grid-empty muted">No rows.</p>}
        </div>
        {/* The focus ring of the rows, drawn above them: the rows' stripes would cover a ring of the scroll area itself. */}
        <div class="grid-focus-ring" aria-hidden="true" />
      </div>
    </div>
  );
}
