// The export dialog: format, content, columns, a column filter and a row limit; the file is
// chosen in the save dialog, and the export shows its progress until the file is written.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { dbExportTable, saveDialog, type ExportContent, type ExportFormat, type ExportResult, type TableRef } from "../../native/commands/db";
import { errorText } from "../../native/errors";
import { MYSQL_CSV_LOAD_OPTIONS } from "./db-model";
import { Modal } from "../../ui/Modal";

/** What is typed and chosen for a column filter and a row limit (kept with the table browser's tab). */
export interface ExportTyped {
  filterColumn: string;
  filterValue: string;
  limit: string;
}

export const NO_EXPORT_TYPED: ExportTyped = { filterColumn: "", filterValue: "", limit: "" };

export function ExportDialog(props: {
  tableRef: TableRef;
  columns: string[];
  filter: string;
  typed: ExportTyped;
  onTyped: (next: Partial<ExportTyped>) => void;
  /** The keys pressed in it: the table browser holds the frame's keys back while it is open. */
  onKeyDown: (e: KeyboardEvent) => void;
  onClose: () => void;
}): JSX.Element {
  const [format, setFormat] = useState<ExportFormat>("csv");
  const [content, setContent] = useState<ExportContent>("data");
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(props.columns));
  const { filterColumn, filterValue, limit } = props.typed;
  const setFilterColumn = (filterColumn: string) => props.onTyped({ filterColumn });
  const setFilterValue = (filterValue: string) => props.onTyped({ filterValue });
  const setLimit = (limit: string) => props.onTyped({ limit });
  const [state, setState] = useState<"idle" | "running" | { done: ExportResult } | { error: string }>("idle");

  const toggle = (name: string) =>
    setChosen((s) => {
      const next = new Set(s);
      if (next.has(name)) next.delete(name);
      else next.add(name);
      return next;
    });

  const run = async (e: Event) => {
    e.preventDefault();
    const path = await saveDialog("Export table", `${props.tableRef.tableName}.${format}`, [
      { name: format.toUpperCase(), extensions: [format] },
    ]).catch((err: unknown) => {
      setState({ error: errorText(err) });
      return null;
    });
    if (!path) return;
    setState("running");
    try {
      const all = chosen.size === props.columns.length;
      const done = await dbExportTable({
        ...props.tableRef,
        content,
        format,
        destinationPath: path,
        columns: all ? null : props.columns.filter((c) => chosen.has(c)),
        filters: filterColumn ? [{ column: filterColumn, op: "eq", values: [filterValue] }] : [],
        limit: limit.trim() ? Number(limit) : null,
      });
      setState({ done });
    } catch (err) {
      setState({ error: errorText(err) });
    }
  };

  const running = state === "running";
  return (
    <Modal title={`Export ${props.tableRef.tableName}`} onClose={() => !running && props.onClose()} wide typed={filterValue !== "" || limit !== ""}>
      <form class="form export-form" onSubmit={(e) => void run(e)} onKeyDown={props.onKeyDown}>
        <div class="form-grid">
          <label class="field">
            <span class="field-label">Format</span>
            <select class="input" name="format" value={format} onChange={(e) => setFormat(e.currentTarget.value as ExportFormat)}>
              <option value="csv">CSV</option>
              <option value="json">JSON</option>
              <option value="sql">SQL</option>
            </select>
          </label>
          <label class="field">
            <span class="field-label">Content</span>
            <select class="input" name="content" value={content} onChange={(e) => setContent(e.currentTarget.value as ExportContent)}>
              <option value="data">Data</option>
              <option value="structure" disabled={format !== "sql"}>
                Structure
              </option>
              <option value="structure-and-data" disabled={format !== "sql"}>
                Structure and data
              </option>
            </select>
          </label>
          <label class="field">
            <span class="field-label">Only rows where column</span>
            <select class="input" value={filterColumn} onChange={(e) => setFilterColumn(e.currentTarget.value)}>
              <option value="">(all rows)</option>
              {props.columns.map((c) => (
                <option value={c}>{c}</option>
              ))}
            </select>
          </label>
          <label class="field">
            <span class="field-label">equals</span>
            <input class="input mono" value={filterValue} disabled={!filterColumn} onInput={(e) => setFilterValue(e.currentTarget.value)} />
          </label>
          <label class="field">
            <span class="field-label">Row limit</span>
            <input class="input" inputMode="numeric" value={limit} placeholder="no limit" onInput={(e) => setLimit(e.currentTarget.value)} />
          </label>
        </div>
        {props.filter.trim() && <p class="muted">The browser's filter does not apply to the export; choose a column filter above.</p>}
        {format === "csv" && (
          <p class="muted">
            Binary cells are hex: \x… on PostgreSQL, plain hex on MySQL and SQLite (load with UNHEX()). On MySQL, NULL is the bare word NULL and BIT
            cells are numbers: load with LOAD DATA … {MYSQL_CSV_LOAD_OPTIONS}, reading binary and BIT columns into variables set with UNHEX(@v) and
            CAST(@v AS UNSIGNED).
          </p>
        )}
        <fieldset class="column-picks">
          <legend class="field-label">Columns</legend>
          {props.columns.map((c) => (
            <label class="field-check">
              <input type="checkbox" checked={chosen.has(c)} onChange={() => toggle(c)} />
              {c}
            </label>
          ))}
        </fieldset>
        <div aria-live="polite">
          {running && (
            <div class="export-progress" role="progressbar" aria-label="Exporting">
              <div class="export-progress-bar" />
            </div>
          )}
          {typeof state === "object" && "done" in state && (
            <p class="notice notice-success" role="status">
              Wrote {state.done.rowCount.toLocaleString("en-US")} rows ({state.done.bytesWritten.toLocaleString("en-US")} bytes) to{" "}
              <span class="mono">{state.done.path}</span>
            </p>
          )}
          {typeof state === "object" && "error" in state && (
            <p class="form-error" role="alert">
              {state.error}
            </p>
          )}
        </div>
        <div class="modal-actions">
          <button type="button" class="button" onClick={props.onClose} disabled={running}>
            Close
          </button>
          <button type="submit" class="button button-primary" disabled={running || chosen.size === 0}>
            Export…
          </button>
        </div>
      </form>
    </Modal>
  );
}
