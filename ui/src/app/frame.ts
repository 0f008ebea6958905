// Frame actions that combine the view with the layout.

import { activateTab, areaKind, closeTab, cycleTab, kindArea, openTab, type Area } from "./layout";
import { go, layout, updateLayout, view } from "./store";

export async function openArea(area: Area): Promise<void> {
  await go({ kind: "area", area });
  if (view.value.kind !== "area" || view.value.area !== area) return;
  const kind = areaKind(area);
  const current = layout.value;
  if (!current) return;
  const active = current.tabs.find((t) => t.id === current.activeTabId);
  if (active?.kind === kind) return;
  const first = current.tabs.find((t) => t.kind === kind);
  if (first) updateLayout((l) => activateTab(l, first.id));
}

export async function showTab(tabId: string): Promise<void> {
  const tab = layout.value?.tabs.find((t) => t.id === tabId);
  if (!tab) return;
  const area = view.value.kind === "area" && view.value.area === "tasks" && tab.kind === "ssh" ? "tasks" : kindArea(tab.kind);
  await go({ kind: "area", area });
  if (view.value.kind === "area") updateLayout((l) => activateTab(l, tabId));
}

export function newTab(): void {
  const area = view.value.kind === "area" ? view.value.area : "api";
  updateLayout((l) => openTab(l, areaKind(area)));
}

export function closeActiveTab(): void {
  updateLayout((l) => closeTab(l, l.activeTabId));
}

export async function cycle(step: number): Promise<void> {
  const current = layout.value;
  if (!current) return;
  const next = cycleTab(current, step);
  await showTab(next.activeTabId);
}
