// The areas the frame shows. Each area describes itself (its panel and sidebar, loaded when
// the area is first shown, and the module that answers for its tabs' unsaved work); the list
// in areas/index.ts hands them all to registerAreas once, so the frame never imports an area.

import { effect, signal } from "@preact/signals";
import type { JSX } from "preact";
import { loadWhenIdle } from "../ui/idle";
import { toastError } from "../ui/services";
import { type Area, kindArea } from "./layout";
import { type LazyModule, lazyModule } from "./lazy";
import { layout } from "./store";

export interface AreaParts {
  Panel: () => JSX.Element | null;
  Sidebar: () => JSX.Element | null;
}

export interface AreaEntry {
  /** The area's panel and sidebar, imported when the area is first shown. */
  parts: () => Promise<AreaParts>;
  /** The module that answers for a tab's unsaved work (its restored drafts among them): it
   * loads once a tab of the area is open, whichever area is on screen. */
  tabGuard?: () => Promise<unknown>;
}

interface Registered {
  parts: LazyModule<AreaParts>;
  tabGuard: (() => Promise<unknown>) | undefined;
}

let registered: Partial<Record<Area, Registered>> = {};

/** Raised each time the guards of the open tabs have loaded, so unsaved marks are drawn again. */
export const tabGuardsLoaded = signal(0);

/** Loads the guards of the tabs open in the layout. */
export function loadTabGuards(): Promise<void> {
  const l = layout.peek();
  const areas = [...new Set(l ? l.tabs.map((t) => kindArea(t.kind)) : [])];
  const loads = areas.flatMap((a) => registered[a]?.tabGuard ?? []);
  if (loads.length === 0) return Promise.resolve();
  return Promise.all(loads.map((load) => load())).then(() => {
    tabGuardsLoaded.value = tabGuardsLoaded.peek() + 1;
  });
}

let watching = false;

/** Makes the areas known to the frame; every area has its entry. */
export function registerAreas(entries: Record<Area, AreaEntry>): void {
  registered = {};
  for (const [area, entry] of Object.entries(entries) as [Area, AreaEntry][])
    registered[area] = { parts: lazyModule(entry.parts), tabGuard: entry.tabGuard };
  if (watching) return;
  watching = true;
  effect(() => {
    void layout.value;
    loadTabGuards().catch(toastError);
  });
}

/** The area's panel and sidebar once they have arrived, else undefined (and the import
 * starts); nothing before the areas are registered. Subscribes. */
export function areaParts(area: Area): AreaParts | undefined {
  return registered[area]?.parts.current();
}

/**
 * Loads the areas not shown yet, one at a time while the page is idle, so that an area's first
 * opening draws it instead of waiting for its code.
 */
export function preloadAreas(idle?: (fn: () => void) => void): void {
  loadWhenIdle(
    Object.values(registered).map((r) => r.parts.load),
    idle,
  );
}
