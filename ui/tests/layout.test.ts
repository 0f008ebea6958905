import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  closeTab,
  cycleTab,
  layoutArgument,
  moveTab,
  openTab,
  sameLayout,
  sanitizeLayout,
  setSidebarWidth,
  TAB_KINDS,
  tabToOpenIn,
} from "../src/app/layout";
import type { WorkspaceLayout } from "../src/native/commands/types";

function layoutOf(ids: string[], active: string): WorkspaceLayout {
  return {
    workspaceId: "w",
    sidebarCollapsed: false,
    activeTabId: active,
    tabs: ids.map((id) => ({ id, title: id, kind: id.split("-")[0]! })),
    selectedApiRequestId: null,
    selectedDatabaseConnectionId: null,
    selectedSshConnectionId: null,
    sidebarWidths: { api: 320, ssh: 248, database: 280, flow: 280 },
    bottomPanelHeight: 220,
    rightInspectorWidth: 300,
    updatedAt: "2026-01-01T00:00:00Z",
  };
}
const ids = (l: WorkspaceLayout) => l.tabs.map((t) => t.id);

describe("layout tabs", () => {
  it("replaces what a tab shows only when it holds no unsaved edits, for every kind of tab", () => {
    for (const kind of TAB_KINDS) {
      for (const activeKind of TAB_KINDS) {
        for (const unsaved of [false, true]) {
          const base = layoutOf([`${activeKind}-main`, "api-other"], `${activeKind}-main`);
          const next = tabToOpenIn(base, kind, (id) => unsaved && id === `${activeKind}-main`, "Opened");
          const what = `${kind} over ${activeKind}${unsaved ? " with unsaved edits" : ""}`;
          if (activeKind === kind && !unsaved) {
            assert.equal(next, base, what);
          } else {
            // The tab before keeps its place and its work; a new tab of the kind is on screen.
            assert.deepEqual(ids(next).slice(0, 2), ids(base), what);
            const made = next.tabs.find((t) => t.id === next.activeTabId)!;
            assert.equal(next.tabs.length, 3, what);
            assert.equal(made.kind, kind, what);
            assert.equal(made.title, "Opened", what);
          }
        }
      }
    }
  });


  it("closes tabs and picks the neighbour as active", () => {
    const base = layoutOf(["api-main", "ssh-main", "database-main"], "ssh-main");
    const cases: [string, string[], string][] = [
      ["ssh-main", ["api-main", "database-main"], "database-main"],
      ["database-main", ["api-main", "ssh-main"], "ssh-main"],
      ["api-main", ["ssh-main", "database-main"], "ssh-main"],
      ["nope", ["api-main", "ssh-main", "database-main"], "ssh-main"],
    ];
    for (const [close, left, active] of cases) {
      const next = closeTab(base, close);
      assert.deepEqual([ids(next), next.activeTabId], [left, active], close);
    }
    const last = layoutOf(["database-main"], "database-main");
    const closingLast = closeTab(layoutOf(["api-main", "database-main"], "database-main"), "database-main");
    assert.equal(closingLast.activeTabId, "api-main");
    assert.equal(closeTab(last, "database-main"), last, "the last tab stays");
  });

  it("opens tabs with unique ids and titles and makes them active", () => {
    let l = layoutOf(["api-main", "api-2"], "api-main");
    l = openTab(l, "api");
    l = openTab(l, "flow");
    l = openTab(l, "flow", "  Nightly  ");
    assert.deepEqual(ids(l), ["api-main", "api-2", "api-3", "flow-2", "flow-3"]);
    assert.deepEqual(
      l.tabs.slice(2).map((t) => [t.title, t.kind]),
      [
        ["API Client 3", "api"],
        ["Flow", "flow"],
        ["Nightly", "flow"],
      ],
    );
    assert.equal(l.activeTabId, "flow-3");
  });

  it("cycles and moves tabs with wrap-around and clamping", () => {
    const l = layoutOf(["api-main", "ssh-main", "database-main"], "database-main");
    assert.equal(cycleTab(l, 1).activeTabId, "api-main");
    assert.equal(cycleTab(l, -1).activeTabId, "ssh-main");
    assert.equal(cycleTab(l, -4).activeTabId, "ssh-main");
    assert.equal(cycleTab(layoutOf(["api-main"], "api-main"), 1).activeTabId, "api-main");
    assert.deepEqual(ids(moveTab(l, "database-main", 0)), ["database-main", "api-main", "ssh-main"]);
    assert.deepEqual(ids(moveTab(l, "api-main", 99)), ["ssh-main", "database-main", "api-main"]);
    assert.equal(moveTab(l, "api-main", 0), l);
  });
});

