// The window layout of one workspace as the page edits it: open tabs, the active tab, the
// sidebar. Pure functions over the WorkspaceLayout record; the store saves the result
// through workspace_layout_update.

import type { LayoutTabKind, WorkspaceLayout, WorkspaceLayoutTab } from "../native/commands/types";

export type Area = "api" | "database" | "ssh" | "tasks" | "flows";

export const AREAS: readonly { id: Area; label: string; kind: LayoutTabKind }[] = [
  { id: "api", label: "API", kind: "api" },
  { id: "database", label: "Databases", kind: "database" },
  { id: "ssh", label: "SSH", kind: "ssh" },
  { id: "tasks", label: "Tasks", kind: "ssh" },
  { id: "flows", label: "Flows", kind: "flow" },
];

export const TAB_KINDS: readonly LayoutTabKind[] = ["api", "ssh", "database", "flow"];

const KIND_TITLES: Record<LayoutTabKind, string> = {
  api: "API Client",
  ssh: "SSH Terminal",
  database: "Database",
  flow: "Flow",
};

export const SIDEBAR_MIN = 180;
export const SIDEBAR_MAX = 640;

export function areaKind(area: Area): LayoutTabKind {
  return AREAS.find((a) => a.id === area)?.kind ?? "api";
}

export function kindArea(kind: string): Area {
  switch (kind) {
    case "database":
      return "database";
    case "ssh":
      return "ssh";
    case "flow":
      return "flows";
    default:
      return "api";
  }
}

export function isTabKind(kind: string): kind is LayoutTabKind {
  return (TAB_KINDS as readonly string[]).includes(kind);
}

export function activeTab(layout: WorkspaceLayout): WorkspaceLayoutTab | undefined {
  return layout.tabs.find((t) => t.id === layout.activeTabId);
}

/** Opens a new tab of `kind` after the others and makes it active. */
export function openTab(layout: WorkspaceLayout, kind: LayoutTabKind, title?: string): WorkspaceLayout {
  const ids = new Set(layout.tabs.map((t) => t.id));
  let n = 2;
  while (ids.has(`${kind}-${n}`)) n++;
  const id = `${kind}-${n}`;
  const sameKind = layout.tabs.filter((t) => t.kind === kind).length;
  const tab: WorkspaceLayoutTab = {
    id,
    title: title?.trim() || (sameKind === 0 ? KIND_TITLES[kind] : `${KIND_TITLES[kind]} ${sameKind + 1}`),
    kind,
  };
  return { ...layout, tabs: [...layout.tabs, tab], activeTabId: id };
}

/**
 * Makes active the tab that something of `kind` opens in: the active tab when it is of that
 * kind and holds no unsaved edits (what it showed is replaced), else a new tab, so that work
 * typed in a tab is never replaced without a question.
 */
export function tabToOpenIn(layout: WorkspaceLayout, kind: LayoutTabKind, unsaved: (tabId: string) => boolean, title?: string): WorkspaceLayout {
  const tab = activeTab(layout);
  if (tab && tab.kind === kind && !unsaved(tab.id)) return layout;
  return openTab(layout, kind, title);
}

/** Closes a tab; the last tab stays open, since a layout always keeps one. */
export function closeTab(layout: WorkspaceLayout, tabId: string): WorkspaceLayout {
  const index = layout.tabs.findIndex((t) => t.id === tabId);
  if (index < 0 || layout.tabs.length <= 1) return layout;
  const tabs = layout.tabs.filter((t) => t.id !== tabId);
  let activeTabId = layout.activeTabId;
  if (activeTabId === tabId) activeTabId = (tabs[index] ?? tabs[index - 1] ?? tabs[0]!).id;
  return { ...layout, tabs, activeTabId };
}

export function activateTab(layout: WorkspaceLayout, tabId: string): WorkspaceLayout {
  if (layout.activeTabId === tabId || !layout.tabs.some((t) => t.id === tabId)) return layout;
  return { ...layout, activeTabId: tabId };
}

/** Moves the active tab by `step` places, wrapping around (Ctrl+Tab, Ctrl+Shift+Tab). */
export function cycleTab(layout: WorkspaceLayout, step: number): WorkspaceLayout {
  const count = layout.tabs.length;
  if (count < 2) return layout;
  const index = Math.max(0, layout.tabs.findIndex((t) => t.id === layout.activeTabId));
  const next = (((index + step) % count) + count) % count;
  return activateTab(layout, layout.tabs[next]!.id);
}

