// Edits a whole variable list as a draft and saves it in one replace: the list sent is the
// complete new list, so rows removed here are deleted and the order on screen is kept.
// Secret values stay masked until revealed.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { WorkspaceVariable, WorkspaceVariableInput } from "../../native/commands/types";
import { errorText } from "../../native/errors";
import { Icon } from "../../ui/icons";
import { editorHooks, showToast } from "../../ui/services";
import {
  MASK,
  type VariableRow,
  emptyRow,
  isDirty,
  moveRow,
  rowsFromVariables,
  toVariableInputs,
  validateRows,
} from "./variables-model";

export function VariableListEditor(props: {
  /** Changes when another list is shown, so the draft starts again. */
  listKey: string;
  stored: WorkspaceVariable[];
  save: (inputs: WorkspaceVariableInput[]) => Promise<WorkspaceVariable[]>;
  label: string;
}): JSX.Element {
  const [rows, setRows] = useState<VariableRow[]>(() => rowsFromVariables(props.stored));
  const [stored, setStored] = useState(props.stored);
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [showProblems, setShowProblems] = useState(false);

  useEffect(() => {
    setRows(rowsFromVariables(props.stored));
    setStored(props.stored);
    setRevealed(new Set());
    setError(null);
    setShowProblems(false);
  }, [props.listKey, props.stored]);

  const dirty = isDirty(rows, stored);
  const problems = validateRows(rows);

  const save = async () => {
    if (saving) return;
    if (problems.size > 0) {
      setShowProblems(true);
      setError("Fix the marked rows before saving.");
      return;
    }
    setSaving(true);
    setError(null);
    try {
      const saved = await props.save(toVariableInputs(rows));
      setStored(saved);
      setRows(rowsFromVariables(saved));
      setRevealed(new Set());
      setShowProblems(false);
      showToast("success", `${props.label} saved.`);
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
    return () => {
      editorHooks.isDirty = null;
      editorHooks.save = null;
    };
  }, []);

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
    <div class="var-editor">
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
      {rows.length === 0 ? (
        <div class="empty-state">
          <p>No variables yet. Variables fill {"{{placeholders}}"} in requests, connections and tasks.</p>
        </div>
      ) : (
        <table class="var-table" aria-label={props.label}>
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
          <tbody>
            {rows.map((row, index) => {
              const problem = showProblems || row.key !== "" ? problems.get(row.rowId) : undefined;
              const hidden = row.isSecret && !revealed.has(row.rowId);
              const name = row.key.trim() || `row ${index + 1}`;
              return (
                <tr key={row.rowId} class={row.isEnabled ? "" : "var-disabled"}>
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
                    {problem && (
                      <span id={`problem-${row.rowId}`} class="field-error">
                        {problem}
                      </span>
                    )}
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
          </tbody>
        </table>
      )}
    </div>
  );
}
