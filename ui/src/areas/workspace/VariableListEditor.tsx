// Edits a whole variable list as a draft and saves it in one replace: the list sent is the
// complete new list, so rows removed here are deleted and the order on screen is kept.
// Secret values stay masked until revealed. Long lists render only the rows near the view.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { WorkspaceVariable, WorkspaceVariableInput } from "../../native/commands/types";
import { errorText } from "../../native/errors";
import { Icon } from "../../ui/icons";
import { focusWhenShown } from "../../ui/focus";
import { formDraftKey, formDrafts } from "../../ui/form-drafts";
import { editorHooks, showToast } from "../../ui/services";
import { windowRange } from "../../ui/window-range";
import {
  MASK,
  type VariableRow,
  emptyRow,
  isDirty,
  moveRow,
  newRowId,
  rowsFromVariables,
  toVariableInputs,
  validateRows,
} from "./variables-model";

/** Rows have one fixed height (problems are listed above the table), so a long list can be windowed. */
const ROW_HEIGHT = 37;
/** Up to this many rows everything is rendered, so Tab walks every field. */
const WINDOW_ABOVE = 200;

function useWindow(count: number, body: { current: HTMLElement | null }) {
  const windowed = count > WINDOW_ABOVE;
  const [view, setView] = useState({ offset: 0, height: 900 });
  useEffect(() => {
    const element = body.current;
    const scroller = element?.closest<HTMLElement>(".page");
    if (!windowed || !element || !scroller) return;
    const measure = () => {
      const offset = scroller.getBoundingClientRect().top - element.getBoundingClientRect().top;
      const height = scroller.clientHeight;
      setView((v) => (v.offset === offset && v.height === height ? v : { offset, height }));
    };
    measure();
    scroller.addEventListener("scroll", measure, { passive: true });
    window.addEventListener("resize", measure);
    return () => {
      scroller.removeEventListener("scroll", measure);
      window.removeEventListener("resize", measure);
    };
  }, [windowed]);
  if (!windowed) return { start: 0, end: count, padTop: 0, padBottom: 0 };
  return windowRange({ offset: view.offset, viewport: view.height, rowHeight: ROW_HEIGHT, count, overscan: 15 });
}

/** Where the focus is in the editor: a row's field, by the row's place and the field's place in it. */
type FocusSpot = { row: string; field: number } | { row: null };

const FIELDS = "input, button, select, textarea";

function focusSpot(editor: HTMLElement | null): FocusSpot | null {
  const at = document.activeElement;
  if (!editor || !(at instanceof HTMLElement) || !editor.contains(at)) return null;
  const tr = at.closest<HTMLElement>("tr[aria-rowindex]");
  if (!tr) return { row: null };
  return { row: tr.getAttribute("aria-rowindex") ?? "", field: [...tr.querySelectorAll(FIELDS)].indexOf(at) };
}

function findSpot(editor: HTMLElement | null, spot: FocusSpot): HTMLElement | null {
  if (!editor) return null;
  if (spot.row !== null) {
    const tr = editor.querySelector(`tr[aria-rowindex="${spot.row}"]`);
    const field = tr?.querySelectorAll<HTMLElement>(FIELDS)[spot.field];
    if (field) return field;
  }
  return editor.querySelector<HTMLElement>(".toolbar button:not([disabled])");
}

/** A list's rows as the drafts keep them on disk: a secret's value stays in memory only. */
type KeptRow = Omit<VariableRow, "value"> & { value?: string };

/** Rows kept in the drafts, drawn again: fresh row keys, and a secret's value from the stored list. */
function keptRows(kept: readonly KeptRow[], stored: readonly WorkspaceVariable[]): VariableRow[] {
  return kept.map((r) => ({
    ...r,
    rowId: newRowId(),
    value: typeof r.value === "string" ? r.value : (stored.find((v) => v.id === r.id)?.value ?? ""),
  }));
}

