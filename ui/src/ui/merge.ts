// A record typed on a screen, saved over the same record changed elsewhere since the screen
// read it: only what the screen changed is written, field by field. A field changed on both
// sides (to different values) is a conflict, for the person to decide.

const same = (a: unknown, b: unknown): boolean => JSON.stringify(a) === JSON.stringify(b);

export interface Merged<T, K> {
  /** `theirs` with the fields changed here taken from `mine`. */
  merged: T;
  /** The fields changed elsewhere (`theirs` against `base`), in the order given. */
  changed: K[];
  /** The fields changed on both sides to different values. */
  conflicts: K[];
}

/** Merges `mine` and `theirs`, both changed from `base`, over the fields named. */
export function mergeFields<T, K extends keyof T & string>(base: T, mine: T, theirs: T, fields: readonly K[]): Merged<T, K> {
  const merged = { ...theirs };
  const changed: K[] = [];
  const conflicts: K[] = [];
  for (const field of fields) {
    const here = !same(mine[field], base[field]);
    const there = !same(theirs[field], base[field]);
    if (there) changed.push(field);
    if (!here) continue;
    if (there && !same(mine[field], theirs[field])) conflicts.push(field);
    merged[field] = mine[field];
  }
  return { merged, changed, conflicts };
}

/** The fields that differ between two versions of a record. */
export function changedFields<T, K extends keyof T & string>(before: T, after: T, fields: readonly K[]): K[] {
  return fields.filter((field) => !same(before[field], after[field]));
}

/** Names in a sentence: "a", "a and b", "a, b and c". */
export function listed(names: readonly string[]): string {
  if (names.length <= 1) return names.join("");
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

/**
 * What an editor with typed work says over its record changed elsewhere since it was opened:
 * what changed there, and, once a save found the same parts changed here too, those.
 */
export function changedNotice(kind: string, changed?: readonly string[], conflicts?: readonly string[]): string {
  if (conflicts && conflicts.length > 0) {
    return `This ${kind} was changed elsewhere since you opened it, and you changed the same: its ${listed(conflicts)}. Nothing was saved: choose which version to keep.`;
  }
  const what = changed && changed.length > 0 ? ` (its ${listed(changed)})` : "";
  return `This ${kind} was changed elsewhere since you opened it${what}. Save writes only your changes onto it, or choose here.`;
}
