// The table browser: one page of a table with a filter, sorting, paging and the total, and
// single-row insert, edit and delete; a row changed by someone else since it was read is
// refused and the refusal shown in the row's dialog. The row dialog and what is typed in it
// are kept with the tab (db-store), so every way out of the tab and back shows them again.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import {
  dbRowMutate,
  dbTableBrowse,
  dbTableStructure,
  type BrowseResult,
  type TableColumn,
  type TableRef,
  type TableStructure,
} from "../../native/commands/db";
import { errorText } from "../../native/errors";
import { shortcutFor } from "../../app/shortcuts";
import { useKeptForm } from "../../ui/kept-form";
import { Modal } from "../../ui/Modal";
import { confirmDialog, showToast } from "../../ui/services";
import { pageText, rowEditTyped, rowMutation, startCells, type EditCell, type RowEdit } from "./db-model";
import { connectionById, noteRowEdit, rowEditOf, workspaceId } from "./db-store";
import { ExportDialog, type ExportTyped, NO_EXPORT_TYPED } from "./ExportDialog";
import { ResultsGrid } from "./ResultsGrid";

const PAGE_SIZES = [50, 100, 500, 1000];

export function TableBrowser(props: { tabId: string; connectionId: string; catalog: string | null; schema: string | null; table: string }): JSX.Element {
  const ref: TableRef = {
    workspaceId: workspaceId(),
    connectionId: props.connectionId,
    catalog: props.catalog,
    schema: props.schema,
    tableName: props.table,
  };
  const [filterText, setFilterText] = useState("");
  const [filter, setFilter] = useState("");
  const [orderBy, setOrderBy] = useState<string | null>(null);
  const [descending, setDescending] = useState(false);
  const [limit, setLimit] = useState(100);
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<BrowseResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [structure, setStructure] = useState<TableStructure | null>(null);
  const [selected, setSelected] = useState<number | null>(null);
  const kept = rowEditOf(props.tabId);
  const editing =
    kept && kept.connectionId === props.connectionId && kept.catalog === props.catalog && kept.schema === props.schema && kept.table === props.table ? kept : null;
  const setEditing = (at: { row: number | null; column?: number | null } | null) => {
    if (!at) return noteRowEdit(props.tabId, null);
    if (!structure) return;
    const aligned = alignColumns(structure.columns, columns);
    const original = at.row === null ? null : (rows[at.row] ?? null);
    const focusName = at.column != null ? columns[at.column]?.name : undefined;
    noteRowEdit(props.tabId, {
      connectionId: props.connectionId,
      catalog: props.catalog,
      schema: props.schema,
      table: props.table,
      columns: aligned,
      original,
      cells: startCells(aligned, original),
      ...(focusName !== undefined ? { focusName } : {}),
    });
  };
  // The export dialog's typed filter value and row limit are kept with the tab; typed, the dialog is open again when the table is.
  const [exportTyped, setExportTyped] = useKeptForm<ExportTyped>({
    workspaceId: ref.workspaceId,
    editor: "database-export",
    recordId: null,
    within: props.connectionId,
    slot: `${props.tabId}:${props.connectionId}:${props.catalog ?? ""}:${props.schema ?? ""}:${props.table}`,
    tabId: props.tabId,
    empty: NO_EXPORT_TYPED,
    emptyFor: (t) => ({ ...NO_EXPORT_TYPED, filterColumn: t.filterColumn }),
    title: () => `The export of ${props.table}`,
  });
  const [exporting, setExportingShown] = useState(() => exportTyped.filterValue !== "" || exportTyped.limit !== "");
  const setExporting = (open: boolean) => {
    if (!open) setExportTyped(NO_EXPORT_TYPED);
    setExportingShown(open);
  };
  const [reload, setReload] = useState(0);

  useEffect(() => {
    dbTableStructure(ref).then(setStructure, () => setStructure(null));
  }, [props.connectionId, props.table, props.schema, props.catalog]);

  useEffect(() => {
    let live = true;
    setLoading(true);
    dbTableBrowse({ ...ref, includeTotal: true, limit, offset, orderBy, orderDescending: descending, filter: filter.trim() || null })
      .then(
        (p) => {
          if (!live) return;
          setPage(p);
          setError(null);
          setSelected(null);
        },
        (e: unknown) => live && setError(errorText(e)),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [props.connectionId, props.table, filter, orderBy, descending, limit, offset, reload]);

  const columns = page?.result.columns ?? [];
  const rows = page?.result.rows ?? [];
  const readOnly = connectionById(props.connectionId)?.readOnly ?? false;
  const editable = !!structure && structure.kind !== "view" && !readOnly;
  const deleteRow = async (index: number) => {
    const original = rows[index];
    if (!original || !structure) return;
    const agreed = await confirmDialog({
      title: "Delete this row?",
      message: `Row ${offset + index + 1} of ${props.table} is deleted.`,
      confirmLabel: "Delete row",
      danger: true,
    });
    if (!agreed) return;
    try {
      await dbRowMutate(rowMutation(ref, "delete", alignColumns(structure.columns, columns), original, new Map()));
      showToast("success", "Row deleted");
      setReload((n) => n + 1);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div class="table-view">
      <div class="db-toolbar" role="toolbar" aria-label="Table">
        <strong class="db-toolbar-title">{[props.schema, props.table].filter(Boolean).join(".")}</strong>
        <form
          class="filter-form"
          onSubmit={(e) => {
            e.preventDefault();
            setOffset(0);
            setFilter(filterText);
          }}
        >
          <input
            class="input mono"
            type="search"
            name="filter"
            aria-label="Filter: rows where any column contains this text"
            placeholder="Rows where any column contains…"
            value={filterText}
            onInput={(e) => setFilterText(e.currentTarget.value)}
          />
          <button type="submit" class="button">
            Filter
          </button>
        </form>
        <label class="inline-field">
          Sort
          <select
            class="input"
            aria-label="Sort by column"
            value={orderBy ?? ""}
            onChange={(e) => {
              setOrderBy(e.currentTarget.value || null);
              setOffset(0);
            }}
          >
            <option value="">(table order)</option>
            {(structure?.columns ?? columns).map((c) => (
              <option value={c.name}>{c.name}</option>
            ))}
          </select>
        </label>
        <button type="button" class="button" aria-pressed={descending} onClick={() => setDescending(!descending)} disabled={!orderBy}>
          {descending ? "Descending" : "Ascending"}
        </button>
        <span class="toolbar-spacer" />
        <button type="button" class="button" onClick={() => setExporting(true)}>
          Export…
        </button>
      </div>
      {error && (
        <p class="form-error table-error" role="alert">
          {error}
        </p>
      )}
      {page && (
        <ResultsGrid
          columns={columns}
          rows={rows}
          label={`Rows of ${props.table}`}
          selected={selected}
          onSelect={setSelected}
          onOpenRow={(i, column) => editable && setEditing({ row: i, column })}
          actions={
            readOnly ? (
              <span class="muted table-read-only" role="note" title="Turn off “Read-only” in the connection's settings to change rows.">
                Read-only connection: rows cannot be inserted, edited or deleted.
              </span>
            ) : (
            <>
              <button type="button" class="button button-small" disabled={!editable} onClick={() => setEditing({ row: null })}>
                Insert row
              </button>
              <button type="button" class="button button-small" disabled={!editable || selected === null} onClick={() => setEditing({ row: selected })}>
                Edit row
              </button>
              <button
                type="button"
                class="button button-small button-danger-outline"
                disabled={!editable || selected === null}
                onClick={() => selected !== null && void deleteRow(selected)}
              >
                Delete row
              </button>
            </>
            )
          }
        />
      )}
      <div class="pager" role="navigation" aria-label="Pages">
        <button type="button" class="button button-small" disabled={offset === 0 || loading} onClick={() => setOffset(Math.max(0, offset - limit))}>
          Previous
        </button>
        <span class="pager-text">{page ? pageText(offset, rows.length, page.totalRows, page.totalRowsExact) : loading ? "Loading…" : ""}</span>
        <button type="button" class="button button-small" disabled={!page?.hasMore || loading} onClick={() => setOffset(offset + limit)}>
          Next
        </button>
        <label class="inline-field">
          Page size
          <select
            class="input"
            value={String(limit)}
            onChange={(e) => {
              setLimit(Number(e.currentTarget.value));
              setOffset(0);
            }}
          >
            {PAGE_SIZES.map((n) => (
              <option value={String(n)}>{n}</option>
            ))}
          </select>
        </label>
      </div>
      {editing && (
        <RowDialog
          tableRef={ref}
          edit={editing}
          onCells={(cells) => noteRowEdit(props.tabId, { ...editing, cells })}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            setReload((n) => n + 1);
          }}
        />
      )}
      {exporting && (structure?.columns ?? columns).length > 0 && (
        <ExportDialog
          tableRef={ref}
          columns={(structure?.columns ?? columns).map((c) => c.name)}
          filter={filter}
          typed={exportTyped}
          onTyped={(next) => setExportTyped((t) => ({ ...t, ...next }))}
          onKeyDown={holdFrameKeys}
          onClose={() => setExporting(false)}
        />
      )}
    </div>
  );
}

/** The frame's keys but the palette wait while the row or export dialog is open, as they wait for the page's other dialogs. */
function holdFrameKeys(e: KeyboardEvent): void {
  const shortcut = shortcutFor(e);
  if (!shortcut || shortcut === "palette") return;
  e.preventDefault();
  e.stopPropagation();
}

/** The table's columns in the order of the browsed result (which the rows follow). */
function alignColumns(table: readonly TableColumn[], result: readonly { name: string }[]): TableColumn[] {
  if (result.length === 0) return [...table];
  return result.map(
    (r) =>
      table.find((t) => t.name === r.name) ?? {
        name: r.name,
        dataType: "",
        nullable: true,
        primaryKey: false,
        defaultValue: null,
        generated: false,
        autoIncrement: false,
      },
  );
}

function RowDialog(props: {
  tableRef: TableRef;
  /** The row as read (null for an insert), its columns, the cells as typed and the column whose field takes the keyboard. */
  edit: RowEdit;
  onCells: (cells: EditCell[]) => void;
  onClose: () => void;
  onSaved: () => void;
}): JSX.Element {
  const { columns, cells } = props.edit;
  const insert = props.edit.original === null;
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const initial = props.edit.original;
  const setCell = (i: number, cell: EditCell) => props.onCells(cells.map((c, j) => (j === i ? cell : c)));
  const submit = async (e: Event) => {
    e.preventDefault();
    const edits = new Map<string, EditCell>();
    columns.forEach((c, i) => {
      const cell = cells[i]!;
      if (insert) {
        if (cell.mode !== "default") edits.set(c.name, cell);
        return;
      }
      const before = initial?.[i] ?? null;
      const same = cell.mode === "null" ? before === null : cell.mode === "value" && before === cell.value;
      if (!same) edits.set(c.name, cell);
    });
    if (!insert && edits.size === 0) {
      props.onClose();
      return;
    }
    setBusy(true);
    try {
      await dbRowMutate(rowMutation(props.tableRef, insert ? "insert" : "update", columns, initial, edits));
      showToast("success", insert ? "Row inserted" : "Row saved");
      props.onSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={insert ? `Insert into ${props.tableRef.tableName}` : `Edit row of ${props.tableRef.tableName}`} onClose={props.onClose} wide typed={rowEditTyped(props.edit)}>
      <form class="form row-form" onSubmit={(e) => void submit(e)} onKeyDown={holdFrameKeys}>
        <div class="row-fields">
          {columns.map((c, i) => {
            const cell = cells[i]!;
            return (
              <div class="row-field">
                <label class="row-field-name" for={`cell-${i}`}>
                  {c.name}
                  {c.primaryKey && <span class="badge badge-active">key</span>}
                  <span class="muted"> {c.dataType}</span>
                </label>
                <input
                  id={`cell-${i}`}
                  class="input mono"
                  name={c.name}
                  value={cell.mode === "value" ? cell.value : ""}
                  placeholder={cell.mode === "null" ? "NULL" : cell.mode === "default" ? "DEFAULT" : ""}
                  disabled={cell.mode !== "value"}
                  data-autofocus={c.name === props.edit.focusName && cell.mode === "value" ? true : undefined}
                  onInput={(e) => setCell(i, { mode: "value", value: e.currentTarget.value })}
                />
                <select
                  class="input row-mode"
                  aria-label={`${c.name} value kind`}
                  data-autofocus={c.name === props.edit.focusName && cell.mode !== "value" ? true : undefined}
                  value={cell.mode}
                  onChange={(e) => {
                    const mode = e.currentTarget.value as EditCell["mode"];
                    setCell(i, mode === "value" ? { mode, value: initial?.[i] ?? "" } : { mode });
                  }}
                >
                  <option value="value">Value</option>
                  <option value="null" disabled={!c.nullable}>
                    NULL
                  </option>
                  <option value="default">Default</option>
                </select>
              </div>
            );
          })}
        </div>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        <div class="modal-actions">
          <button type="button" class="button" onClick={props.onClose}>
            Cancel
          </button>
          <button type="submit" class="button button-primary" disabled={busy}>
            {insert ? "Insert" : "Save row"}
          </button>
        </div>
      </form>
    </Modal>
  );
}
