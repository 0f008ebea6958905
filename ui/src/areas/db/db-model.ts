// Pure logic of the database area: what a tab shows, copying result cells, the completion
// schema of the SQL editor, row edits as the row mutation command takes them, paging texts
// and the record of a run for the query history.

import type {
  Cell,
  CellValue,
  DatabaseConnection,
  DatabaseSchema,
  DatabaseTable,
  QueryHistoryInput,
  ResultColumn,
  RowMutationInput,
  ScriptResult,
  TableColumn,
  TableRef,
} from "../../native/commands/db";
import { windowRange } from "../../ui/window-range";

/** What a database tab shows. */
export type DbView =
  | { kind: "home" }
  | { kind: "connection"; connectionId: string | null }
  | { kind: "sql"; connectionId: string; initialSql?: string }
  | { kind: "table"; connectionId: string; catalog: string | null; schema: string | null; table: string }
  | { kind: "history" }
  | { kind: "credentials" };

export type CopyFormat = "tsv" | "csv" | "json";

/** How NULL reads in the grid; an empty string stays empty. */
export const NULL_LABEL = "NULL";

/**
 * The LOAD DATA options that read an exported CSV file back into MySQL: UTF-8, comma
 * separated, quoted by double quotes without escapes (so the bare word NULL is NULL),
 * records ending with CRLF, and the header line skipped.
 */
export const MYSQL_CSV_LOAD_OPTIONS =
  "CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\r\\n' IGNORE 1 LINES";

function csvField(cell: Cell): string {
  if (cell === null) return "";
  return cell === "" || /[",\r\n]/.test(cell) || cell !== cell.trim() ? `"${cell.replaceAll('"', '""')}"` : cell;
}

function tsvField(cell: Cell): string {
  if (cell === null) return NULL_LABEL;
  return cell.replace(/[\t\r\n\\]/g, (c) => ({ "\t": "\\t", "\r": "\\r", "\n": "\\n", "\\": "\\\\" })[c] ?? c);
}

/**
 * The rows as text to copy, with the column names first (TSV and CSV) or as objects (JSON).
 * NULL stays distinct: an empty CSV field, the word NULL in TSV (a backslash escapes a
 * backslash, tab or line break there), null in JSON.
 */
export function formatRows(columns: readonly ResultColumn[], rows: readonly Cell[][], format: CopyFormat): string {
  const names = columns.map((c) => c.name);
  if (format === "json") {
    const objects = rows.map((row) => {
      const out: Record<string, Cell> = {};
      names.forEach((name, i) => {
        // Repeated names (SELECT a.id, b.id) keep every value.
        let key = name;
        for (let n = 2; Object.hasOwn(out, key); n++) key = `${name}_${n}`;
        out[key] = row[i] ?? null;
      });
      return out;
    });
    return JSON.stringify(objects, null, 2);
  }
  const field = format === "csv" ? csvField : tsvField;
  const sep = format === "csv" ? "," : "\t";
  const eol = format === "csv" ? "\r\n" : "\n";
  const lines = [names.map((n) => field(n)).join(sep), ...rows.map((row) => names.map((_, i) => field(row[i] ?? null)).join(sep))];
  return lines.join(eol) + eol;
}

/** The SQL dialect of the editor for a driver. */
export function dialectOf(driver: DatabaseConnection["driver"]): "postgres" | "mysql" | "sqlite" {
  return driver === "postgres" ? "postgres" : driver === "mysql" ? "mysql" : "sqlite";
}

/**
 * The completion schema of the SQL editor: every table by its name and, where a schema is
 * known, also by "schema.table", each with its column names.
 */
export function completionSchema(schema: DatabaseSchema | null): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const table of schema?.tables ?? []) {
    const columns = table.columns.map((c) => c.name);
    if (!Object.hasOwn(out, table.name)) out[table.name] = columns;
    if (table.schema) out[`${table.schema}.${table.name}`] = columns;
  }
  return out;
}

