// The keys a list reads the same way everywhere: a typed character, and the row a type-ahead
// goes to.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { typeaheadMatch, typedCharacter } from "../src/ui/keys";

describe("a list's type-ahead", () => {
  const names = ["Accounts", "billing", "Beta", "auth", "Catalog", "b"];
  const at = (i: number) => names[i]!;
  // [from, typed, from itself, expected row]
  const cases: [number, string, boolean, number][] = [
    [0, "b", false, 1], // the next row starting with it, whatever its case
    [1, "b", false, 2],
    [5, "b", false, 1], // round past the end
    [2, "a", false, 3],
    [3, "a", false, 0],
    [1, "be", true, 2], // more letters of one name: this row counts
    [1, "bi", true, 1],
    [0, "cat", true, 4],
    [0, "z", false, -1],
    [4, "C", false, 4], // the only match is the row itself
    [0, "", false, -1],
  ];
  for (const [from, typed, itself, expected] of cases) {
    it(`from row ${from}, "${typed}"${itself ? " (from itself)" : ""} goes to ${expected}`, () => {
      assert.equal(typeaheadMatch(names.length, at, from, typed, itself), expected);
    });
  }

  it("finds the last of 50,000 rows, and reads each name at most once", () => {
    const count = 50_000;
    let reads = 0;
    const name = (i: number) => {
      reads++;
      return i === count - 1 ? "zulu" : `request ${i}`;
    };
    assert.equal(typeaheadMatch(count, name, 0, "zu", false), count - 1);
    assert.ok(reads <= count, `${reads} reads`);
    assert.equal(typeaheadMatch(0, name, 0, "a", false), -1);
  });

  it("reads typed characters, not keys with Ctrl, Alt or Meta, Space or named keys", () => {
    assert.equal(typedCharacter({ key: "a" }), "a");
    assert.equal(typedCharacter({ key: "É" }), "É");
    for (const e of [{ key: "a", ctrlKey: true }, { key: "a", altKey: true }, { key: "a", metaKey: true }, { key: " " }, { key: "End" }, { key: "F2" }]) {
      assert.equal(typedCharacter(e), null, JSON.stringify(e));
    }
  });
});
