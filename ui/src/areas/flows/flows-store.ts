// State of the flows area: the workspace's flows, the names of what their steps use, and
// what each flow tab shows.

import { signal } from "@preact/signals";
import { activateTab, activeTab, openTab, renameTab } from "../../app/layout";
import { activeWorkspace, layout, updateLayout } from "../../app/store";
import { apiSavedRequestSummaries, apiSavedRequestSummariesOf } from "../../native/commands/api";
import { dbConnectionsList, dbConnectionsOf } from "../../native/commands/db";
import { flowGet, flowList, type FlowDefinition } from "../../native/commands/flows";
import { connectionsList, connectionsOf, taskGet, tasksList } from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { focusWhenShown } from "../../ui/focus";
import { formDrafts } from "../../ui/form-drafts";
import { confirmDiscard } from "../../ui/services";
import type { RecordChange } from "../../native/record-changes";
import { followRecords, loadTickets, readAgain, retitleTabs, withChanged } from "../connections/follow";
import { followById, latestChangeFirst, sortedWithChanged, wholeListAt } from "../../ui/follow-by-id";
import { NO_RESOURCES, type KnownResources } from "./flow-model";
import { taskBefore } from "../tasks/tasks-model";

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
/** The workspace whose flows the list holds, and the whole readings of it running. */
let flowsListedFor = "";
let flowsReads = 0;

function showFlows(ws: string, list: FlowDefinition[]): void {
  flows.value = list;
  flowsListedFor = ws;
  flowsError.value = null;
  retitleTabs("flow", tabViews.peek(), (view) => (view.kind !== "home" && view.flowId && !flowById(view.flowId) ? null : titleOf(view)));
}

export async function loadFlows(): Promise<void> {
  const ws = workspaceId();
  if (!ws) return;
  try {
    const latest = flowsLoad();
    flowsReads++;
    const list = await flowList(ws).finally(() => flowsReads--);
    if (ws !== workspaceId() || !latest()) return;
    showFlows(ws, list);
  } catch (e) {
    flowsError.value = errorText(e);
  }
}

/** The flows among these ids, each read by itself; a read that fails (not as gone) fails them all. */
async function flowsOf(ws: string, ids: readonly string[]): Promise<FlowDefinition[]> {
  const read = await Promise.all(ids.map((id) => readAgain(() => flowGet(ws, id))));
  if (read.some((f) => f === undefined)) throw new Error("a flow could not be read");
  return read.filter((f): f is FlowDefinition => !!f);
}

/** Past this many flows changed in one batch, the list is read whole again (a flow is read by itself). */
const WHOLE_FLOWS_AT = 50;

// The list, and the names the definitions' steps are checked against, follow their changes,
// whoever made them. The list is the latest change first: a flow changed comes first, the one
// changed last before the others. A batch that comes while the whole list is read reads it
// again: the answer on its way is older than the batch.
followRecords(["flow"], (changes) =>
  flowsReads > 0 ? loadFlows() : followById(changes, {
    workspaceId,
    listed: () => ({ workspaceId: flowsListedFor, size: flows.peek().length }),
    readOf: flowsOf,
    mostById: WHOLE_FLOWS_AT,
    readAll: loadFlows,
    apply: (changed) => {
      const before = flows.peek();
      const listed = new Set(before.map((f) => f.id));
      if (![...changed].some(([id, f]) => f || listed.has(id))) return;
      const first = [...changed.values()].filter((f): f is FlowDefinition => !!f).reverse();
      showFlows(flowsListedFor, [...first, ...before.filter((f) => !changed.has(f.id))]);
    },
  }),
);
followRecords(["apiRequest", "connection", "sshTask"], (changes) => (resources.peek() === NO_RESOURCES ? undefined : followResources(changes)));

/** The workspace whose resources were read last. */
let resourcesOf = "";

/** A name of the lists, with what gives its place there: connections the latest change first, tasks by their place. */
type DatedName = { id: string; name: string; updatedAt: string };
type PlacedName = { id: string; name: string; sortOrder: number };

const named = async <T extends { id: string; name: string }, N>(load: Promise<T[]>, pick: (x: T) => N) => {
  try {
    return (await load).map(pick);
  } catch {
    return null;
  }
};
const justName = (x: { id: string; name: string }) => ({ id: x.id, name: x.name });
const datedName = (x: DatedName): DatedName => ({ id: x.id, name: x.name, updatedAt: x.updatedAt });
const placedName = (x: PlacedName): PlacedName => ({ id: x.id, name: x.name, sortOrder: x.sortOrder });

/** Names of the requests, connections and tasks steps may use; a list that fails stays unknown. */
export async function loadResources(): Promise<void> {
  const ws = workspaceId();
  if (!ws) return;
  const [apiRequests, databaseConnections, sshTasks, sshConnections] = await Promise.all([
    named(apiSavedRequestSummaries(ws), justName),
    named(dbConnectionsList(ws), datedName),
    named(tasksList(ws), placedName),
    named(connectionsList(ws), datedName),
  ]);
  resources.value = { apiRequests, databaseConnections, sshTasks, sshConnections };
  resourcesOf = ws;
}