describe("layout repair and saving", () => {
  it("makes layouts native would refuse valid", () => {
    const cases: [WorkspaceLayout, string[], string][] = [
      [layoutOf([], "x"), ["api-main"], "api-main"],
      [layoutOf(["api-main", "ssh-main"], "gone"), ["api-main", "ssh-main"], "api-main"],
      [{ ...layoutOf(["api-main"], "api-main"), tabs: [{ id: "API-1", title: "t", kind: "API" }] }, ["api-main"], "api-main"],
      [
        { ...layoutOf(["ssh-main"], "ssh-main"), tabs: [{ id: " ", title: "t", kind: "ssh" }, { id: "ssh-main", title: "s", kind: "ssh" }] },
        ["ssh-main"],
        "ssh-main",
      ],
      [
        { ...layoutOf(["ssh-main"], "ssh-main"), tabs: [{ id: "ssh-main", title: "a", kind: "ssh" }, { id: "ssh-main", title: "b", kind: "ssh" }] },
        ["ssh-main"],
        "ssh-main",
      ],
    ];
    for (const [input, tabs, active] of cases) {
      const out = sanitizeLayout(input);
      assert.deepEqual([ids(out), out.activeTabId], [tabs, active]);
    }
    const fine = layoutOf(["api-main"], "api-main");
    assert.equal(sanitizeLayout(fine), fine);
  });

  it("clamps sidebar widths per area", () => {
    const l = layoutOf(["api-main"], "api-main");
    assert.equal(setSidebarWidth(l, "ssh", 20).sidebarWidths.ssh, 180);
    assert.equal(setSidebarWidth(l, "flow", 5000).sidebarWidths.flow, 640);
    assert.deepEqual(setSidebarWidth(l, "api", 400.4).sidebarWidths, { api: 400, ssh: 248, database: 280, flow: 280 });
    assert.equal(setSidebarWidth(l, "api", 320), l);
  });

  it("sends exactly the record's keys and sees no change in a re-read layout", () => {
    const stored = layoutOf(["api-main", "ssh-main"], "ssh-main");
    const withExtra = { ...stored, sidebarWidth: 260, tabs: stored.tabs.map((t) => ({ ...t, dirty: true })) } as WorkspaceLayout;
    const arg = layoutArgument(withExtra);
    assert.deepEqual(Object.keys(arg), [
      "workspaceId",
      "sidebarCollapsed",
      "activeTabId",
      "tabs",
      "selectedApiRequestId",
      "selectedDatabaseConnectionId",
      "selectedSshConnectionId",
      "sidebarWidths",
      "bottomPanelHeight",
      "rightInspectorWidth",
      "updatedAt",
    ]);
    assert.deepEqual(Object.keys(arg.tabs[0]!), ["id", "title", "kind"]);
    const reread = { ...stored, updatedAt: "2026-02-02T00:00:00Z" };
    assert.ok(sameLayout(stored, reread), "a new updatedAt alone is no change");
    assert.ok(!sameLayout(stored, { ...stored, sidebarCollapsed: true }));
    assert.ok(!sameLayout(stored, { ...stored, workspaceId: "other" }));
    assert.ok(!sameLayout(stored, moveTab(stored, "ssh-main", 0)));
  });
});
