import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  MASK,
  conflictsOf,
  displayValue,
  emptyRow,
  flatSave,
  isDirty,
  moveRow,
  rebaseFlatRows,
  rebaseRows,
  resolveConflict,
  rowsFromVariables,
  toVariableInputs,
  validateRows,
  type VariableRow,
} from "../src/areas/workspace/variables-model";
import type { WorkspaceVariable } from "../src/native/commands/types";

function stored(id: string, key: string, sortOrder: number, extra: Partial<WorkspaceVariable> = {}): WorkspaceVariable {
  return {
    id,
    workspaceId: "w",
    key,
    value: `${key}-value`,
    isSecret: false,
    isEnabled: true,
    description: null,
    sortOrder,
    createdAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
    deletedAt: null,
    revision: 1,
    ...extra,
  };
}

describe("variable rows", () => {
  it("shape the whole list for a replace: ids kept, new rows without, a row left in place with its stored order, a moved or new one with its position", () => {
    const rows = rowsFromVariables([stored("b", "second", 9), stored("a", "first", 7, { isSecret: true, description: "d" })]);
    const added: VariableRow = { ...emptyRow(), key: "third", value: " spaced ", description: "   " };
    const inputs = toVariableInputs([...moveRow(rows, 1, -1), added]);
    assert.deepEqual(inputs, [
      { id: "b", key: "second", value: "second-value", isSecret: false, isEnabled: true, description: null, sortOrder: 0 },
      { id: "a", key: "first", value: "first-value", isSecret: true, isEnabled: true, description: "d", sortOrder: 7 },
      { id: null, key: "third", value: " spaced ", isSecret: false, isEnabled: true, description: null, sortOrder: 2 },
    ]);
  });

  it("are dirty only when saving would change something", () => {
    const list = [stored("a", "first", 0), stored("b", "second", 1)];
    const rows = rowsFromVariables(list);
    const cases: [string, VariableRow[], boolean][] = [
      ["untouched", rows, false],
      ["key with spaces native trims", rows.map((r, i) => (i === 0 ? { ...r, key: " first " } : r)), false],
      ["value changed", rows.map((r, i) => (i === 0 ? { ...r, value: "x" } : r)), true],
      ["value gained a space", rows.map((r, i) => (i === 0 ? { ...r, value: "first-value " } : r)), true],
      ["reordered", moveRow(rows, 0, 1), true],
      ["row removed", rows.slice(1), true],
      ["row added", [...rows, emptyRow()], true],
      ["secret flag", rows.map((r, i) => (i === 1 ? { ...r, isSecret: true } : r)), true],
    ];
    for (const [name, draft, dirty] of cases) assert.equal(isDirty(draft, list), dirty, name);
  });

  it("flag what native would refuse, by row", () => {
    const row = (key: string): VariableRow => ({ ...emptyRow(), key });
    const rows = [row("Token"), row("  "), row("TOKEN"), row("é".repeat(120)), row("x".repeat(121)), row("Ünïcode"), row("ünïcode")];
    const problems = validateRows(rows);
    assert.deepEqual(
      rows.map((r) => problems.get(r.rowId) ?? null),
      [
        null,
        "The key cannot be empty.",
        "Another variable already has the key TOKEN.",
        null,
        "The key must be 120 characters or fewer.",
        null,
        // Only ASCII letters fold, as in native.
        null,
      ],
    );
  });

  it("move rows within bounds only", () => {
    const rows = rowsFromVariables([stored("a", "a", 0), stored("b", "b", 1), stored("c", "c", 2)]);
    const keys = (r: VariableRow[]) => r.map((x) => x.key).join("");
    assert.equal(keys(moveRow(rows, 2, -2)), "cab");
    assert.equal(keys(moveRow(rows, 0, -1)), "abc");
    assert.equal(keys(moveRow(rows, 2, 1)), "abc");
  });
});

describe("secret masking", () => {
  it("hides a secret's value and its length until revealed", () => {
    assert.equal(displayValue("hunter2", true, false), MASK);
    assert.equal(displayValue("a much longer secret value", true, false), MASK);
    assert.equal(displayValue("", true, false), MASK);
    assert.equal(displayValue("hunter2", true, true), "hunter2");
    assert.equal(displayValue("plain", false, false), "plain");
  });
});

