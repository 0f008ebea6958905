// The sidebar and the tab panel of each area.

import type { JSX } from "preact";
import { type Area, activeTab, kindArea } from "./layout";
import { layout } from "./store";
import { DbPanel } from "../areas/db/DbPanel";
import { DbSidebar } from "../areas/db/DbSidebar";
import { ApiPanel } from "../areas/api/ApiPanel";
import { ApiSidebar } from "../areas/api/ApiSidebar";
import { FlowsPanel } from "../areas/flows/FlowsPanel";
import { FlowsSidebar } from "../areas/flows/FlowsSidebar";
import { SshPanel } from "../areas/ssh/SshPanel";
import { SshSidebar } from "../areas/ssh/SshSidebar";
import { TasksPanel } from "../areas/tasks/TasksPanel";
import { TasksSidebar } from "../areas/tasks/TasksSidebar";

const SIDEBARS: Record<Area, () => JSX.Element> = {
  api: ApiSidebar,
  database: DbSidebar,
  ssh: SshSidebar,
  tasks: TasksSidebar,
  flows: FlowsSidebar,
};

const PANELS: Record<Area, () => JSX.Element> = {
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
