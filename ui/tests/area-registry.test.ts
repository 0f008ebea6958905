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

describe("the areas' code loaded ahead", () => {
  it("loads every area not shown yet, one at a time when the page is idle, going on past a failure", async () => {
    const registry = await import("../src/app/area-registry");
    const idle: (() => void)[] = [];
    const started: Area[] = [];
    const settle: (() => void)[] = [];
    const entry = (area: Area, fails = false) => ({
      parts: () =>
        new Promise<{ Panel: () => null; Sidebar: () => null }>((resolve, reject) => {
          started.push(area);
          settle.push(() => (fails ? reject(new Error("chunk missing")) : resolve({ Panel: () => null, Sidebar: () => null })));
        }),
    });
    registry.registerAreas({ api: entry("api"), database: entry("database", true), ssh: entry("ssh"), tasks: entry("tasks"), flows: entry("flows") });
    // The area on screen is already loading: the preload waits for it rather than asking again.
    assert.equal(registry.areaParts("api"), undefined);
    assert.deepEqual(started, ["api"]);
    registry.preloadAreas((fn) => idle.push(fn));
    const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
    for (const [i, expected] of (["api", "database", "ssh", "tasks", "flows"] as Area[]).entries()) {
      assert.equal(idle.length, 1, `one idle wait before ${expected}`);
      idle.shift()!();
      assert.deepEqual(started, ["api", "database", "ssh", "tasks", "flows"].slice(0, Math.max(1, i + 1)), `started by ${expected}`);
      await tick();
      assert.equal(idle.length, 0, `nothing more asked while ${expected} loads`);
      settle.shift()?.();
      await tick();
    }
    assert.equal(idle.length, 0, "done after the last area");
    assert.ok(registry.areaParts("ssh"), "an area loaded ahead is drawn at once");
    assert.equal(registry.areaParts("database"), undefined, "a failed one loads again when shown");
  });
});