/** Tables grouped by catalog and schema for the tree, in the server's order. */
export function groupTables(tables: readonly DatabaseTable[]): { key: string; label: string | null; tables: DatabaseTable[] }[] {
  const groups = new Map<string, { key: string; label: string | null; tables: DatabaseTable[] }>();
  for (const table of tables) {
    const label = [table.catalog, table.schema].filter((p): p is string => !!p).join(".") || null;
    const key = label ?? "";
    let group = groups.get(key);
    if (!group) groups.set(key, (group = { key, label, tables: [] }));
    group.tables.push(table);
  }
  return [...groups.values()];
}

/** An edited cell of the table browser: a value, SQL NULL or the column's default. */
export type EditCell = { mode: "value"; value: string } | { mode: "null" } | { mode: "default" };

/** The cells a row dialog starts from: the row as read, or for an insert each column's default, NULL or empty text. */
export function startCells(columns: readonly TableColumn[], original: readonly Cell[] | null): EditCell[] {
  return columns.map((c, i) => {
    if (original === null) return c.autoIncrement || c.generated || c.defaultValue !== null ? { mode: "default" } : c.nullable ? { mode: "null" } : { mode: "value", value: "" };
    const v = original[i] ?? null;
    return v === null ? { mode: "null" } : { mode: "value", value: v };
  });
}

/**
 * A row typed in a table tab's row dialog (an insert when `original` is null), kept with the
 * tab until it is saved or the dialog is closed: the table, its columns as the dialog shows
 * them, the row as read and the cells as typed.
 */
export interface RowEdit {
  connectionId: string;
  catalog: string | null;
  schema: string | null;
  table: string;
  columns: TableColumn[];
  original: Cell[] | null;
  cells: EditCell[];
  /** The column whose field took the keyboard when the dialog opened. */
  focusName?: string;
}

/** Whether a row dialog holds typing: a cell that is not what the dialog started from. */
export const rowEditTyped = (edit: RowEdit): boolean => JSON.stringify(edit.cells) !== JSON.stringify(startCells(edit.columns, edit.original));

/** Whether a stored row edit has the shape the dialog draws. */
export function isRowEdit(v: unknown): v is RowEdit {
  if (!v || typeof v !== "object") return false;
  const e = v as RowEdit;
  return (
    typeof e.connectionId === "string" &&
    typeof e.table === "string" &&
    Array.isArray(e.columns) &&
    e.columns.every((c) => !!c && typeof c.name === "string") &&
    (e.original === null || Array.isArray(e.original)) &&
    Array.isArray(e.cells) &&
    e.cells.length === e.columns.length &&
    e.cells.every((c) => !!c && (c.mode === "null" || c.mode === "default" || (c.mode === "value" && typeof c.value === "string")))
  );
}

function cellValue(column: string, cell: EditCell): CellValue {
  return cell.mode === "value" ? { column, mode: "value", value: cell.value } : { column, mode: cell.mode };
}

function asCellValue(column: string, cell: Cell): CellValue {
  return cell === null ? { column, mode: "null" } : { column, mode: "value", value: cell };
}

/**
 * The row mutation of one browsed row. An update sends only the cells that changed, and the
 * row as it was read so that the server refuses it when someone changed the row meanwhile.
 * Without a primary key the whole original row identifies it.
 */
export function rowMutation(
  ref: TableRef,
  operation: "insert" | "update" | "delete",
  columns: readonly TableColumn[] | readonly ResultColumn[],
  original: readonly Cell[] | null,
  edits: ReadonlyMap<string, EditCell>,
): RowMutationInput {
  const names = columns.map((c) => c.name);
  const keys = new Set(columns.filter((c) => "primaryKey" in c && c.primaryKey).map((c) => c.name));
  const values: CellValue[] = [];
  if (operation !== "delete") {
    for (const name of names) {
      const edit = edits.get(name);
      if (edit) values.push(cellValue(name, edit));
    }
  }
  const originalValues = original ? names.map((name, i) => asCellValue(name, original[i] ?? null)) : [];
  const primaryKey = original
    ? names.flatMap((name, i) => (keys.has(name) ? [asCellValue(name, original[i] ?? null)] : []))
    : [];
  return {
    ...ref,
    operation,
    values,
    primaryKey,
    originalValues: operation === "insert" ? [] : originalValues,
    confirmMutation: true,
  };
}

