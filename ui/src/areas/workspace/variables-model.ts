// The variable list editor's draft: rows the user edits, checked like native checks them,
// and shaped into the whole-list argument of the replace commands (the list sent is the
// complete new list; its order is the display order; rows without an id are new).

import type { WorkspaceVariable, WorkspaceVariableInput } from "../../native/commands/types";

export interface VariableRow {
  /** Local key for rendering; stable while the row lives in the draft. */
  rowId: string;
  /** The stored variable this row continues, or null for a new row. */
  id: string | null;
  key: string;
  value: string;
  isSecret: boolean;
  isEnabled: boolean;
  description: string;
}

/** What a hidden secret shows: the same text whatever the value, so its length stays hidden. */
export const MASK = "••••••••";

export const KEY_MAX_CHARS = 120;

let rowCounter = 0;
export const newRowId = () => `row-${++rowCounter}`;

export function rowsFromVariables(variables: readonly WorkspaceVariable[]): VariableRow[] {
  return [...variables]
    .sort((a, b) => a.sortOrder - b.sortOrder || a.createdAt.localeCompare(b.createdAt) || a.id.localeCompare(b.id))
    .map((v) => ({
      rowId: newRowId(),
      id: v.id,
      key: v.key,
      value: v.value,
      isSecret: v.isSecret,
      isEnabled: v.isEnabled,
      description: v.description ?? "",
    }));
}

export function emptyRow(): VariableRow {
  return { rowId: newRowId(), id: null, key: "", value: "", isSecret: false, isEnabled: true, description: "" };
}

export function toVariableInputs(rows: readonly VariableRow[]): WorkspaceVariableInput[] {
  return rows.map((row, index) => ({
    id: row.id,
    key: row.key,
    value: row.value,
    isSecret: row.isSecret,
    isEnabled: row.isEnabled,
    description: row.description.trim() === "" ? null : row.description.trim(),
    sortOrder: index,
  }));
}

/** Whether saving `rows` would change the stored list (trimming as native trims). */
export function isDirty(rows: readonly VariableRow[], stored: readonly WorkspaceVariable[]): boolean {
  const shape = (inputs: WorkspaceVariableInput[]) =>
    JSON.stringify(inputs.map((i) => [i.id, i.key.trim(), i.value, i.isSecret, i.isEnabled, i.description]));
  return shape(toVariableInputs(rows)) !== shape(toVariableInputs(rowsFromVariables(stored)));
}

const asciiLower = (text: string) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

/** Problems native would refuse, by row, so they show beside the field before saving. */
export function validateRows(rows: readonly VariableRow[]): Map<string, string> {
  const problems = new Map<string, string>();
  const keys = new Set<string>();
  for (const row of rows) {
    const key = row.key.trim();
    if (key === "") problems.set(row.rowId, "The key cannot be empty.");
    else if ([...key].length > KEY_MAX_CHARS) problems.set(row.rowId, `The key must be ${KEY_MAX_CHARS} characters or fewer.`);
    else if (keys.has(asciiLower(key))) problems.set(row.rowId, `Another variable already has the key ${key}.`);
    keys.add(asciiLower(key));
  }
  return problems;
}

export function moveRow(rows: readonly VariableRow[], index: number, delta: number): VariableRow[] {
  const target = index + delta;
  if (index < 0 || index >= rows.length || target < 0 || target >= rows.length) return [...rows];
  const next = [...rows];
  const [row] = next.splice(index, 1);
  next.splice(target, 0, row!);
  return next;
}

export function displayValue(value: string, isSecret: boolean, revealed: boolean): string {
  return isSecret && !revealed ? MASK : value;
}
