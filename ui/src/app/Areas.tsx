// The sidebar and the tab panel of each area.

import { effect, signal } from "@preact/signals";
import type { JSX } from "preact";
import { toastError } from "../ui/services";
import { type Area, activeTab, kindArea } from "./layout";
import { layout } from "./store";
import { lazyComponent, lazyModule } from "./lazy";

// Each area's code comes in when the area is first shown, or when a tab of its kind is open
// (its module keeps the tab's unsaved work).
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

/** Raised each time the areas of the open tabs have loaded, so unsaved marks are drawn again. */
export const tabAreasLoaded = signal(0);

/** Loads the areas of the tabs open in the layout: their modules answer for unsaved work. */
export function loadTabAreas(): Promise<void> {
  const l = layout.peek();
  const areas = new Set(l ? l.tabs.map((t) => kindArea(t.kind)) : []);
  return Promise.all([...areas].map((a) => AREA_MODULES[a].load())).then(() => {
    tabAreasLoaded.value = tabAreasLoaded.peek() + 1;
  });
}

effect(() => {
  void layout.value;
  loadTabAreas().catch(toastError);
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
