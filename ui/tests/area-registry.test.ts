import assert from "node:assert/strict";
import { describe, it } from "node:test";
import type { Area } from "../src/app/layout";
import type { WorkspaceLayout } from "../src/native/commands/layout";

describe("the areas the frame shows", () => {
  it("load the guards of the areas whose tabs are open, and only those, as the tabs open", async () => {
    const store = await import("../src/app/store");
    const registry = await import("../src/app/area-registry");
    const guarded = new Set<Area>();
    const entry = (area: Area, guard: boolean) => ({
      parts: () => Promise.resolve({ Panel: () => null, Sidebar: () => null }),
      ...(guard ? { tabGuard: () => Promise.resolve(guarded.add(area)) } : {}),
    });
    const tabs = (...kinds: string[]) => ({ activeTabId: "t0", tabs: kinds.map((kind, i) => ({ id: `t${i}`, kind })) }) as unknown as WorkspaceLayout;

    store.layout.value = tabs("database", "ssh");
    await registry.loadTabGuards();
    assert.deepEqual([...guarded], [], "nothing is known before the areas register");

    const raised = registry.tabGuardsLoaded.peek();
    registry.registerAreas({ api: entry("api", true), database: entry("database", true), ssh: entry("ssh", false), tasks: entry("tasks", false), flows: entry("flows", false) });
    await registry.loadTabGuards();
    assert.deepEqual([...guarded], ["database"], "the open tabs' areas, once registered");
    assert.ok(registry.tabGuardsLoaded.peek() > raised, "the tabs are told to draw their marks again");

    // A tab of another area opened later brings its guard without being asked.
    store.layout.value = tabs("database", "api");
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.deepEqual([...guarded].sort(), ["api", "database"]);
  });
});