export function VariableListEditor(props: {
  /** Changes when another list is shown, so the draft starts again. */
  listKey: string;
  stored: WorkspaceVariable[];
  save: (inputs: WorkspaceVariableInput[]) => Promise<WorkspaceVariable[]>;
  label: string;
  /** Where the list's unsaved rows are kept: the workspace's variables, or an environment's. */
  draft: { workspaceId: string; editor: "variables" | "environment"; recordId: string; title: string };
}): JSX.Element {
  const { workspaceId: ws } = props.draft;
  const key = formDraftKey(props.draft.editor, props.draft.recordId);
  const initialRows = () => {
    const kept = formDrafts.get<KeptRow[]>(ws, key)?.value;
    return Array.isArray(kept) ? keptRows(kept, props.stored) : rowsFromVariables(props.stored);
  };
  const [rows, setRows] = useState<VariableRow[]>(initialRows);
  const [stored, setStored] = useState(props.stored);
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [showProblems, setShowProblems] = useState(false);

  const shownList = useRef(props.listKey);
  useEffect(() => {
    const sameList = shownList.current === props.listKey;
    shownList.current = props.listKey;
    // The same list again, unchanged (the environments loaded anew, the list just saved): what
    // is being typed stays as it is.
    if (sameList && JSON.stringify(props.stored) === JSON.stringify(stored)) return;
    setRows(initialRows());
    setStored(props.stored);
    setRevealed(new Set());
    setError(null);
    setShowProblems(false);
  }, [props.listKey, props.stored]);

  const dirty = isDirty(rows, stored);
  // Every change of the rows is kept in the drafts while the list differs from the stored one,
  // in the task of the key that made it (a layout effect): a way out taken at once finds it.
  useLayoutEffect(() => {
    if (!dirty) return formDrafts.drop(ws, key);
    const typedSecret = rows.some((r) => r.isSecret && r.value !== stored.find((v) => v.id === r.id)?.value);
    formDrafts.put<KeptRow[]>(ws, key, {
      editor: props.draft.editor,
      recordId: props.draft.recordId,
      tabId: null,
      title: props.draft.title,
      value: rows,
      onDisk: rows.some((r) => r.isSecret) ? rows.map(({ value, ...r }) => (r.isSecret ? r : { ...r, value })) : undefined,
      secretTyped: typedSecret,
    });
  }, [rows, stored, dirty]);
  const problems = validateRows(rows);
  const body = useRef<HTMLTableSectionElement>(null);
  const editor = useRef<HTMLDivElement>(null);
  const range = useWindow(rows.length, body);
  const shownProblems = rows
    .map((row, index) => ({ row, index, text: showProblems || row.key !== "" ? problems.get(row.rowId) : undefined }))
    .filter((p) => p.text !== undefined);

  const save = async () => {
    if (saving) return;
    if (problems.size > 0) {
      setShowProblems(true);
      setError("Fix the marked rows before saving.");
      return;
    }
    setSaving(true);
    setError(null);
    // The saved rows are drawn anew (and the Save button turns off): the keyboard goes back to
    // the same field of the same row, or else to the editor's toolbar.
    const spot = focusSpot(editor.current);
    try {
      const saved = await props.save(toVariableInputs(rows));
      formDrafts.drop(ws, key);
      setStored(saved);
      setRows(rowsFromVariables(saved));
      setRevealed(new Set());
      setShowProblems(false);
      showToast("success", `${props.label} saved.`);
      if (spot) focusWhenShown(() => findSpot(editor.current, spot));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const latest = useRef({ dirty, save });
  latest.current = { dirty, save };
  useEffect(() => {
    editorHooks.isDirty = () => latest.current.dirty;
    editorHooks.save = () => void latest.current.save();
    editorHooks.kept = true;
    return () => {
      editorHooks.isDirty = null;
      editorHooks.save = null;
      editorHooks.kept = false;
    };
  }, [key]);

  const update = (rowId: string, change: Partial<VariableRow>) =>
    setRows((current) => current.map((r) => (r.rowId === rowId ? { ...r, ...change } : r)));
  const toggleReveal = (rowId: string) =>
    setRevealed((current) => {
      const next = new Set(current);
      if (next.has(rowId)) next.delete(rowId);
      else next.add(rowId);
      return next;
    });
  const addRow = () => {
    const row = emptyRow();
    setRows((current) => [...current, row]);
    setRevealed((current) => new Set(current).add(row.rowId));
    setTimeout(() => document.getElementById(`key-${row.rowId}`)?.focus(), 0);
  };

  return (
    <div class="var-editor" ref={editor}>
      <div class="toolbar">
        <button type="button" class="button" onClick={addRow}>
          <Icon name="plus" /> Add variable
        </button>
        <span class="toolbar-spacer" />
        {dirty && (
          <span class="unsaved" role="status">
            Unsaved changes
          </span>
        )}
        <button
          type="button"
          class="button"
          disabled={!dirty || saving}
          onClick={() => {
            setRows(rowsFromVariables(stored));
            setError(null);
            setShowProblems(false);
          }}
        >
          Revert
        </button>
        <button type="button" class="button button-primary" disabled={!dirty || saving} onClick={() => void save()} aria-keyshortcuts="Control+S">
          {saving ? "Saving…" : "Save"}
        </button>
      </div>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {shownProblems.length > 0 && (
        <ul class="problems" aria-label="Problems">
          {shownProblems.slice(0, 20).map((p) => (
            <li key={p.row.rowId} id={`problem-${p.row.rowId}`}>
              <button type="button" class="link-button" onClick={() => document.getElementById(`key-${p.row.rowId}`)?.focus()}>
                Row {p.index + 1}
              </button>
              : {p.text}
            </li>
          ))}
          {shownProblems.length > 20 && <li>and {shownProblems.length - 20} more</li>}
        </ul>
      )}
      {rows.length === 0 ? (
        <div class="empty-state">
          <p>No variables yet. Variables fill {"{{placeholders}}"} in requests, connections and tasks.</p>
        </div>
      ) : (
        <table class="var-table" aria-label={props.label} aria-rowcount={rows.length + 1}>
          <thead>
            <tr>
              <th scope="col" class="col-on">
                On
              </th>
              <th scope="col">Key</th>
              <th scope="col">Value</th>
              <th scope="col" class="col-secret">
                Secret
              </th>
              <th scope="col">Description</th>
              <th scope="col" class="col-actions">
                <span class="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody ref={body}>
            {range.padTop > 0 && (
              <tr class="var-spacer" aria-hidden="true" style={{ height: `${range.padTop}px` }}>
                <td colSpan={6} />
              </tr>
            )}
            {rows.slice(range.start, range.end).map((row, offset) => {
              const index = range.start + offset;
              const problem = showProblems || row.key !== "" ? problems.get(row.rowId) : undefined;
              const hidden = row.isSecret && !revealed.has(row.rowId);
              const name = row.key.trim() || `row ${index + 1}`;
              return (
                <tr key={row.rowId} class={`var-row ${row.isEnabled ? "" : "var-disabled"}`} aria-rowindex={index + 2}>
                  <td class="col-on">
                    <input
                      type="checkbox"
                      checked={row.isEnabled}
                      aria-label={`Enabled: ${name}`}
                      onChange={(e) => update(row.rowId, { isEnabled: e.currentTarget.checked })}
                    />
                  </td>
                  <td>
                    <input
                      id={`key-${row.rowId}`}
                      class="input mono"
                      value={row.key}
                      aria-label={`Key of ${name}`}
                      aria-invalid={problem ? "true" : "false"}
                      aria-describedby={problem ? `problem-${row.rowId}` : undefined}
                      onInput={(e) => update(row.rowId, { key: e.currentTarget.value })}
                    />
                  </td>
                  <td>
                    <div class="value-cell">
                      {hidden ? (
                        <span class="masked mono" aria-label={`Value of ${name} is hidden`}>
                          {MASK}
                        </span>
                      ) : (
                        <input
                          class="input mono"
                          value={row.value}
                          aria-label={`Value of ${name}`}
                          onInput={(e) => update(row.rowId, { value: e.currentTarget.value })}
                        />
                      )}
                      {row.isSecret && (
                        <button
                          type="button"
                          class="icon-button"
                          aria-pressed={hidden ? "false" : "true"}
                          aria-label={hidden ? `Reveal value of ${name}` : `Hide value of ${name}`}
                          title={hidden ? "Reveal" : "Hide"}
                          onClick={() => toggleReveal(row.rowId)}
                        >
                          <Icon name={hidden ? "eye" : "eyeOff"} />
                        </button>
                      )}
                    </div>
                  </td>
                  <td class="col-secret">
                    <input
                      type="checkbox"
                      checked={row.isSecret}
                      aria-label={`Secret: ${name}`}
                      onChange={(e) => {
                        update(row.rowId, { isSecret: e.currentTarget.checked });
                        if (e.currentTarget.checked) setRevealed((c) => { const n = new Set(c); n.delete(row.rowId); return n; });
                      }}
                    />
                  </td>
                  <td>
                    <input
                      class="input"
                      value={row.description}
                      aria-label={`Description of ${name}`}
                      onInput={(e) => update(row.rowId, { description: e.currentTarget.value })}
                    />
                  </td>
                  <td class="col-actions">
                    <button type="button" class="icon-button" aria-label={`Move ${name} up`} disabled={index === 0} onClick={() => setRows((c) => moveRow(c, index, -1))}>
                      <Icon name="up" />
                    </button>
                    <button
                      type="button"
                      class="icon-button"
                      aria-label={`Move ${name} down`}
                      disabled={index === rows.length - 1}
                      onClick={() => setRows((c) => moveRow(c, index, 1))}
                    >
                      <Icon name="down" />
                    </button>
                    <button type="button" class="icon-button icon-danger" aria-label={`Remove ${name}`} onClick={() => setRows((c) => c.filter((r) => r.rowId !== row.rowId))}>
                      <Icon name="trash" />
                    </button>
                  </td>
                </tr>
              );
            })}
            {range.padBottom > 0 && (
              <tr class="var-spacer" aria-hidden="true" style={{ height: `${range.padBottom}px` }}>
                <td colSpan={6} />
              </tr>
            )}
          </tbody>
        </table>
      )}
    </div>
  );
}
