// The drawn rows of the results grid, kept as DOM elements from one frame to the next instead
// of being rendered by Preact: a step of the view adds and removes only the rows and cells
// entering and leaving it, writes nothing to those that stay, and gives the elements that
// leave to the next ones entering. Rows and cells stay in the document in index order.

import type { Cell } from "../../native/commands/db";
import { NULL_LABEL } from "./db-model";
import type { ColumnLayout, GridWindow } from "./grid-window";

/** Longer values are cut here, with an ellipsis. */
const SHOWN_CHARS = 500;

interface DrawnCell {
  el: HTMLDivElement;
  column: number;
  /** What the cell shows; undefined until written. */
  value: Cell | undefined;
  picked: boolean;
}

interface DrawnRow {
  el: HTMLDivElement;
  num: HTMLDivElement;
  /** The width of the columns left of the first drawn one. */
  gap: HTMLDivElement;
  index: number;
  /** The cells of the columns [colStart, colEnd), in that order. */
  cells: DrawnCell[];
  colStart: number;
  selected: boolean;
  /** The picked cell's column, in a selected row. */
  picked: number | null;
}

/** What the body shows: the result, its column layout, the window drawn and the selection. */
export interface BodyState {
  rows: readonly (readonly Cell[])[];
  layout: ColumnLayout;
  window: GridWindow;
  selected: number | null;
  cellColumn: number | null;
}

/** Writes what a cell shows: NULL apart from text, empty text marked, long text cut. */
function writeValue(el: HTMLElement, cell: Cell): void {
  if (cell === null || cell === "") {
    const mark = document.createElement("span");
    if (cell === null) {
      mark.className = "cell-null";
      mark.textContent = NULL_LABEL;
    } else {
      mark.className = "cell-empty";
      mark.setAttribute("aria-label", "empty text");
    }
    el.replaceChildren(mark);
  } else {
    el.textContent = cell.length > SHOWN_CHARS ? `${cell.slice(0, SHOWN_CHARS)}…` : cell;
  }
}

export class GridBody {
  private drawn: DrawnRow[] = [];
  private spareRows: DrawnRow[] = [];
  private spareCells: DrawnCell[] = [];
  private rows: BodyState["rows"] | null = null;
  private layout: ColumnLayout | null = null;

  constructor(
    private readonly body: HTMLElement,
    private readonly rowHeight: number,
  ) {}

  /** Brings the drawn rows to `next`, touching only what differs from what is drawn. */
  draw(next: BodyState): void {
    if (next.rows !== this.rows || next.layout !== this.layout) {
      // Another result: nothing drawn shows it, and the kept elements have the old widths.
      for (const row of this.drawn) row.el.remove();
      this.drawn = [];
      this.spareRows = [];
      this.spareCells = [];
      this.rows = next.rows;
      this.layout = next.layout;
    }
    const { rowStart, rowEnd, colStart, colEnd } = next.window;
    const kept = this.drawn.filter((row) => {
      if (row.index >= rowStart && row.index < rowEnd) return true;
      this.retireRow(row);
      return false;
    });
    for (const row of kept) this.fitColumns(row, colStart, colEnd, next, false);
    const keptStart = kept.length > 0 ? kept[0]!.index : rowEnd;
    const keptEnd = kept.length > 0 ? kept[kept.length - 1]!.index + 1 : rowEnd;
    const above: DrawnRow[] = [];
    const below: DrawnRow[] = [];
    for (let r = rowStart; r < keptStart; r++) above.push(this.enterRow(r, colStart, colEnd, next));
    for (let r = keptEnd; r < rowEnd; r++) below.push(this.enterRow(r, colStart, colEnd, next));
    if (above.length > 0) this.body.insertBefore(this.fragment(above), kept.length > 0 ? kept[0]!.el : null);
    if (below.length > 0) this.body.appendChild(this.fragment(below));
    this.drawn = above.concat(kept, below);
    for (const row of this.drawn) this.mark(row, next);
  }

  private fragment(rows: DrawnRow[]): DocumentFragment {
    const f = document.createDocumentFragment();
    for (const row of rows) f.appendChild(row.el);
    return f;
  }

  /** Takes a row out of the document and keeps it, cells and all, for a row entering later. */
  private retireRow(row: DrawnRow): void {
    row.el.remove();
    this.spareRows.push(row);
  }