/** Past this many tasks changed in one batch, their names are read whole again (a task is read by itself). */
const WHOLE_TASKS_AT = 50;

/** What a batch makes of a names list as it is then; undefined: the batch leaves it as it is. */
type NamesChange<T> = ((current: readonly T[] | null) => readonly T[] | null) | undefined;

/**
 * One names list after a batch that changed `changed` of it (id to its last change): the
 * records not deleted are read, to be put in their places (one not read is gone); the list is
 * read whole when that is cheaper, when it is unknown (its last reading failed) or when the
 * reading by id fails.
 */
async function followNames<T extends { id: string }>(
  listed: readonly T[] | null,
  changed: ReadonlyMap<string, string>,
  wholeAt: number,
  readOf: (ids: string[]) => Promise<T[]>,
  readAll: () => Promise<T[] | null>,
  put: (list: readonly T[], changed: ReadonlyMap<string, T | null>) => T[],
): Promise<NamesChange<T>> {
  if (changed.size === 0) return undefined;
  const whole = async (): Promise<NamesChange<T>> => {
    const list = await readAll();
    return () => list;
  };
  if (!listed || changed.size > wholeAt) return whole();
  const ids = [...changed].filter(([, change]) => change !== "deleted").map(([id]) => id);
  let got: T[];
  try {
    got = ids.length > 0 ? await readOf(ids) : [];
  } catch {
    return whole();
  }
  const now = new Map<string, T | null>([...changed.keys()].map((id) => [id, null]));
  for (const r of got) if (now.has(r.id)) now.set(r.id, r);
  return (current) => (current && (current.some((r) => now.has(r.id)) || [...now.values()].some((r) => r)) ? put(current, now) : current);
}

/** The live tasks among these ids, each read by itself; a read that fails (not as gone) fails them all. */
async function tasksOf(ws: string, ids: readonly string[]): Promise<PlacedName[]> {
  const read = await Promise.all(ids.map((id) => readAgain(() => taskGet(ws, id))));
  if (read.some((r) => r === undefined)) throw new Error("a task could not be read");
  return read.flatMap((r) => (r && !r.task.deletedAt ? [placedName(r.task)] : []));
}

/**
 * Follows a batch of changes of what the steps use: the requests, connections and tasks named
 * are read by id and put in their places (a workspace may hold tens of thousands of requests);
 * a list is read whole when that is cheaper or its reading fails, everything for a workspace changed.
 */
async function followResources(changes: readonly RecordChange[]): Promise<void> {
  const ws = workspaceId();
  const changedOf = (type: string) => new Map(changes.filter((c) => c.entityType === type).map((c) => [c.entityId, c.change]));
  const [requests, connections, tasks] = [changedOf("apiRequest"), changedOf("connection"), changedOf("sshTask")];
  const was = resources.peek();
  if (resourcesOf !== ws || !was.apiRequests || changes.some((c) => c.entityType === "workspace")) return loadResources();
  // The lists hold the names with their places, as loadResources read them.
  const databaseListed = was.databaseConnections as DatedName[] | null;
  const sshListed = was.sshConnections as DatedName[] | null;
  const tasksListed = was.sshTasks as PlacedName[] | null;
  const byLatest = (list: readonly DatedName[], changed: ReadonlyMap<string, DatedName | null>) => sortedWithChanged(list, changed, latestChangeFirst);
  const [apiRequests, databaseConnections, sshConnections, sshTasks] = await Promise.all([
    followNames(
      was.apiRequests,
      requests,
      wholeListAt(was.apiRequests.length),
      (ids) => apiSavedRequestSummariesOf(ws, ids).then((l) => l.map(justName)),
      () => named(apiSavedRequestSummaries(ws), justName),
      withChanged,
    ),
    followNames(
      databaseListed,
      connections,
      wholeListAt(databaseListed?.length ?? 0),
      (ids) => dbConnectionsOf(ws, ids).then((l) => l.map(datedName)),
      () => named(dbConnectionsList(ws), datedName),
      byLatest,
    ),
    followNames(
      sshListed,
      connections,
      wholeListAt(sshListed?.length ?? 0),
      (ids) => connectionsOf(ws, ids).then((l) => l.map(datedName)),
      () => named(connectionsList(ws), datedName),
      byLatest,
    ),
    followNames(tasksListed, tasks, WHOLE_TASKS_AT, (ids) => tasksOf(ws, ids), () => named(tasksList(ws), placedName), (list, changed) => sortedWithChanged(list, changed, taskBefore)),
  ]);
  // Each list the batch changed, as it is now; a workspace switched meanwhile drops it all.
  if (ws !== workspaceId() || resourcesOf !== ws) return;
  const now = resources.peek();
  const next = <T>(change: NamesChange<T>, current: readonly T[] | null) => (change ? (change(current) as T[] | null) : (current as T[] | null));
  resources.value = {
    apiRequests: next(apiRequests, now.apiRequests),
    databaseConnections: next(databaseConnections, now.databaseConnections as DatedName[] | null),
    sshConnections: next(sshConnections, now.sshConnections as DatedName[] | null),
    sshTasks: next(sshTasks, now.sshTasks as PlacedName[] | null),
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