/** "Rows 51–100 of 1,234" (or "of at least …" when the total is not exact). */
export function pageText(offset: number, shown: number, total: number | null, exact: boolean): string {
  const fmt = (n: number) => n.toLocaleString("en-US");
  if (shown === 0) return offset === 0 ? "No rows" : `No rows after ${fmt(offset)}`;
  const range = `Rows ${fmt(offset + 1)}–${fmt(offset + shown)}`;
  if (total === null) return range;
  return `${range} of ${exact ? "" : "at least "}${fmt(total)}`;
}

/** A fresh run id for a script run (and its stop). */
export function newRunId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `run-${Date.now()}-${Math.random()}`;
}

/** The history record of a finished run: its first failed statement, or the last one. */
export function historyRecord(
  connection: DatabaseConnection,
  sql: string,
  outcome: { result: ScriptResult } | { error: string },
  durationMs: number,
  executedAt: Date,
): QueryHistoryInput {
  const base = {
    id: newRunId(),
    workspaceId: connection.workspaceId,
    connectionId: connection.id,
    catalog: null,
    schema: null,
    connectionName: connection.name,
    sql,
    durationMs,
    executedAt: executedAt.toISOString(),
  };
  if ("error" in outcome) {
    return { ...base, status: "failed", classification: null, rowCount: null, affectedRows: null, error: outcome.error };
  }
  const ran = outcome.result.statements.filter((s) => s.status !== "skipped");
  const failed = ran.find((s) => s.status === "failed");
  const last = failed ?? ran[ran.length - 1];
  const result = last?.result ?? null;
  return {
    ...base,
    status: failed ? "failed" : "success",
    classification: result?.safety.classification ?? null,
    rowCount: result ? result.rows.length : null,
    affectedRows: result ? result.affectedRows : null,
    error: failed?.error?.message ?? null,
  };
}

/**
 * The statements a script confirmation holds, as "2. UPDATE …" lines, from the details of the
 * refusal: `statementIndices` are the 1-based indexes of the held statements in the script,
 * `statementRanges` the UTF-16 offsets of every statement that would run (one when the run
 * was the statement at the cursor). Each text is cut after `max` characters.
 */
export function heldStatements(sql: string, details: unknown, max = 160): string[] {
  if (typeof details !== "object" || details === null) return [];
  const d = details as { statementIndices?: unknown; statementRanges?: unknown };
  if (!Array.isArray(d.statementIndices) || !Array.isArray(d.statementRanges)) return [];
  const ranges = d.statementRanges as { start?: unknown; end?: unknown }[];
  return (d.statementIndices as unknown[]).flatMap((index) => {
    if (typeof index !== "number") return [];
    const range = ranges.length === 1 ? ranges[0] : ranges[index - 1];
    if (!range || typeof range.start !== "number" || typeof range.end !== "number") return [];
    const text = sql.slice(range.start, range.end).replace(/\s+/g, " ").trim();
    return [`${index}. ${text.length > max ? `${text.slice(0, max)}…` : text}`];
  });
}

/** The words the engine tells a statement's kind by; a statement led by another word is of a kind it does not know. */
const STATEMENT_WORDS = new Set([
  "select", "with", "explain", "show", "pragma", "insert", "update", "delete", "replace",
  "create", "alter", "drop", "truncate", "vacuum", "reindex", "begin", "commit", "rollback",
]);