  private enterRow(index: number, colStart: number, colEnd: number, state: BodyState): DrawnRow {
    let row = this.spareRows.pop();
    if (!row) {
      const el = document.createElement("div");
      el.setAttribute("role", "row");
      const num = document.createElement("div");
      num.className = "grid-cell grid-num";
      num.setAttribute("role", "rowheader");
      num.setAttribute("aria-colindex", "1");
      const gap = document.createElement("div");
      gap.className = "grid-gap";
      gap.setAttribute("aria-hidden", "true");
      gap.style.width = "0px";
      el.append(num, gap);
      row = { el, num, gap, index: -1, cells: [], colStart: 0, selected: false, picked: null };
    }
    row.index = index;
    row.selected = false;
    row.picked = null;
    row.el.className = index % 2 === 1 ? "grid-row grid-row-alt" : "grid-row";
    row.el.setAttribute("aria-rowindex", String(index + 2));
    row.el.setAttribute("aria-selected", "false");
    row.el.style.transform = `translateY(${index * this.rowHeight}px)`;
    row.num.textContent = String(index + 1);
    // Its cells still show another row's values: a value is written only where it differs.
    for (const cell of row.cells) if (cell.picked) this.pick(cell, false);
    this.fitColumns(row, colStart, colEnd, state, true);
    return row;
  }

  /** Gives the row the cells of the columns [colStart, colEnd); with `fresh`, rewrites all values. */
  private fitColumns(row: DrawnRow, colStart: number, colEnd: number, state: BodyState, fresh: boolean): void {
    const oldStart = row.colStart;
    const oldEnd = row.colStart + row.cells.length;
    if (oldStart === colStart && oldEnd === colEnd && !fresh) return;
    const keepStart = Math.max(oldStart, colStart);
    const keepEnd = Math.min(oldEnd, colEnd);
    const keptCells: DrawnCell[] = [];
    for (const cell of row.cells) {
      if (cell.column >= keepStart && cell.column < keepEnd) keptCells.push(cell);
      else {
        cell.el.remove();
        this.spareCells.push(cell);
      }
    }
    const values = state.rows[row.index] ?? [];
    if (fresh) for (const cell of keptCells) this.fill(cell, values[cell.column] ?? null);
    const left: DrawnCell[] = [];
    const right: DrawnCell[] = [];
    const firstKept = keptCells.length > 0 ? keptCells[0]!.column : colEnd;
    const lastKept = keptCells.length > 0 ? keptCells[keptCells.length - 1]!.column + 1 : colEnd;
    for (let c = colStart; c < firstKept; c++) left.push(this.enterCell(c, values[c] ?? null));
    for (let c = lastKept; c < colEnd; c++) right.push(this.enterCell(c, values[c] ?? null));
    if (left.length > 0) {
      const f = document.createDocumentFragment();
      for (const cell of left) f.appendChild(cell.el);
      row.el.insertBefore(f, keptCells.length > 0 ? keptCells[0]!.el : null);
    }
    for (const cell of right) row.el.appendChild(cell.el);
    row.cells = left.concat(keptCells, right);
    if (row.colStart !== colStart) row.gap.style.width = `${this.layout!.lefts[colStart] ?? 0}px`;
    row.colStart = colStart;
  }

  private enterCell(column: number, value: Cell): DrawnCell {
    let cell = this.spareCells.pop();
    if (!cell) {
      const el = document.createElement("div");
      el.className = "grid-cell";
      el.setAttribute("role", "gridcell");
      el.setAttribute("aria-selected", "false");
      cell = { el, column: -1, value: undefined, picked: false };
    } else if (cell.picked) {
      this.pick(cell, false);
    }
    if (cell.column !== column) {
      const layout = this.layout!;
      cell.column = column;
      cell.el.setAttribute("aria-colindex", String(column + 2));
      cell.el.style.width = `${layout.widths[column]!}px`;
    }
    this.fill(cell, value);
    return cell;
  }

  private fill(cell: DrawnCell, value: Cell): void {
    if (cell.value === value) return;
    writeValue(cell.el, value);
    cell.value = value;
  }

  private pick(cell: DrawnCell, picked: boolean): void {
    cell.picked = picked;
    cell.el.className = picked ? "grid-cell grid-cell-selected" : "grid-cell";
    cell.el.setAttribute("aria-selected", String(picked));
  }

  /** Marks the row selected or not, and its picked cell. */
  private mark(row: DrawnRow, state: BodyState): void {
    const selected = state.selected === row.index;
    const picked = selected ? state.cellColumn : null;
    if (selected !== row.selected) {
      row.selected = selected;
      row.el.classList.toggle("grid-row-selected", selected);
      row.el.setAttribute("aria-selected", String(selected));
    }
    // The selected row's cells are looked at each time: the picked one may just have entered.
    if (picked !== null || row.picked !== null) {
      row.picked = picked;
      for (const cell of row.cells) if (cell.picked !== (cell.column === picked)) this.pick(cell, cell.column === picked);
    }
  }
}
