// The sidebar and the tab panel of each area.

import { effect, signal } from "@preact/signals";
import type { JSX } from "preact";
import { toastError } from "../ui/services";
import { type Area, activeTab, kindArea } from "./layout";
import { layout } from "./store";
import { lazyComponent, lazyModule } from "./lazy";

// Each area's code comes in when the area is first shown.
const AREA_MODULES = {
  api: lazyModule(() => Promise.all([import("../areas/api/ApiPanel"), import("../areas/api/ApiSidebar")])),
  database: lazyModule(() => Promise.all([import("../areas/db/DbPanel"), import("../areas/db/DbSidebar")])),
  ssh: lazyModule(() => Promise.all([import("../areas/ssh/SshPanel"), import("../areas/ssh/SshSidebar")])),
  tasks: lazyModule(() => Promise.all([import("../areas/tasks/TasksPanel"), import("../areas/tasks/TasksSidebar")])),
  flows: lazyModule(() => Promise.all([import("../areas/flows/FlowsPanel"), import("../areas/flows/FlowsSidebar")])),
};

const ApiPanel = lazyComponent(AREA_MODULES.api, ([m]) => m.ApiPanel);
const ApiSidebar = lazyComponent(AREA_MODULES.api, ([, m]) => m.ApiSidebar);
const DbPanel = lazyComponent(AREA_MODULES.database, ([m]) => m.DbPanel);
const DbSidebar = lazyComponent(AREA_MODULES.database, ([, m]) => m.DbSidebar);
const SshPanel = lazyComponent(AREA_MODULES.ssh, ([m]) => m.SshPanel);
const SshSidebar = lazyComponent(AREA_MODULES.ssh, ([, m]) => m.SshSidebar);
const TasksPanel = lazyComponent(AREA_MODULES.tasks, ([m]) => m.TasksPanel);
const TasksSidebar = lazyComponent(AREA_MODULES.tasks, ([, m]) => m.TasksSidebar);
const FlowsPanel = lazyComponent(AREA_MODULES.flows, ([m]) => m.FlowsPanel);
const FlowsSidebar = lazyComponent(AREA_MODULES.flows, ([, m]) => m.FlowsSidebar);

// The modules that answer for a tab's unsaved work (its restored drafts among them), by the
// area of the tab: they load once a tab of their kind is open, whichever area is on screen.
const TAB_GUARDS: Partial<Record<Area, () => Promise<unknown>>> = {
  api: () => import("../areas/api/state"),
  database: () => import("../areas/db/db-store"),
};

/** Raised each time the guards of the open tabs have loaded, so unsaved marks are drawn again. */
export const tabGuardsLoaded = signal(0);

/** Loads the guards of the tabs open in the layout. */
export function loadTabGuards(): Promise<void> {
  const l = layout.peek();
  const loads = [...new Set(l ? l.tabs.map((t) => kindArea(t.kind)) : [])].flatMap((a) => TAB_GUARDS[a] ?? []);
  if (loads.length === 0) return Promise.resolve();
  return Promise.all(loads.map((load) => load())).then(() => {
    tabGuardsLoaded.value = tabGuardsLoaded.peek() + 1;
  });
}

effect(() => {
  void layout.value;
  loadTabGuards().catch(toastError);
});

const SIDEBARS: Record<Area, () => JSX.Element | null> = {
  api: ApiSidebar,
  database: DbSidebar,
  ssh: SshSidebar,
  tasks: TasksSidebar,
  flows: FlowsSidebar,
};

const PANELS: Record<Area, () => JSX.Element | null> = {
  api: ApiPanel,
  database: DbPanel,
  ssh: SshPanel,
  tasks: TasksPanel,
  flows: FlowsPanel,
};

export function AreaSidebar({ area }: { area: Area }): JSX.Element {
  const Sidebar = SIDEBARS[area];
  return <Sidebar />;
}

export function AreaPanel({ area }: { area: Area }): JSX.Element {
  // The Tasks area has no tabs of its own; elsewhere the active tab decides.
  const tab = layout.value ? activeTab(layout.value) : undefined;
  const shown = area === "tasks" ? "tasks" : tab ? kindArea(tab.kind) : area;
  const Panel = PANELS[shown];
  return <Panel />;
}