describe("a draft whose stored list changed elsewhere", () => {
  // "id=value" rows in list order; the key is the id.
  const list = (...texts: string[]) =>
    texts.map((t, i) => {
      const [id, value] = t.split("=") as [string, string];
      return stored(id, id, i * 10, { value });
    });
  const shown = (rows: VariableRow[]) => rows.map((r) => `${r.id ?? "+"}:${r.key}=${r.value}`).join(" ");
  const typed = (rows: VariableRow[], id: string, value: string) => rows.map((r) => (r.id === id ? { ...r, value } : r));

  it("moves onto the stored rows as native saves it, keeping what was typed and each row's key", () => {
    const read = list("w=w0", "y=y0", "z=z0");
    const draft = typed(rowsFromVariables(read), "w", "w from A");
    // Elsewhere: x added, y changed, z deleted.
    const now = list("w=w0", "y=y from B", "x=x1");
    const next = rebaseRows(draft, read, now);
    assert.equal(shown(next.rows), "w:w=w from A y:y=y from B x:x=x1");
    assert.equal(next.rows[0]!.rowId, draft[0]!.rowId, "the typed row keeps its key, so its field keeps the focus");
    assert.equal(next.rows[1]!.rowId, draft[1]!.rowId);
    assert.deepEqual(conflictsOf(next.rows, next.base, now), []);
    assert.equal(isDirty(next.rows, next.base), true);
    // The save sends the draft against the new base: only w differs from it.
    const changed = toVariableInputs(next.rows).filter((input, i) => JSON.stringify(input) !== JSON.stringify(toVariableInputs(rowsFromVariables(next.base))[i]));
    assert.deepEqual(changed.map((i) => i.id), ["w"]);
    // Untouched, the draft simply follows.
    assert.equal(shown(rebaseRows(rowsFromVariables(read), read, now).rows), "w:w=w0 y:y=y from B x:x=x1");
  });

  it("keeps which row the person moved, so native re-places that row and not its neighbour", () => {
    const read = list("a=1", "b=2", "c=3");
    const draft = moveRow(rowsFromVariables(read), 2, -1); // a c b: c moved, b left in place
    const orders = (rows: VariableRow[]) => toVariableInputs(rows).map((i) => `${i.id}@${i.sortOrder}`).join(" ");
    assert.equal(orders(draft), "a@0 c@1 b@10");
    // Moved onto a list changed elsewhere, the move stays the row's own.
    const now = list("a=one", "b=2", "c=3");
    assert.equal(orders(rebaseRows(draft, read, now).rows), "a@0 c@1 b@10");
  });

  it("keeps a move, an addition and a removal made here", () => {
    const read = list("a=1", "b=2", "c=3");
    let draft = moveRow(rowsFromVariables(read), 2, -2); // c a b
    draft = [...draft.filter((r) => r.id !== "b"), { ...emptyRow(), key: "n", value: "new" }];
    const now = list("a=one", "b=2", "c=3", "x=9");
    assert.equal(shown(rebaseRows(draft, read, now).rows), "c:c=3 a:a=one +:n=new x:x=9");
  });

  it("names the rows changed on both sides and lets the person choose", () => {
    const read = list("a=1", "b=2", "c=3");
    const draft = typed(rowsFromVariables(read), "a", "here").filter((r) => r.id !== "b").map((r) => (r.id === "c" ? { ...r, value: "mine" } : r));
    const now = list("a=there", "b=changed"); // c deleted elsewhere
    const next = rebaseRows(draft, read, now);
    const conflicts = conflictsOf(next.rows, next.base, now);
    assert.deepEqual(
      conflicts.map((c) => [c.id, c.here, c.theirs?.value ?? null]),
      [
        ["a", "edited", "there"],
        ["b", "removed", "changed"],
        ["c", "edited", null],
      ],
    );
    assert.equal(shown(next.rows), "a:a=here c:c=mine", "typed work stays while the conflict is open");
    const pick = (rows: VariableRow[], base: typeof read, id: string, keep: "mine" | "theirs") =>
      resolveConflict(rows, base, now, conflictsOf(rows, base, now).find((c) => c.id === id)!, keep);
    let step = pick(next.rows, next.base, "a", "theirs");
    step = pick(step.rows, step.base, "b", "mine");
    step = pick(step.rows, step.base, "c", "mine");
    assert.deepEqual(conflictsOf(step.rows, step.base, now), []);
    assert.equal(shown(step.rows), "a:a=there +:c=mine", "b removed over its change, c back as a new row");
    const restored = pick(next.rows, next.base, "b", "theirs");
    const other = pick(restored.rows, restored.base, "c", "theirs");
    assert.equal(shown(other.rows), "a:a=here b:b=changed", "b back from the stored list, c gone as it is there");
    assert.deepEqual(conflictsOf(other.rows, other.base, now).map((c) => c.id), ["a"]);
    // The same edit on both sides is no conflict.
    assert.deepEqual(conflictsOf(typed(rowsFromVariables(read), "a", "there"), read, now), []);
  });
});

