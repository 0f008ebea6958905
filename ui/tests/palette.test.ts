import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { filterPalette, matchText, type PaletteItem } from "../src/app/palette-match";

const item = (title: string, group = "General"): PaletteItem => ({ id: title, title, group, run: () => undefined });
const items = [
  item("Toggle sidebar", "View"),
  item("New workspace", "Workspace"),
  item("Rename workspace", "Workspace"),
  item("Switch to workspace: Payments team", "Workspace"),
  item("Go to SSH", "Go"),
  item("Workspace variables", "Workspace"),
];
const titles = (query: string) => filterPalette(items, query).map((m) => m.item.title);

describe("palette filtering", () => {
  it("keeps the given order for an empty query", () => {
    assert.deepEqual(titles("  "), items.map((i) => i.title));
  });

  it("ranks matches", () => {
    const cases: [string, string[]][] = [
      // The group counts too, below title matches: "Workspace Switch" holds s, s, h.
      ["ssh", ["Go to SSH", "Switch to workspace: Payments team"]],
      ["wv", ["Workspace variables"]],
      ["PAY", ["Switch to workspace: Payments team"]],
      ["zzz", []],
      ["rename ws", ["Rename workspace"]],
      // Word starts rank above scattered letters.
      ["ts", ["Toggle sidebar", "Go to SSH", "Switch to workspace: Payments team"]],
    ];
    for (const [query, expected] of cases) assert.deepEqual(titles(query), expected, query);
  });

  it("matches the group name as well, below title matches", () => {
    const list = [item("Delete…", "Workspace"), item("Workspace delete", "Other")];
    assert.deepEqual(
      filterPalette(list, "workspace del").map((m) => m.item.title),
      ["Workspace delete", "Delete…"],
    );
  });

  it("finds a match when the first word start would leave the rest unmatched", () => {
    const m = matchText("bc", "abc bd");
    assert.deepEqual(m?.positions, [1, 2]);
  });

  it("reports the matched positions for highlighting", () => {
    assert.deepEqual(matchText("nw", "New workspace")?.positions, [0, 4]);
    assert.equal(matchText("x", "New workspace"), null);
  });
});

import { shortcutFor } from "../src/app/shortcuts";

describe("shortcuts", () => {
  it("map keys to frame actions", () => {
    const k = (key: string, mods: Partial<{ code: string; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }> = {}) =>
      shortcutFor({ key, ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, ...mods });
    const cases: [string | null, string | null][] = [
      [k("k"), "palette"],
      [k("K"), "palette"],
      [k("s"), "save"],
      [k("w"), "closeTab"],
      [k("Tab"), "nextTab"],
      [k("Tab", { shiftKey: true }), "previousTab"],
      // WebKitGTK's form of Shift+Tab.
      [k("Unidentified", { code: "Tab", shiftKey: true }), "previousTab"],
      [k("Unidentified", { code: "KeyA" }), null],
      [k("3"), "area3"],
      [k("k", { ctrlKey: false }), null],
      [k("k", { altKey: true }), null],
      [k("s", { shiftKey: true }), null],
      [k("x"), null],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
  });
});

import { isTabKey } from "../src/ui/keys";

describe("isTabKey", () => {
  it("reads Tab from the key, or from the code when the key is not named", () => {
    const cases: [string, string | undefined, boolean][] = [
      ["Tab", "Tab", true],
      ["Tab", undefined, true],
      ["Unidentified", "Tab", true],
      ["", "Tab", true],
      ["Unidentified", "KeyQ", false],
      // A layout that puts another key where Tab is: the key wins.
      ["q", "Tab", false],
      ["Enter", "Enter", false],
    ];
    for (const [key, code, want] of cases) assert.equal(isTabKey({ key, code }), want, `${key}/${code}`);
  });
});

import { tabForKey } from "../src/ui/tablist";

describe("tab lists", () => {
  it("pick the next or previous tab with the arrow keys, round the ends, and the ends with Home and End", () => {
    const ids = ["params", "headers", "body"] as const;
    const cases: [string, (typeof ids)[number], string | null][] = [
      ["ArrowRight", "params", "headers"],
      ["ArrowRight", "body", "params"],
      ["ArrowLeft", "params", "body"],
      ["ArrowLeft", "headers", "params"],
      ["Home", "body", "params"],
      ["End", "params", "body"],
      ["ArrowDown", "params", null],
      ["Tab", "params", null],
    ];
    for (const [key, from, want] of cases) assert.equal(tabForKey(key, ids, from), want, `${key} from ${from}`);
    assert.equal(tabForKey("ArrowRight", [], "x"), null);
  });
});
