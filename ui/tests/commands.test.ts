// Each typed command function sends the command's exact name and camelCase arguments.
import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import * as environments from "../src/native/commands/environments";
import * as layout from "../src/native/commands/layout";
import * as shell from "../src/native/commands/shell";
import * as variables from "../src/native/commands/variables";
import * as workspace from "../src/native/commands/workspace";
import { createChannel } from "../src/native/index";
import type { WorkspaceLayout } from "../src/native/commands/types";

const posted: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
type Ipc = (envelope: unknown) => void;

before(() => {
  (globalThis as unknown as { window: unknown }).window = {
    webkit: { messageHandlers: { ostrel: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } },
  };
});

async function sent(call: () => Promise<unknown>) {
  const before = posted.length;
  const pending = call();
  const message = posted[before]!;
  const ipc = (globalThis as unknown as { window: { __ostrelIpc: Ipc } }).window.__ostrelIpc;
  ipc({ kind: "reply", id: message.id, ok: true, value: "ok" });
  assert.equal(await pending, "ok");
  return { cmd: message.cmd, args: message.args };
}

const sampleLayout: WorkspaceLayout = {
  workspaceId: "w",
  sidebarCollapsed: false,
  activeTabId: "api-main",
  tabs: [{ id: "api-main", title: "API Client", kind: "api" }],
  selectedApiRequestId: null,
  selectedDatabaseConnectionId: null,
  selectedSshConnectionId: null,
  sidebarWidths: { api: 320, ssh: 248, database: 280, flow: 280 },
  bottomPanelHeight: 220,
  rightInspectorWidth: 300,
  updatedAt: "2026-01-01T00:00:00Z",
};
const input = { key: "k", value: "v" };

