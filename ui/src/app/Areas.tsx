// What each area shows until it is built: the sidebar and tab panels say so plainly.

import type { JSX } from "preact";
import { AREAS, type Area, activeTab, kindArea } from "./layout";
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

const PLANS: Record<Area, { sidebar: string; panel: string }> = {
  api: {
    sidebar: "Collections, folders and requests will be listed here.",
    panel: "The request editor and response viewer are not built yet.",
  },
  database: {
    sidebar: "Database connections and their schemas will be listed here.",
    panel: "The SQL editor and results grid are not built yet.",
  },
  ssh: {
    sidebar: "SSH connections and sessions will be listed here.",
    panel: "Terminals and the SFTP browser are not built yet.",
  },
  tasks: {
    sidebar: "SSH tasks will be listed here.",
    panel: "The task editor and task runs are not built yet.",
  },
  flows: {
    sidebar: "Flows will be listed here.",
    panel: "The flow editor and runs are not built yet.",
  },
};

const label = (area: Area) => AREAS.find((a) => a.id === area)?.label ?? area;

export function AreaSidebar({ area }: { area: Area }): JSX.Element {
  if (area === "database") return <DbSidebar />;
  if (area === "api") return <ApiSidebar />;
  if (area === "flows") return <FlowsSidebar />;
  if (area === "ssh") return <SshSidebar />;
  if (area === "tasks") return <TasksSidebar />;
  return (
    <div class="empty-state">
      <h2 class="sidebar-title">{label(area)}</h2>
      <p>{PLANS[area].sidebar}</p>
      <p class="muted">This area is not built yet.</p>
    </div>
  );
}

export function AreaPanel({ area }: { area: Area }): JSX.Element {
  const tab = layout.value ? activeTab(layout.value) : undefined;
  const shown = area === "tasks" ? "tasks" : tab ? kindArea(tab.kind) : area;
  if (shown === "database") return <DbPanel />;
  if (shown === "api") return <ApiPanel />;
  if (shown === "flows") return <FlowsPanel />;
  if (shown === "ssh") return <SshPanel />;
  if (shown === "tasks") return <TasksPanel />;
  return (
    <div id="tab-panel" class="tab-panel" role="tabpanel" aria-labelledby={tab ? `tab-${tab.id}` : undefined} tabIndex={0}>
      <div class="empty-state empty-state-large">
        <h2>{tab?.title ?? label(shown)}</h2>
        <p>{PLANS[shown].panel}</p>
        <p class="muted">This area is not built yet. The tab and its place are kept for this workspace.</p>
      </div>
    </div>
  );
}
