// Records the page tests answer from their scripted native side.
import type { WorkspaceLayout, WorkspaceLayoutTab } from "../src/native/commands/types";
import { MemoryStorage } from "./memory-storage";

/** A workspace's layout with these tabs, the first one shown unless another is named. */
export function testLayout(workspaceId: string, tabs: WorkspaceLayoutTab[], activeTabId = tabs[0]?.id ?? ""): WorkspaceLayout {
  return {
    workspaceId,
    sidebarCollapsed: false,
    activeTabId,
    tabs,
    selectedApiRequestId: null,
    selectedDatabaseConnectionId: null,
    selectedSshConnectionId: null,
    sidebarWidths: { api: 320, ssh: 248, database: 280, flow: 280 },
    bottomPanelHeight: 220,
    rightInspectorWidth: 300,
    updatedAt: "2026-01-01T00:00:00Z",
  };
}

/** A workspace of the list `workspace_list` answers. */
export const testWorkspace = (id: string, isDefault: boolean) => ({ id, name: id, isDefault, environmentType: "dev", mcpPolicy: "auto" });

/** A native answer of the scripted side: a value, or an error record when `ok` is false. */
export type ScriptedAnswer = { ok: boolean; value: unknown };

/** Makes `win` the page's window with a scripted native side: each command is answered by
 * `answer` a moment later, as the shell replies; the page's storage is kept in memory. */
export function installScriptedNative(win: Record<string, unknown>, answer: (cmd: string, args: Record<string, unknown>) => ScriptedAnswer): void {
  win.webkit = {
    messageHandlers: {
      ostrel: {
        postMessage(text: string) {
          const m = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
          const a = answer(m.cmd, m.args ?? {});
          setTimeout(() => (win.__ostrelIpc as (e: unknown) => void)({ kind: "reply", id: m.id, ok: a.ok, ...(a.ok ? { value: a.value } : { error: a.value }) }), 1);
        },
      },
    },
  };
  (globalThis as unknown as { window: unknown }).window = win;
  (globalThis as unknown as { localStorage: unknown }).localStorage = new MemoryStorage();
}

/** A command the scripted side was asked, with its arguments. */
export type ScriptedCall = { cmd: string; args: Record<string, unknown> };

/** The scripted side's answer for the follow tests: notes each call in `calls`, answers by the
 * test's own cases where `own` gives an answer, else workspaces w1 (active) and w2, w1's layout
 * with `tabs`, no environments, and null for the rest. */
export function scriptedAnswer(
  calls: ScriptedCall[],
  own: (cmd: string, args: Record<string, unknown>) => ScriptedAnswer | undefined,
  tabs: WorkspaceLayoutTab[] = [],
): (cmd: string, args: Record<string, unknown>) => ScriptedAnswer {
  return (cmd, args) => {
    calls.push({ cmd, args });
    const a = own(cmd, args);
    if (a) return a;
    switch (cmd) {
      case "workspace_list":
        return { ok: true, value: { activeWorkspaceId: "w1", workspaces: [testWorkspace("w1", true), testWorkspace("w2", false)] } };
      case "workspace_layout_get":
        return { ok: true, value: testLayout("w1", tabs) };
      case "workspace_environments_list":
        return { ok: true, value: [] };
      default:
        return { ok: true, value: null };
    }
  };
}

/** A record of the program's `records://changed` event. */
export type ChangedRecord = { entityType: string; workspaceId: string; entityId: string; change: string };

/** Delivers the program's event for these records changed, as the shell does. */
export function announceRecords(win: Record<string, unknown>, records: ChangedRecord[]): void {
  (win.__ostrelIpc as (m: unknown) => void)({ kind: "event", event: "records://changed", payload: { records } });
}

/** A record of one entity type changed: its workspace, id and change. */
export type RecordChange = [workspaceId: string, entityId: string, change: string];

/** Delivers the program's event for records of one entity type changed. */
export const recordsAnnouncer =
  (win: Record<string, unknown>, entityType: string) =>
  (...records: RecordChange[]): void =>
    announceRecords(
      win,
      records.map(([workspaceId, entityId, change]) => ({ entityType, workspaceId, entityId, change })),
    );

/** A few timer turns: the page's reads an event started have ended. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 15));
}

/** Answers a followed list's two reads from `listOf`: `listCommand` with the workspace's whole
 * list, `ofCommand` with the records named under its argument `named`. */
export function listAndOf(
  listCommand: string,
  ofCommand: string,
  named: string,
  listOf: (workspaceId: string, ids?: string[]) => unknown,
): (cmd: string, args: Record<string, unknown>) => ScriptedAnswer | undefined {
  return (cmd, args) => {
    if (cmd === listCommand) return { ok: true, value: listOf(args.workspaceId as string) };
    if (cmd === ofCommand) return { ok: true, value: listOf(args.workspaceId as string, args[named] as string[]) };
    return undefined;
  };
}

/** The calls of commands named `prefix...` since the last look (every call is taken off), by
 * name; the `ofCommand` read is shown as `of <ids>`, its ids the list under the argument
 * `named`, or what `named` makes of its arguments. */
export function readingsOf(calls: ScriptedCall[], prefix: string, ofCommand: string, named: string | ((args: Record<string, unknown>) => string)): string[] {
  const ids = typeof named === "string" ? (args: Record<string, unknown>) => (args[named] as string[]).join(" ") : named;
  return calls
    .splice(0)
    .filter((c) => c.cmd.startsWith(prefix))
    .map((c) => (c.cmd === ofCommand ? `of ${ids(c.args)}` : c.cmd));
}

/** The program's event for records of workspace w1 changed, as the shell delivers it, and the
 * page's reads it starts given time to end. */
export async function recordsChanged(win: Record<string, unknown>, ...records: [entityType: string, entityId: string, change: string][]): Promise<void> {
  announceRecords(
    win,
    records.map(([entityType, entityId, change]) => ({ entityType, workspaceId: "w1", entityId, change })),
  );
  const settle = () => new Promise((r) => setTimeout(r, 20));
  await settle();
  await settle();
}