describe("typed commands", () => {
  it("send the exact names and argument keys", async () => {
    const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [() => workspace.workspaceList(), "workspace_list", {}],
      [() => workspace.workspaceCreate("Team"), "workspace_create", { name: "Team", environmentType: null, mcpPolicy: null }],
      [
        () => workspace.workspaceCreate("Team", { environmentType: "prod", mcpPolicy: "guarded" }),
        "workspace_create",
        { name: "Team", environmentType: "prod", mcpPolicy: "guarded" },
      ],
      [() => workspace.workspaceRename("w", "N"), "workspace_rename", { workspaceId: "w", name: "N" }],
      [() => workspace.workspaceDelete("w"), "workspace_delete", { workspaceId: "w" }],
      [() => workspace.workspaceSetActive("w"), "workspace_set_active", { workspaceId: "w" }],
      [() => workspace.workspaceSetDefault("w"), "workspace_set_default", { workspaceId: "w" }],
      [
        () => workspace.workspaceUpdateEnvironment("w", "test"),
        "workspace_update_environment",
        { workspaceId: "w", environmentType: "test" },
      ],
      [
        () => workspace.workspaceUpdateMcpPolicy("w", "read_only"),
        "workspace_update_mcp_policy",
        { workspaceId: "w", mcpPolicy: "read_only" },
      ],
      [() => layout.workspaceLayoutGet("w"), "workspace_layout_get", { workspaceId: "w" }],
      [
        () => layout.workspaceLayoutUpdate("w", sampleLayout),
        "workspace_layout_update",
        { workspaceId: "w", layout: sampleLayout },
      ],
      [() => variables.workspaceVariablesList("w"), "workspace_variables_list", { workspaceId: "w" }],
      [
        () => variables.workspaceVariablesReplace("w", [input], [input]),
        "workspace_variables_replace",
        { workspaceId: "w", variables: [input], base: [input] },
      ],
      [() => variables.workspaceVariableCreate("w", input), "workspace_variable_create", { workspaceId: "w", input }],
      [
        () => variables.workspaceVariableUpdate("w", "v1", input),
        "workspace_variable_update",
        { workspaceId: "w", variableId: "v1", input },
      ],
      [
        () => variables.workspaceVariableDelete("w", "v1"),
        "workspace_variable_delete",
        { workspaceId: "w", variableId: "v1" },
      ],
      [
        () => variables.workspaceVariablesResolve("w", "{{a}}"),
        "workspace_variables_resolve",
        { workspaceId: "w", activeEnvironmentId: null, input: "{{a}}" },
      ],
      [() => environments.environmentsList("w"), "workspace_environments_list", { workspaceId: "w" }],
      [() => environments.environmentCreate("w", "Dev"), "workspace_environment_create", { workspaceId: "w", name: "Dev" }],
      [
        () => environments.environmentUpdate("w", "e", "Dev", [input]),
        "workspace_environment_update",
        { workspaceId: "w", environmentId: "e", name: "Dev", variables: [input], baseName: null, base: null },
      ],
      [
        () => environments.environmentUpdate("w", "e", "Dev", [input], "Old", [input]),
        "workspace_environment_update",
        { workspaceId: "w", environmentId: "e", name: "Dev", variables: [input], baseName: "Old", base: [input] },
      ],
      [
        () => environments.environmentUpdateMetadata("w", "e", "Dev", -3),
        "workspace_environment_update_metadata",
        { workspaceId: "w", environmentId: "e", name: "Dev", sortOrder: -3 },
      ],
      [
        () => environments.environmentsReorder("w", ["b", "a"]),
        "workspace_environments_reorder",
        { workspaceId: "w", environmentIds: ["b", "a"] },
      ],
      [
        () => environments.environmentDelete("w", "e"),
        "workspace_environment_delete",
        { workspaceId: "w", environmentId: "e" },
      ],
      [
        () => environments.environmentSetActive("w", null),
        "workspace_environment_set_active",
        { workspaceId: "w", environmentId: null },
      ],
      [
        () => environments.environmentVariableCreate("w", "e", input),
        "workspace_environment_variable_create",
        { workspaceId: "w", environmentId: "e", input },
      ],
      [
        () => environments.environmentVariableUpdate("w", "e", "v", input),
        "workspace_environment_variable_update",
        { workspaceId: "w", environmentId: "e", variableId: "v", input },
      ],
      [
        () => environments.environmentVariableDelete("w", "e", "v"),
        "workspace_environment_variable_delete",
        { workspaceId: "w", environmentId: "e", variableId: "v" },
      ],
      [
        () => environments.environmentVariablesReplace("w", "e", [input]),
        "workspace_environment_variables_replace",
        { workspaceId: "w", environmentId: "e", variables: [input], base: null },
      ],
      [
        () => environments.environmentImportPreview("w"),
        "workspace_environment_import_preview",
        { workspaceId: "w" },
      ],
      [
        () => environments.environmentImport("w", "{}"),
        "workspace_environment_import",
        { workspaceId: "w", content: "{}" },
      ],
      [
        () => environments.environmentExport("w", "e", "postman"),
        "workspace_environment_export",
        { workspaceId: "w", environmentId: "e", format: "postman" },
      ],
      [() => shell.windowShow(), "window:show", {}],
      [() => shell.windowToggleMaximize(), "window:toggle_maximize", {}],
      [() => shell.windowStartDragging(), "window:start_dragging", {}],
    ];
    for (const [call, cmd, args] of cases) {
      assert.deepEqual(await sent(call), { cmd, args }, cmd);
    }
  });

  it("registers a terminal channel by reference", async () => {
    const channel = createChannel(() => undefined);
    assert.deepEqual(await sent(() => shell.sshRegisterTerminalChannel(channel.ref)), {
      cmd: "ssh_register_terminal_channel",
      args: { channel: { __channel: channel.id } },
    });
  });

  it("numbers calls uniquely across the page", () => {
    const ids = posted.map((p) => p.id);
    assert.equal(new Set(ids).size, ids.length);
    assert.ok(ids.every((id) => Number.isInteger(id) && id > 0));
  });
});
