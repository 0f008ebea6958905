// State of the flows area: the workspace's flows, the names of what their steps use, and
// what each flow tab shows.

import { signal } from "@preact/signals";
import { activeTab, renameTab } from "../../app/layout";
import { activeWorkspace, layout, updateLayout } from "../../app/store";
import { apiSavedRequests } from "../../native/commands/api";
import { dbConnectionsList } from "../../native/commands/db";
import { flowList, type FlowDefinition } from "../../native/commands/flows";
import { connectionsList, tasksList } from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { focusWhenShown } from "../../ui/focus";
import { formDrafts } from "../../ui/form-drafts";
import { confirmDiscard } from "../../ui/services";
import { followRecords, loadTickets, retitleTabs } from "../connections/follow";
import { NO_RESOURCES, type KnownResources } from "./flow-model";

export type FlowPage = "definition" | "run" | "runs";

export type FlowView = { kind: "home" } | { kind: "flow"; flowId: string | null; page: FlowPage } | { kind: "run"; flowId: string; runId: string };

export const flows = signal<FlowDefinition[]>([]);
export const flowsError = signal<string | null>(null);
export const resources = signal<KnownResources>(NO_RESOURCES);
export const tabViews = signal<Record<string, FlowView>>({});

export function workspaceId(): string {
  return activeWorkspace.value?.id ?? "";
}

const flowsLoad = loadTickets();

export async function loadFlows(): Promise<void> {
  const ws = workspaceId();
  if (!ws) return;
  try {
    const latest = flowsLoad();
    const list = await flowList(ws);
    if (ws !== workspaceId() || !latest()) return;
    flows.value = list;
    flowsError.value = null;
    retitleTabs("flow", tabViews.peek(), (view) => (view.kind !== "home" && view.flowId && !flowById(view.flowId) ? null : titleOf(view)));
  } catch (e) {
    flowsError.value = errorText(e);
  }
}

// The list, and the names the definitions' steps are checked against, follow their changes,
// whoever made them.
followRecords(["flow"], () => loadFlows());
followRecords(["apiRequest", "connection", "sshTask"], () => (resources.peek() === NO_RESOURCES ? undefined : loadResources()));

/** Names of the requests, connections and tasks steps may use; a list that fails stays unknown. */
export async function loadResources(): Promise<void> {
  const ws = workspaceId();
  if (!ws) return;
  const named = async <T extends { id: string; name: string }>(load: Promise<T[]>) => {
    try {
      return (await load).map((x) => ({ id: x.id, name: x.name }));
    } catch {
      return null;
    }
  };
  const [apiRequests, databaseConnections, sshTasks, sshConnections] = await Promise.all([
    named(apiSavedRequests(ws)),
    named(dbConnectionsList(ws)),
    named(tasksList(ws)),
    named(connectionsList(ws)),
  ]);
  resources.value = { apiRequests, databaseConnections, sshTasks, sshConnections };
}

export function flowById(id: string | null): FlowDefinition | undefined {
  return id ? flows.value.find((f) => f.id === id) : undefined;
}

export function currentTabId(): string | null {
  const l = layout.value;
  const tab = l ? activeTab(l) : undefined;
  return tab?.kind === "flow" ? tab.id : null;
}

export function currentView(): FlowView {
  const id = currentTabId();
  return (id && (tabViews.value[id] ?? typedView(id))) || { kind: "home" };
}

/** A tab that comes back with a definition typed in it shows that definition again. */
function typedView(tabId: string): FlowView | undefined {
  const typed = formDrafts.typedIn(tabId, "flow");
  return typed ? { kind: "flow", flowId: typed.recordId, page: "definition" } : undefined;
}

function titleOf(view: FlowView): string {
  if (view.kind === "home") return "Flows";
  const name = flowById(view.flowId)?.name;
  if (view.kind === "run") return `Run · ${name ?? "flow"}`;
  return name ?? "New flow";
}

/** Shows the view in the active flow tab and names the tab after it. */
export function show(view: FlowView): void {
  const id = currentTabId();
  if (!id) return;
  tabViews.value = { ...tabViews.value, [id]: view };
  updateLayout((l) => renameTab(l, id, titleOf(view)));
}

/** Opens a flow's definition (a new flow's with null) once unsaved edits are settled; a new
 * flow gets the keyboard in its definition. */
export async function openFlow(flowId: string | null): Promise<void> {
  if (!(await confirmDiscard())) return;
  show({ kind: "flow", flowId, page: "definition" });
  if (flowId === null) focusWhenShown(() => document.querySelector<HTMLElement>("#tab-panel .flow-json-editor .cm-content"));
}
