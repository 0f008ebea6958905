// Edits a whole variable list as a draft and saves it in one replace, sent with the stored
// rows the draft was made from: native writes only what the draft changed (rows added, edited,
// moved or removed here), so what another writer did meanwhile stays. When the stored list is
// read again, the draft moves onto it and names the rows changed on both sides.
// Secret values stay masked until revealed. Long lists render only the rows near the view.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { WorkspaceVariable, WorkspaceVariableInput } from "../../native/commands/types";
import { NativeError, errorText } from "../../native/errors";
import { Icon } from "../../ui/icons";
import { focusWhenShown } from "../../ui/focus";
import { formDraftKey, formDrafts } from "../../ui/form-drafts";
import { editorHooks, showToast } from "../../ui/services";
import { windowRange } from "../../ui/window-range";
import {
  MASK,
  type VariableConflict,
  type VariableRow,
  conflictsOf,
  emptyRow,
  isDirty,
  moveRow,
  newRowId,
  rebaseRows,
  resolveConflict,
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
/** A base row as the drafts keep it: a secret's value likewise. */
type KeptBaseRow = Omit<WorkspaceVariable, "value"> & { value?: string };
/**
 * The draft: its rows and the stored list they were made from (older drafts hold the rows
 * alone), and the name of the list's record, for the page that shows it once that is deleted.
 */
export type KeptDraft = { rows: KeptRow[]; base: KeptBaseRow[]; name?: string };

const valueOf = (id: string | null, stored: readonly WorkspaceVariable[]) => stored.find((v) => v.id === id)?.value ?? "";

/** Rows kept in the drafts, drawn again: fresh row keys, and a secret's value from the stored list. */
function keptRows(kept: readonly KeptRow[], stored: readonly WorkspaceVariable[]): VariableRow[] {
  return kept.map((r) => ({
    ...r,
    rowId: newRowId(),
    value: typeof r.value === "string" ? r.value : valueOf(r.id, stored),
  }));
}

function keptBase(kept: readonly KeptBaseRow[], stored: readonly WorkspaceVariable[]): WorkspaceVariable[] {
  return kept.map((v) => ({ ...v, value: typeof v.value === "string" ? v.value : valueOf(v.id, stored) }));
}

const withoutSecretValues = <T extends { isSecret: boolean; value: string }>(list: readonly T[]) =>
  list.map(({ value, ...r }) => (r.isSecret ? r : { ...r, value }));

/** The rows and base an editor starts from: a kept draft moved onto the stored list, or the stored list. */
function startingDraft(kept: unknown, stored: readonly WorkspaceVariable[]): { rows: VariableRow[]; base: WorkspaceVariable[] } {
  if (Array.isArray(kept)) return rebaseRows(keptRows(kept as KeptRow[], stored), [...stored], stored);
  const draft = kept as Partial<KeptDraft> | null | undefined;
  if (draft && Array.isArray(draft.rows) && Array.isArray(draft.base)) {
    return rebaseRows(keptRows(draft.rows, stored), keptBase(draft.base, stored), stored);
  }
  return { rows: rowsFromVariables(stored), base: [...stored] };
}

function conflictText(c: VariableConflict): string {
  if (c.here === "removed") return `${c.key}, which you removed, was changed elsewhere since you began.`;
  if (!c.theirs) return `${c.key} was deleted elsewhere since you began; your edits of it are kept here.`;
  return `${c.key} was changed elsewhere since you began (it is now ${c.theirs.isSecret ? "a secret value" : `“${c.theirs.value}”`}).`;
}

export function VariableListEditor(props: {
  /** Changes when another list is shown, so the draft starts again. */
  listKey: string;
  /** The stored list as last read; when it changes, the draft is moved onto it. */
  stored: WorkspaceVariable[];
  /** Saves the draft's list, made from `base` (the stored rows it started from). */
  save: (inputs: WorkspaceVariableInput[], base: WorkspaceVariableInput[]) => Promise<WorkspaceVariable[]>;
  /** Reads the stored list again (a save found rows changed elsewhere). */
  reload: () => void;
  label: string;
  /** Where the list's unsaved rows are kept: the workspace's variables, or an environment's. */
  draft: { workspaceId: string; editor: "variables" | "environment"; recordId: string; title: string; name?: string };
}): JSX.Element {
  const { workspaceId: ws } = props.draft;
  const key = formDraftKey(props.draft.editor, props.draft.recordId);
  const [start] = useState(() => startingDraft(formDrafts.get<unknown>(ws, key)?.value, props.stored));
  const [rows, setRows] = useState<VariableRow[]>(start.rows);
  // What the draft was made from, row by row (a save sends it along), and the stored list last read.
  const [stored, setStored] = useState<WorkspaceVariable[]>(start.base);
  const [latest, setLatestState] = useState(props.stored);
  // Also as a ref: a save's answer is the stored list before the page hands it down again.
  const latestRef = useRef(props.stored);
  const setLatest = (list: WorkspaceVariable[]) => {
    latestRef.current = list;
    setLatestState(list);
  };
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [showProblems, setShowProblems] = useState(false);

  const shownList = useRef(props.listKey);
  useEffect(() => {
    const sameList = shownList.current === props.listKey;
    shownList.current = props.listKey;
    if (sameList) {
      // The same list again, unchanged (the environments loaded anew, the list just saved): what
      // is being typed stays as it is.
      if (JSON.stringify(props.stored) === JSON.stringify(latestRef.current)) return;
      // Changed elsewhere: the draft moves onto the stored rows, keeping what was typed.
      const typed = isDirty(rows, stored);
      const next = rebaseRows(rows, stored, props.stored);
      setRows(next.rows);
      setStored(next.base);
      setLatest(props.stored);
      if (typed) setNotice("The list was changed elsewhere; those changes are shown, and your unsaved edits are kept.");
      return;
    }
    const fresh = startingDraft(formDrafts.get<unknown>(ws, key)?.value, props.stored);
    setRows(fresh.rows);
    setStored(fresh.base);
    setLatest(props.stored);
    setRevealed(new Set());
    setError(null);
    setNotice(null);
    setShowProblems(false);
  }, [props.listKey, props.stored]);

  const conflicts = conflictsOf(rows, stored, latest);
  const choose = (conflict: VariableConflict, keep: "mine" | "theirs") => {
    const next = resolveConflict(rows, stored, latest, conflict, keep);
    setRows(next.rows);
    setStored(next.base);
    setError(null);
  };
  const dirty = isDirty(rows, stored);
  // Every change of the rows is kept in the drafts while the list differs from the stored one,
  // in the task of the key that made it (a layout effect): a way out taken at once finds it.
  useLayoutEffect(() => {
    if (!dirty) return formDrafts.drop(ws, key);
    const typedSecret = rows.some((r) => r.isSecret && r.value !== stored.find((v) => v.id === r.id)?.value);
    const secrets = rows.some((r) => r.isSecret) || stored.some((v) => v.isSecret);
    formDrafts.put<KeptDraft>(ws, key, {
      editor: props.draft.editor,
      recordId: props.draft.recordId,
      tabId: null,
      title: props.draft.title,
      value: { rows, base: stored, name: props.draft.name },
      onDisk: secrets ? { rows: withoutSecretValues(rows), base: withoutSecretValues(stored), name: props.draft.name } : undefined,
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
    if (conflicts.length > 0) {
      setError("Some rows you changed were changed elsewhere too: choose for each which version to keep.");
      return;
    }
    setSaving(true);
    setError(null);
    setNotice(null);
    // The saved rows are drawn anew (and the Save button turns off): the keyboard goes back to
    // the same field of the same row, or else to the editor's toolbar.
    const spot = focusSpot(editor.current);
    try {
      const saved = await props.save(toVariableInputs(rows), toVariableInputs(rowsFromVariables(stored)));
      formDrafts.drop(ws, key);
      setStored(saved);
      setLatest(saved);
      setRows(rowsFromVariables(saved));
      setRevealed(new Set());
      setShowProblems(false);
      showToast("success", `${props.label} saved.`);
      if (spot) focusWhenShown(() => findSpot(editor.current, spot));
    } catch (e) {
      if (e instanceof NativeError && e.code === "ROW_CONFLICT") {
        // Rows changed elsewhere since the list was read: read it again, which names them.
        setError("Some rows were changed elsewhere since this list was read, so nothing was saved. The list is read again.");
        props.reload();
      } else {
        setError(errorText(e));
      }
    } finally {
      setSaving(false);
    }
  };

  const hooked = useRef({ dirty, save });
  hooked.current = { dirty, save };
  useEffect(() => {
    editorHooks.isDirty = () => hooked.current.dirty;
    editorHooks.save = () => void hooked.current.save();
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
            setRows(rowsFromVariables(latest));
            setStored(latest);
            setError(null);
            setNotice(null);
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
      {notice && !error && (
        <p class="muted var-notice" role="status">
          {notice}
        </p>
      )}
      {conflicts.length > 0 && (
        <ul class="problems var-conflicts" aria-label="Changed elsewhere">
          {conflicts.map((c) => (
            <li key={c.id}>
              <span>{conflictText(c)}</span>{" "}
              <button type="button" class="button" onClick={() => choose(c, "mine")}>
                {c.here === "removed" ? "Remove it" : c.theirs ? "Keep mine" : "Keep mine as a new row"}
              </button>{" "}
              <button type="button" class="button" onClick={() => choose(c, "theirs")}>
                {c.here === "removed" ? "Keep theirs" : c.theirs ? "Use theirs" : "Discard mine"}
              </button>
            </li>
          ))}
        </ul>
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
