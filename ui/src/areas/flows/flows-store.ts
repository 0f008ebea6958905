// State of the flows area: the workspace's flows, the names of what their steps use, and
// what each flow tab shows.

import { signal } from "@preact/signals";
import { activateTab, activeTab, openTab, renameTab } from "../../app/layout";
import { activeWorkspace, layout, updateLayout } from "../../app/store";
import { apiSavedRequestSummaries, apiSavedRequestSummariesOf } from "../../native/commands/api";
import { dbConnectionsList } from "../../native/commands/db";
import { flowList, type FlowDefinition } from "../../native/commands/flows";
import { connectionsList, tasksList } from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { focusWhenShown } from "../../ui/focus";
import { formDrafts } from "../../ui/form-drafts";
import { confirmDiscard } from "../../ui/services";
import type { RecordChange } from "../../native/record-changes";
import { followRecords, loadTickets, retitleTabs, withChanged } from "../connections/follow";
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
followRecords(["apiRequest", "connection", "sshTask"], (changes) => (resources.peek() === NO_RESOURCES ? undefined : followResources(changes)));

/** The workspace whose resources were read last. */
let resourcesOf = "";

const named = async <T extends { id: string; name: string }>(load: Promise<T[]>) => {
  try {
    return (await load).map((x) => ({ id: x.id, name: x.name }));
  } catch {
    return null;
  }
};

/** Names of the requests, connections and tasks steps may use; a list that fails stays unknown. */
export async function loadResources(): Promise<void> {
  const ws = workspaceId();
  if (!ws) return;
  const [apiRequests, databaseConnections, sshTasks, sshConnections] = await Promise.all([
    named(apiSavedRequestSummaries(ws)),
    named(dbConnectionsList(ws)),
    named(tasksList(ws)),
    named(connectionsList(ws)),
  ]);
  resources.value = { apiRequests, databaseConnections, sshTasks, sshConnections };
  resourcesOf = ws;
}

/** Past this many requests changed in one batch, their names are read whole again. */
const WHOLE_REQUESTS_AT = 200;

/**
 * Follows a batch of changes of what the steps use: the requests named are read (a workspace
 * may hold tens of thousands), the connections or the tasks whole when one of them changed;
 * everything whole when that is cheaper or a read fails.
 */
async function followResources(changes: readonly RecordChange[]): Promise<void> {
  const ws = workspaceId();
  const ids = [...new Set(changes.filter((c) => c.entityType === "apiRequest").map((c) => c.entityId))];
  const types = new Set(changes.map((c) => c.entityType));
  if (resourcesOf !== ws || !resources.peek().apiRequests || types.has("workspace") || ids.length > WHOLE_REQUESTS_AT) return loadResources();
  const [read, databaseConnections, sshConnections, sshTasks] = await Promise.all([
    ids.length > 0 ? apiSavedRequestSummariesOf(ws, ids).catch(() => undefined) : [],
    types.has("connection") ? named(dbConnectionsList(ws)) : undefined,
    types.has("connection") ? named(connectionsList(ws)) : undefined,
    types.has("sshTask") ? named(tasksList(ws)) : undefined,
  ]);
  if (read === undefined) return loadResources();
  const now = resources.peek();
  if (ws !== workspaceId() || resourcesOf !== ws || !now.apiRequests) return;
  // A request named and not read is gone.
  const requests = new Map<string, { id: string; name: string } | null>(ids.map((id) => [id, null]));
  for (const r of read) requests.set(r.id, { id: r.id, name: r.name });
  resources.value = {
    apiRequests: requests.size > 0 ? withChanged(now.apiRequests, requests) : now.apiRequests,
    databaseConnections: databaseConnections === undefined ? now.databaseConnections : databaseConnections,
    sshConnections: sshConnections === undefined ? now.sshConnections : sshConnections,
    sshTasks: sshTasks === undefined ? now.sshTasks : sshTasks,
  };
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
  if (!id) return { kind: "home" };
  const shown = tabViews.value[id];
  if (shown) return shown;
  const typed = typedView(id);
  // The tab keeps showing it once what was typed is saved or discarded.
  if (typed) queueMicrotask(() => tabViews.peek()[id] || (tabViews.value = { ...tabViews.peek(), [id]: typed }));
  return typed ?? { kind: "home" };
}