/** The first word of a statement, past blanks, comments and opening brackets ("" when none). */
export function leadingWord(text: string): string {
  const rest = text.replace(/^(?:\s|\(|--[^\n]*(?:\n|$)|\/\*(?:[^*]|\*(?!\/))*\*\/)*/, "");
  return (/^[A-Za-z_]+/.exec(rest)?.[0] ?? "").toLowerCase();
}

/**
 * What the confirmation of held statements says. The engine holds a statement it cannot tell
 * the kind of as it holds a change; when every held statement is of that sort (a typing slip,
 * say), the question says so instead of calling it a script that may modify data.
 */
export function confirmationMessage(sql: string, message: string, details: unknown): string {
  const held = heldStatements(sql, details);
  if (held.length === 0) return message;
  const unknown = held.map((h) => !STATEMENT_WORDS.has(leadingWord(h.replace(/^\d+\. /, ""))));
  if (unknown.every(Boolean)) {
    const one = held.length === 1;
    return (
      `Ostrel does not recognise the kind of ${one ? "this statement" : "these statements"}, so it cannot tell whether ${one ? "it reads or changes" : "they read or change"} anything: ` +
      `${held.join("  ·  ")}. ${one ? "It" : "They"} may be mistyped. Continue sends ${one ? "it" : "them"} to the database as written, which decides what ${one ? "it means" : "they mean"}.`
    );
  }
  return `${message} Held: ${held.map((h, i) => (unknown[i] ? `${h} (kind not recognised)` : h)).join("  ·  ")}`;
}

/** The row limits the SQL editor offers; the engine returns at most 1,000 rows. */
/**
 * The offset to run "the statement at the cursor" from: a caret right after a statement's `;`,
 * or after it on the same line with only blanks and comments between, means that statement,
 * not the next one.
 */
export function statementCaret(text: string, caret: number): number {
  const lineStart = text.lastIndexOf("\n", caret - 1) + 1;
  const before = text.slice(lineStart, caret);
  for (let i = before.lastIndexOf(";"); i >= 0; i = before.lastIndexOf(";", i - 1)) {
    const rest = before.slice(i + 1);
    if (/^(?:\s|\/\*(?:[^*]|\*(?!\/))*\*\/)*(?:--.*)?$/.test(rest)) return lineStart + i;
  }
  return caret;
}

/** The statement time-outs an editor offers, in milliseconds; native's own default is 30 s. */
export const STATEMENT_TIMEOUTS = [5_000, 10_000, 30_000, 60_000, 120_000, 300_000] as const;
export const DEFAULT_STATEMENT_TIMEOUT = 30_000;

export function timeoutLabel(ms: number): string {
  return ms >= 60_000 ? `${ms / 60_000} min` : `${ms / 1000} s`;
}

/** Elapsed time of a running statement: "4.2 s", then "1:05" from a minute on. */
export function elapsedText(ms: number): string {
  if (ms < 60_000) return `${(Math.floor(ms / 100) / 10).toFixed(1)} s`;
  const total = Math.floor(ms / 1000);
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}

export const ROW_LIMITS = [100, 500, 1000] as const;

/**
 * The rows [start, end) the grid renders at scroll position `top`: those in view and `overscan`
 * more on each side, widened to whole chunks of `chunk` rows, so that a small scroll leaves the
 * rendered rows as they are and the grid redraws only when a chunk boundary comes near.
 */
export function rowWindow(top: number, viewport: number, rowHeight: number, count: number, overscan: number, chunk: number): { start: number; end: number } {
  const { start, end } = windowRange({ offset: Math.max(0, top), viewport, rowHeight, count, overscan, chunk });
  return { start, end };
}

/**
 * The columns [start, end) of a row of these widths that meet the view [left, left + viewport),
 * with `overscan` more on each side; `before` is the width of the columns left out on the left.
 */
export function columnWindow(widths: readonly number[], left: number, viewport: number, overscan: number): { start: number; end: number; before: number } {
  let x = 0;
  let first = widths.length;
  let last = widths.length;
  for (let i = 0; i < widths.length; i++) {
    const w = widths[i] ?? 0;
    if (first === widths.length && x + w > left) first = i;
    if (x >= left + Math.max(0, viewport)) {
      last = i;
      break;
    }
    x += w;
  }
  if (first === widths.length) first = Math.max(0, widths.length - 1);
  const start = Math.max(0, first - overscan);
  const end = Math.min(widths.length, Math.max(start, last + overscan));
  let before = 0;
  for (let i = 0; i < start; i++) before += widths[i] ?? 0;
  return { start, end, before };
}