describe("the API environment editor's flat rows", () => {
  it("continue the stored variable of their key, and leave alone what they did not change", () => {
    const vars = [stored("t", "token", 0, { value: "old", isSecret: true, description: "d" }), stored("h", "host", 1, { value: "h1" })];
    const read = [
      { key: "token", value: "old", enabled: true },
      { key: "host", value: "h0", enabled: true },
      { key: "gone", value: "g", enabled: true },
      { key: "edited-gone", value: "e", enabled: true },
    ];
    const typedRows = [
      { key: "token", value: "new", enabled: true },
      { key: "host", value: "h0", enabled: true },
      { key: "gone", value: "g", enabled: true },
      { key: "edited-gone", value: "e2", enabled: true },
      { key: "added", value: "a", enabled: false },
    ];
    const { inputs, base, gone } = flatSave(read, typedRows, vars);
    assert.deepEqual(gone, ["edited-gone"]);
    assert.deepEqual(
      base.map((b) => [b.id, b.key, b.value, b.isSecret]),
      [
        ["t", "token", "old", true],
        ["h", "host", "h0", false],
      ],
    );
    assert.deepEqual(
      inputs.map((i) => [i.id, i.key, i.value, i.isSecret, i.isEnabled, i.description]),
      [
        ["t", "token", "new", true, true, "d"],
        ["h", "host", "h0", false, true, null],
        [null, "added", "a", false, false, null],
      ],
    );
  });
});

describe("an environment's flat rows typed while another writer changes them", () => {
  type R = { rid: number; key: string; value: string; enabled: boolean };
  let next = 100;
  const made = (kv: { key: string; value: string; enabled: boolean }): R => ({ rid: ++next, ...kv });
  const kv = (key: string, value: string, enabled = true) => ({ key, value, enabled });
  const read = [kv("host", "h0"), kv("port", "1"), kv("user", "u0"), kv("path", "p0"), kv("gone", "g0")];

  it("moves the typed rows onto the stored ones, keeping each typed row's own object", () => {
    const typed: R[] = [
      { rid: 1, ...kv("host", "h-typed") }, // edited here
      { rid: 2, ...kv("port", "1") }, // left alone, changed elsewhere
      { rid: 3, ...kv("user", "u-typed") }, // edited on both sides: a conflict
      // "path" removed here
      { rid: 5, ...kv("gone", "g0") }, // left alone, deleted elsewhere
      { rid: 6, ...kv("added", "a") }, // added here
    ];
    const latest = [kv("host", "h0"), kv("port", "2"), kv("new", "n"), kv("user", "u-theirs"), kv("path", "p0")];
    const { rows, base } = rebaseFlatRows(typed, read, latest, made);
    assert.deepEqual(
      rows.map((r) => [r.key, r.value]),
      [
        ["host", "h-typed"],
        ["port", "2"],
        ["new", "n"],
        ["user", "u-typed"],
        ["added", "a"],
      ],
    );
    assert.equal(rows[0], typed[0]);
    assert.equal(rows[1]!.rid, 2);
    assert.equal(rows[3], typed[2]);
    assert.deepEqual(
      base.map((b) => [b.key, b.value]),
      [
        ["host", "h0"],
        ["port", "2"],
        ["new", "n"],
        ["user", "u0"],
        ["path", "p0"],
      ],
    );
  });

  it("changes nothing when nothing changed elsewhere", () => {
    const typed: R[] = read.map((r, i) => ({ rid: i + 1, ...r }));
    typed[0] = { ...typed[0]!, value: "typed" };
    const { rows, base } = rebaseFlatRows(typed, read, read, made);
    assert.deepEqual(rows, typed);
    assert.deepEqual(base, read);
  });
});