/** The flow forms of a tab: its definitions, step forms and run inputs typed. */
const flowFormsIn = (tabId: string) =>
  formDrafts.list().filter((d) => d.tabId === tabId && (d.editor === "flow" || d.editor === "flow-step" || (d.editor === "flow-run" && !!d.recordId)));

/**
 * A tab that comes back with a definition (or run inputs) typed in it shows that page again:
 * the one of the flow the tab is named after, when the tab holds more than one.
 */
function typedView(tabId: string): FlowView | undefined {
  const typed = flowFormsIn(tabId);
  if (typed.length === 0) return undefined;
  const title = layout.value?.tabs.find((t) => t.id === tabId)?.title;
  const pageOf = (d: (typeof typed)[number]): FlowPage => (d.editor === "flow-run" ? "run" : "definition");
  const named = typed.find((d) => titleOf({ kind: "flow", flowId: d.recordId, page: pageOf(d) }) === title) ?? typed[0]!;
  return named.editor === "flow-run" && named.recordId
    ? { kind: "flow", flowId: named.recordId, page: "run" }
    : { kind: "flow", flowId: named.recordId, page: "definition" };
}

/** Whether the tab holds a flow typed and not saved other than the view's (showing the view there would hide it). */
function hidesTyped(tabId: string, view: FlowView): boolean {
  const shown = view.kind === "home" ? undefined : view.flowId;
  return flowFormsIn(tabId).some((d) => d.recordId !== shown);
}

/** The flow tab that shows the flow, if one does. */
function tabShowing(flowId: string): string | undefined {
  const views = tabViews.peek();
  return layout.peek()?.tabs.find((t) => {
    if (t.kind !== "flow") return false;
    const view = views[t.id] ?? typedView(t.id);
    return view !== undefined && view.kind !== "home" && view.flowId === flowId;
  })?.id;
}

function titleOf(view: FlowView): string {
  if (view.kind === "home") return "Flows";
  const name = flowById(view.flowId)?.name;
  if (view.kind === "run") return `Run · ${name ?? "flow"}`;
  return name ?? "New flow";
}

/**
 * Shows the view in the active flow tab and names the tab after it; in a new flow tab when the
 * active one holds another flow typed and not saved, unless `replace` says that work is done
 * with (saved, deleted or discarded).
 */
export function show(view: FlowView, replace = false): void {
  if (!currentTabId()) return;
  if (!replace && hidesTyped(currentTabId()!, view)) updateLayout((l) => openTab(l, "flow", titleOf(view)));
  const id = currentTabId()!;
  tabViews.value = { ...tabViews.value, [id]: view };
  updateLayout((l) => renameTab(l, id, titleOf(view)));
}

/** Opens a flow's definition (a new flow's with null): in the tab that shows it already, if one
 * does; a new flow gets the keyboard in its definition. */
export async function openFlow(flowId: string | null): Promise<void> {
  const open = flowId ? tabShowing(flowId) : undefined;
  if (open) {
    if (open !== currentTabId() && !(await confirmDiscard())) return;
    updateLayout((l) => activateTab(l, open));
    if (tabViews.peek()[open]?.kind !== "flow") show({ kind: "flow", flowId, page: "definition" });
    return;
  }
  if (!(await confirmDiscard())) return;
  show({ kind: "flow", flowId, page: "definition" });
  if (flowId === null) focusWhenShown(() => document.querySelector<HTMLElement>("#tab-panel .flow-json-editor .cm-content"));
}
