// The sidebar and the tab panel of each area.

import type { JSX } from "preact";
import { areaParts } from "./area-registry";
import { type Area, activeTab, kindArea } from "./layout";
import { layout } from "./store";

export function AreaSidebar({ area }: { area: Area }): JSX.Element | null {
  const Sidebar = areaParts(area)?.Sidebar;
  return Sidebar ? <Sidebar /> : null;
}

export function AreaPanel({ area }: { area: Area }): JSX.Element | null {
  // The Tasks area has no tabs of its own; elsewhere the active tab decides.
  const tab = layout.value ? activeTab(layout.value) : undefined;
  const shown = area === "tasks" ? "tasks" : tab ? kindArea(tab.kind) : area;
  const Panel = areaParts(shown)?.Panel;
  return Panel ? <Panel /> : null;
}
