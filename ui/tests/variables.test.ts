import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  MASK,
  displayValue,
  emptyRow,
  isDirty,
  moveRow,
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
  it("shape the whole list for a replace: ids kept, new rows without, positions as sort order", () => {
    const rows = rowsFromVariables([stored("b", "second", 5), stored("a", "first", 1, { isSecret: true, description: "d" })]);
    const added: VariableRow = { ...emptyRow(), key: "third", value: " spaced ", description: "   " };
    const inputs = toVariableInputs([...moveRow(rows, 1, -1), added]);
    assert.deepEqual(inputs, [
      { id: "b", key: "second", value: "second-value", isSecret: false, isEnabled: true, description: null, sortOrder: 0 },
      { id: "a", key: "first", value: "first-value", isSecret: true, isEnabled: true, description: "d", sortOrder: 1 },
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