/** Moves a tab to another position (drag and drop, or keyboard reordering). */
export function moveTab(layout: WorkspaceLayout, tabId: string, toIndex: number): WorkspaceLayout {
  const from = layout.tabs.findIndex((t) => t.id === tabId);
  if (from < 0) return layout;
  const target = Math.min(Math.max(0, toIndex), layout.tabs.length - 1);
  if (target === from) return layout;
  const tabs = [...layout.tabs];
  const [tab] = tabs.splice(from, 1);
  tabs.splice(target, 0, tab!);
  return { ...layout, tabs };
}

export function renameTab(layout: WorkspaceLayout, tabId: string, title: string): WorkspaceLayout {
  const clean = title.trim();
  if (!clean) return layout;
  return { ...layout, tabs: layout.tabs.map((t) => (t.id === tabId ? { ...t, title: clean } : t)) };
}

export function setSidebarWidth(layout: WorkspaceLayout, kind: LayoutTabKind, width: number): WorkspaceLayout {
  const clamped = Math.round(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, width)));
  if (layout.sidebarWidths[kind] === clamped) return layout;
  return { ...layout, sidebarWidths: { ...layout.sidebarWidths, [kind]: clamped } };
}

export function setSidebarCollapsed(layout: WorkspaceLayout, collapsed: boolean): WorkspaceLayout {
  return layout.sidebarCollapsed === collapsed ? layout : { ...layout, sidebarCollapsed: collapsed };
}

/**
 * Makes a layout that native would refuse usable again: tabs of unknown kind or without id
 * or title are dropped, one default tab stands in for an empty list, and the active tab
 * names an open one.
 */
export function sanitizeLayout(layout: WorkspaceLayout): WorkspaceLayout {
  const seen = new Set<string>();
  let tabs = layout.tabs.filter((t) => {
    const ok = t.id.trim() !== "" && t.title.trim() !== "" && isTabKind(t.kind) && !seen.has(t.id);
    seen.add(t.id);
    return ok;
  });
  let changed = tabs.length !== layout.tabs.length;
  if (tabs.length === 0) tabs = [{ id: "api-main", title: KIND_TITLES.api, kind: "api" }];
  const activeTabId = tabs.some((t) => t.id === layout.activeTabId) ? layout.activeTabId : tabs[0]!.id;
  changed ||= activeTabId !== layout.activeTabId;
  if (!changed) return layout;
  return { ...layout, tabs, activeTabId };
}

/** The fields that the layout commands store; equal fields mean nothing to save. */
export function persistedFields(layout: WorkspaceLayout): string {
  return JSON.stringify([
    layout.sidebarCollapsed,
    layout.activeTabId,
    layout.tabs.map((t) => [t.id, t.title, t.kind]),
    layout.selectedApiRequestId,
    layout.selectedDatabaseConnectionId,
    layout.selectedSshConnectionId,
    [layout.sidebarWidths.api, layout.sidebarWidths.ssh, layout.sidebarWidths.database, layout.sidebarWidths.flow],
    layout.bottomPanelHeight,
    layout.rightInspectorWidth,
  ]);
}

export function sameLayout(a: WorkspaceLayout, b: WorkspaceLayout): boolean {
  return a.workspaceId === b.workspaceId && persistedFields(a) === persistedFields(b);
}

/** The `layout` argument of workspace_layout_update, with exactly the record's keys. */
export function layoutArgument(layout: WorkspaceLayout): WorkspaceLayout {
  return {
    workspaceId: layout.workspaceId,
    sidebarCollapsed: layout.sidebarCollapsed,
    activeTabId: layout.activeTabId,
    tabs: layout.tabs.map((t) => ({ id: t.id, title: t.title, kind: t.kind })),
    selectedApiRequestId: layout.selectedApiRequestId,
    selectedDatabaseConnectionId: layout.selectedDatabaseConnectionId,
    selectedSshConnectionId: layout.selectedSshConnectionId,
    sidebarWidths: {
      api: layout.sidebarWidths.api,
      ssh: layout.sidebarWidths.ssh,
      database: layout.sidebarWidths.database,
      flow: layout.sidebarWidths.flow,
    },
    bottomPanelHeight: layout.bottomPanelHeight,
    rightInspectorWidth: layout.rightInspectorWidth,
    updatedAt: layout.updatedAt,
  };
}
