// Every area of the frame. Each one's code comes in when the area is first shown.

import { registerAreas } from "../app/area-registry";

registerAreas({
  api: {
    parts: () =>
      Promise.all([import("./api/ApiPanel"), import("./api/ApiSidebar")]).then(([p, s]) => ({ Panel: p.ApiPanel, Sidebar: s.ApiSidebar })),
    tabGuard: () => import("./api/state"),
  },
  database: {
    parts: () => Promise.all([import("./db/DbPanel"), import("./db/DbSidebar")]).then(([p, s]) => ({ Panel: p.DbPanel, Sidebar: s.DbSidebar })),
    tabGuard: () => import("./db/db-store"),
  },
  ssh: {
    parts: () => Promise.all([import("./ssh/SshPanel"), import("./ssh/SshSidebar")]).then(([p, s]) => ({ Panel: p.SshPanel, Sidebar: s.SshSidebar })),
  },
  tasks: {
    parts: () =>
      Promise.all([import("./tasks/TasksPanel"), import("./tasks/TasksSidebar")]).then(([p, s]) => ({ Panel: p.TasksPanel, Sidebar: s.TasksSidebar })),
  },
  flows: {
    parts: () =>
      Promise.all([import("./flows/FlowsPanel"), import("./flows/FlowsSidebar")]).then(([p, s]) => ({ Panel: p.FlowsPanel, Sidebar: s.FlowsSidebar })),
  },
});
