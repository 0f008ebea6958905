// The variable list editor's draft: rows the user edits, checked like native checks them,
// and shaped into the list argument of the replace commands (its order is the display order;
// rows without an id are new), sent with the list it was made from (its base), so native
// writes only what the draft changed. When the stored list changes under a draft, the draft
// is moved onto it the way native would save it, and the rows changed on both sides are named.

import type { WorkspaceVariable, WorkspaceVariableInput } from "../../native/commands/types";
import type { KeyValue } from "../../native/records/generated";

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
  /** The stored variable's sort order, as read. */
  sortOrder?: number;
  /** Whether the person moved this row (so a save re-places it, not its neighbours). */
  moved?: boolean;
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
      sortOrder: v.sortOrder,
    }));
}

export function emptyRow(): VariableRow {
  return { rowId: newRowId(), id: null, key: "", value: "", isSecret: false, isEnabled: true, description: "" };
}

/**
 * The rows as inputs, in display order. A row the person left where it was carries the sort
 * order it was read with (native keeps such a row in place before one the person moved); a
 * moved or new row carries its position.
 */
export function toVariableInputs(rows: readonly VariableRow[]): WorkspaceVariableInput[] {
  return rows.map((row, index) => ({
    id: row.id,
    key: row.key,
    value: row.value,
    isSecret: row.isSecret,
    isEnabled: row.isEnabled,
    description: row.description.trim() === "" ? null : row.description.trim(),
    sortOrder: row.id !== null && !row.moved && row.sortOrder !== undefined ? row.sortOrder : index,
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
  next.splice(target, 0, { ...row!, moved: true });
  return next;
}

export function displayValue(value: string, isSecret: boolean, revealed: boolean): string {
  return isSecret && !revealed ? MASK : value;
}

/** What a stored variable holds, as native compares it (the key and description trimmed). */
function sameContent(a: VariableRow | WorkspaceVariable, b: VariableRow | WorkspaceVariable): boolean {
  return (
    a.key.trim() === b.key.trim() &&
    a.value === b.value &&
    a.isSecret === b.isSecret &&
    a.isEnabled === b.isEnabled &&
    (a.description ?? "").trim() === (b.description ?? "").trim()
  );
}

function rowOf(v: WorkspaceVariable, rowId = newRowId()): VariableRow {
  return {
    rowId,
    id: v.id,
    key: v.key,
    value: v.value,
    isSecret: v.isSecret,
    isEnabled: v.isEnabled,
    description: v.description ?? "",
    sortOrder: v.sortOrder,
  };
}

const inListOrder = (list: readonly WorkspaceVariable[]) =>
  [...list].sort((a, b) => a.sortOrder - b.sortOrder || a.createdAt.localeCompare(b.createdAt) || a.id.localeCompare(b.id));

/** A stored row this draft changed that was changed elsewhere too since the draft's base was read. */
export interface VariableConflict {
  id: string;
  /** The key as the base had it. */
  key: string;
  /** What the draft did to the row. */
  here: "edited" | "removed";
  /** The row as it is stored now; null when it was deleted elsewhere. */
  theirs: WorkspaceVariable | null;
}

/** The rows changed both in the draft and elsewhere (a row ending the same on both sides is none). */
export function conflictsOf(rows: readonly VariableRow[], base: readonly WorkspaceVariable[], latest: readonly WorkspaceVariable[]): VariableConflict[] {
  const now = new Map(latest.map((v) => [v.id, v]));
  const drafted = new Map(rows.filter((r) => r.id !== null).map((r) => [r.id!, r]));
  const out: VariableConflict[] = [];
  for (const b of inListOrder(base)) {
    const theirs = now.get(b.id) ?? null;
    if (theirs && sameContent(theirs, b)) continue;
    const mine = drafted.get(b.id);
    if (!mine) {
      if (theirs) out.push({ id: b.id, key: b.key, here: "removed", theirs });
    } else if (!sameContent(mine, b) && !(theirs && sameContent(theirs, mine))) {
      out.push({ id: b.id, key: b.key, here: "edited", theirs });
    }
  }
  return out;
}

/** Which of `places` stay where they are: one longest increasing run, so the fewest count as moved. */
function longestRun(places: readonly number[]): boolean[] {
  const tails: number[] = [];
  const before: number[] = places.map(() => -1);
  places.forEach((place, i) => {
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (places[tails[mid]!]! < place) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) before[i] = tails[lo - 1]!;
    tails[lo] = i;
  });
  const kept = places.map(() => false);
  for (let i = tails.length > 0 ? tails[tails.length - 1]! : -1; i !== -1; i = before[i]!) kept[i] = true;
  return kept;
}

/**
 * The draft moved onto the stored list `latest`, as native merges a save made from `base`: a
 * row the draft left alone shows its stored state (edited, moved or deleted elsewhere), rows
 * added elsewhere appear where they stand, and the draft's own edits, additions, removals and
 * moves stay. The new base is `latest`, except for the rows in conflict, which keep their old
 * base until the person chooses (so a save still refuses them). Row keys are kept.
 */
export function rebaseRows(
  rows: readonly VariableRow[],
  base: readonly WorkspaceVariable[],
  latest: readonly WorkspaceVariable[],
): { rows: VariableRow[]; base: WorkspaceVariable[] } {
  const conflicted = new Map(conflictsOf(rows, base, latest).map((c) => [c.id, c]));
  const ordered = inListOrder(base);
  const baseAt = new Map(ordered.map((v, i) => [v.id, i]));
  const now = new Map(latest.map((v) => [v.id, v]));
  const draftAt = new Map<string, number>();
  const places: number[] = [];
  rows.forEach((r, i) => {
    if (r.id === null || !baseAt.has(r.id)) return;
    draftAt.set(r.id, i);
    places.push(baseAt.get(r.id)!);
  });
  const kept = longestRun(places);
  const moved = rows.map(() => false);
  let k = 0;
  rows.forEach((r, i) => {
    if (r.id !== null && baseAt.has(r.id)) moved[i] = !kept[k++];
  });
  const edited = (i: number) => !sameContent(rows[i]!, ordered[baseAt.get(rows[i]!.id!)!]!);
  // A row left alone here shows its stored state, and keeps whether the person moved it.
  const content = (i: number, theirs: WorkspaceVariable) =>
    edited(i) ? { ...rows[i]!, sortOrder: theirs.sortOrder } : { ...rowOf(theirs, rows[i]!.rowId), moved: rows[i]!.moved === true };

  const merged: VariableRow[] = [];
  const placed = new Set<number>();
  for (const theirs of inListOrder(latest)) {
    if (!baseAt.has(theirs.id)) {
      merged.push(rowOf(theirs));
      continue;
    }
    const i = draftAt.get(theirs.id);
    if (i === undefined || moved[i]) continue;
    merged.push(content(i, theirs));
    placed.add(i);
  }
  rows.forEach((r, i) => {
    if (placed.has(i)) return;
    let row: VariableRow | null = r;
    if (r.id !== null && baseAt.has(r.id)) {
      const theirs = now.get(r.id);
      // Deleted elsewhere: gone, unless the draft edited it (a conflict, kept until chosen).
      row = theirs ? content(i, theirs) : conflicted.has(r.id) ? r : null;
    }
    if (!row) return;
    let at = 0;
    for (let j = i - 1; j >= 0; j--) {
      const prev = rows[j]!;
      const index = merged.findIndex((m) => m.rowId === prev.rowId);
      if (index >= 0) {
        at = index + 1;
        break;
      }
    }
    merged.splice(at, 0, row);
    placed.add(i);
  });
  const nextBase = latest.map((v) => (conflicted.has(v.id) ? ordered[baseAt.get(v.id)!]! : v));
  for (const c of conflicted.values()) if (!c.theirs) nextBase.push(ordered[baseAt.get(c.id)!]!);
  return { rows: merged, base: nextBase };
}

/** The person's choice for a conflict: their own version, or the one stored elsewhere. */
export function resolveConflict(
  rows: readonly VariableRow[],
  base: readonly WorkspaceVariable[],
  latest: readonly WorkspaceVariable[],
  conflict: VariableConflict,
  keep: "mine" | "theirs",
): { rows: VariableRow[]; base: WorkspaceVariable[] } {
  const { id, theirs } = conflict;
  if (keep === "mine") {
    // Made against what is stored now, the draft's version is a plain edit (or removal) of it;
    // a row deleted elsewhere comes back as a new one.
    if (theirs) return { rows: [...rows], base: base.map((v) => (v.id === id ? theirs : v)) };
    return { rows: rows.map((r) => (r.id === id ? { ...r, id: null } : r)), base: base.filter((v) => v.id !== id) };
  }
  if (conflict.here === "edited") {
    // Their version in the draft's place, or, deleted there, no row.
    if (theirs) return { rows: rows.map((r) => (r.id === id ? rowOf(theirs, r.rowId) : r)), base: base.map((v) => (v.id === id ? theirs : v)) };
    return { rows: rows.filter((r) => r.id !== id), base: base.filter((v) => v.id !== id) };
  }
  // A row removed here comes back where it stands in the stored list.
  return rebaseRows(
    rows,
    base.filter((v) => v.id !== id),
    latest,
  );
}

/**
 * An environment's flat rows (key, value, enabled: no id, no secret flag), typed over the rows
 * `read` shows, as a save against the stored variables: each row continues the stored variable
 * of its key (keeping its id, secret flag and description), a key not read is new. `base` is
 * what was read, in the same form. A row read whose key is stored no more (deleted or renamed
 * elsewhere) is left out if it was left alone, and named in `gone` if it was edited.
 */
export function flatSave(
  read: readonly KeyValue[],
  typed: readonly KeyValue[],
  stored: readonly WorkspaceVariable[],
): { inputs: WorkspaceVariableInput[]; base: WorkspaceVariableInput[]; gone: string[] } {
  const storedOf = (key: string) => stored.find((v) => v.key === key);
  const input = (kv: KeyValue, v: WorkspaceVariable | undefined, sortOrder: number): WorkspaceVariableInput => ({
    id: v?.id ?? null,
    key: kv.key,
    value: kv.value,
    isSecret: v?.isSecret ?? false,
    isEnabled: kv.enabled,
    description: v?.description ?? null,
    sortOrder,
  });
  const base: WorkspaceVariableInput[] = [];
  read.forEach((kv) => {
    const v = storedOf(kv.key);
    if (v && !base.some((b) => b.id === v.id)) base.push(input(kv, v, base.length));
  });
  const inputs: WorkspaceVariableInput[] = [];
  const gone: string[] = [];
  typed.forEach((kv) => {
    const was = read.find((r) => r.key === kv.key);
    const v = was ? storedOf(kv.key) : undefined;
    if (was && !v) {
      if (was.value !== kv.value || was.enabled !== kv.enabled) gone.push(kv.key);
      return;
    }
    inputs.push(input(kv, v, inputs.length));
  });
  return { inputs, base, gone };
}

/**
 * An environment's flat rows typed over `read`, moved onto the stored rows `latest` (by key):
 * a row left alone shows its stored state (changed or deleted elsewhere), rows added elsewhere
 * appear where they stand, and the rows typed, added or removed here stay as they are, each
 * typed row keeping its own object (its place and focus on screen). The new base is `latest`,
 * but for a row changed on both sides, which keeps the one read, so that a save still refuses it.
 */
export function rebaseFlatRows<R extends KeyValue>(
  rows: readonly R[],
  read: readonly KeyValue[],
  latest: readonly KeyValue[],
  made: (kv: KeyValue) => R,
): { rows: R[]; base: KeyValue[] } {
  const readOf = new Map(read.map((r) => [r.key, r]));
  const latestOf = new Map(latest.map((r) => [r.key, r]));
  const same = (a: KeyValue, b: KeyValue) => a.value === b.value && a.enabled === b.enabled;
  const typedKeys = new Set(rows.map((r) => r.key));
  const out: R[] = [];
  const conflicted = new Set<string>();
  for (const r of rows) {
    const was = readOf.get(r.key);
    const theirs = latestOf.get(r.key);
    if (!was) out.push(r);
    else if (!same(r, was)) {
      out.push(r);
      if (theirs && !same(theirs, was) && !same(theirs, r)) conflicted.add(r.key);
    } else if (theirs) out.push(same(theirs, r) ? r : { ...r, value: theirs.value, enabled: theirs.enabled });
  }
  // Rows added elsewhere: after the row before them in the stored list.
  latest.forEach((theirs, i) => {
    if (readOf.has(theirs.key) || typedKeys.has(theirs.key)) return;
    const before = i > 0 ? out.findIndex((r) => r.key === latest[i - 1]!.key) : -1;
    out.splice(before + 1, 0, made(theirs));
  });
  const base = latest.map((v) => (conflicted.has(v.key) ? readOf.get(v.key)! : v));
  return { rows: out, base };
}
