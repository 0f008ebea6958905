// In-memory stand-in for the native commands, used only by the dev build in a browser.

import type {
  Workspace,
  WorkspaceEnvironment,
  WorkspaceEnvironmentVariable,
  WorkspaceLayout,
  WorkspaceVariable,
  WorkspaceVariableInput,
} from "../commands/types";
import { encodeTerminalFrame, terminalFrameMessage } from "../terminal-frame";

type Args = Record<string, unknown>;

const appError = (code: string, prefix: string, text: string) => ({ code, message: prefix + text, details: null });
const notFound = (what: string) => appError("NOT_FOUND", "not found: ", what);
const invalid = (text: string) => appError("VALIDATION_ERROR", "validation error: ", text);

let counter = 0;
const newId = () => `fake-${Date.now().toString(36)}-${(counter++).toString(36)}`;
const now = () => new Date().toISOString();

export class FakeNative {
  onChannel: (channel: number, message: unknown) => void = () => undefined;
  onEvent: (event: string, payload: unknown) => void = () => undefined;

  private workspaces: Workspace[] = [];
  private active = "";
  private layouts = new Map<string, WorkspaceLayout>();
  private variables = new Map<string, WorkspaceVariable[]>();
  private environments = new Map<string, WorkspaceEnvironment[]>();
  private activeEnvironment = new Map<string, string | null>();

  constructor() {
    const first = this.addWorkspace("Default Workspace", true);
    const team = this.addWorkspace("Payments team", false, "prod");
    this.active = first.id;
    this.replaceVariables(first.id, [
      { key: "baseUrl", value: "https://api.example.test" },
      { key: "apiToken", value: "s3cr3t-t0ken", isSecret: true, description: "Personal token" },
      { key: "timeoutMs", value: "5000", isEnabled: false },
    ]);
    const staging = this.createEnvironment(first.id, "Staging");
    this.createEnvironment(first.id, "Production");
    this.environment(first.id, staging.id).variables = this.envVars(first.id, staging.id, [
      { key: "baseUrl", value: "https://staging.example.test" },
      { key: "password", value: "hunter2", isSecret: true },
    ]);
    this.createEnvironment(team.id, "Local");
  }

  handle(command: string, a: Args): unknown {
    const s = (key: string) => String(a[key] ?? "");
    switch (command) {
      case "window:show":
      case "window:minimize":
      case "window:toggle_maximize":
      case "window:close":
      case "window:start_dragging":
      case "event:listen":
      case "event:unlisten":
        return null;
      case "window:is_maximized":
        return false;
      case "ssh_register_terminal_channel": {
        const ref = a.channel as { __channel: number };
        // A channel without a stream takes its frames as { frame: base64 }, as the program sends them.
        const frame = encodeTerminalFrame("fake", "hello from the fake terminal\r\n");
        setTimeout(() => this.onChannel(ref.__channel, terminalFrameMessage(frame)), 200);
        return null;
      }
      case "workspace_list":
        return this.state();
      case "workspace_create": {
        const name = this.workspaceName(s("name"));
        const ws = this.addWorkspace(name, false, (a.environmentType as string | null) ?? "dev");
        this.active = ws.id;
        return ws;
      }
      case "workspace_rename": {
        const name = this.workspaceName(s("name"), s("workspaceId"));
        const ws = this.workspace(s("workspaceId"));
        if (ws.name !== name) Object.assign(ws, { name, updatedAt: now(), revision: ws.revision + 1 });
        return ws;
      }
      case "workspace_delete": {
        if (this.workspaces.length <= 1) throw invalid("at least one workspace must remain");
        const ws = this.workspace(s("workspaceId"));
        this.workspaces = this.workspaces.filter((w) => w !== ws);
        if (this.active === ws.id) this.active = (this.workspaces.find((w) => w.isDefault) ?? this.workspaces[0]!).id;
        return this.state();
      }
      case "workspace_holds_nothing": {
        const ws = this.workspace(s("workspaceId"));
        return ws.revision <= 1 && !this.variables.get(ws.id)?.length && !this.environments.get(ws.id)?.length;
      }
      case "workspace_delete_if_empty": {
        const ws = this.workspace(s("workspaceId"));
        const empty = ws.revision <= Number(a.revision) && !this.variables.get(ws.id)?.length && !this.environments.get(ws.id)?.length;
        if (!empty) return false;
        this.handle("workspace_delete", { workspaceId: ws.id });
        return true;
      }
      case "workspace_set_active": {
        const ws = this.workspace(s("workspaceId"));
        ws.lastOpenedAt = now();
        this.active = ws.id;
        return this.state();
      }
      case "workspace_set_default": {
        const ws = this.workspace(s("workspaceId"));
        for (const w of this.workspaces) w.isDefault = w === ws;
        return this.state();
      }
      case "workspace_update_environment": {
        const value = s("environmentType").trim().toLowerCase() || "dev";
        if (!["dev", "test", "prod"].includes(value)) throw invalid("workspace environment_type must be one of: dev, test, prod");
        const ws = this.workspace(s("workspaceId"));
        if (ws.environmentType !== value) Object.assign(ws, { environmentType: value, revision: ws.revision + 1 });
        return ws;
      }
      case "workspace_update_mcp_policy": {
        const value = s("mcpPolicy").trim().toLowerCase() || "auto";
        if (!["auto", "disabled", "read_only", "guarded", "full_access"].includes(value))
          throw invalid("workspace mcp_policy must be one of: auto, disabled, read_only, guarded, full_access");
        const ws = this.workspace(s("workspaceId"));
        if (ws.mcpPolicy !== value) Object.assign(ws, { mcpPolicy: value, revision: ws.revision + 1 });
        return ws;
      }
      case "workspace_layout_get":
        return this.layout(s("workspaceId"));
      case "workspace_layout_update": {
        this.workspace(s("workspaceId"));
        const layout = a.layout as WorkspaceLayout;
        if (layout.workspaceId !== s("workspaceId")) throw invalid("layout workspace_id does not match command workspace_id");
        if (layout.tabs.length === 0) throw invalid("layout must include at least one tab");
        if (!layout.tabs.some((t) => t.id === layout.activeTabId)) throw invalid("layout active_tab_id must reference an open tab");
        const stored = { ...layout, updatedAt: now() };
        this.layouts.set(layout.workspaceId, stored);
        return stored;
      }
      case "workspace_variables_list":
        this.workspace(s("workspaceId"));
        return this.variables.get(s("workspaceId")) ?? [];
      case "workspace_variables_replace":
        this.workspace(s("workspaceId"));
        return this.replaceVariables(s("workspaceId"), a.variables as WorkspaceVariableInput[]);
      case "workspace_variables_resolve":
        return s("input");
      case "workspace_environments_list":
        return this.envList(s("workspaceId"));
      case "workspace_environment_create":
        return this.createEnvironment(s("workspaceId"), s("name"));
      case "workspace_environment_update": {
        const env = this.environment(s("workspaceId"), s("environmentId"));
        env.name = this.environmentName(s("workspaceId"), s("name"), env.id);
        env.variables = this.envVars(s("workspaceId"), env.id, a.variables as WorkspaceVariableInput[]);
        return this.decorate(env);
      }
      case "workspace_environment_variables_replace": {
        const env = this.environment(s("workspaceId"), s("environmentId"));
        env.variables = this.envVars(s("workspaceId"), env.id, a.variables as WorkspaceVariableInput[]);
        return env.variables;
      }
      case "workspace_environment_update_metadata": {
        const env = this.environment(s("workspaceId"), s("environmentId"));
        env.name = this.environmentName(s("workspaceId"), s("name"), env.id);
        env.sortOrder = Number(a.sortOrder);
        return this.decorate(env);
      }
      case "workspace_environments_reorder": {
        const ids = a.environmentIds as string[];
        const list = this.environments.get(s("workspaceId")) ?? [];
        if (ids.length !== list.length || !list.every((e) => ids.includes(e.id)))
          throw invalid("environment reorder must contain each active environment exactly once");
        list.forEach((e) => (e.sortOrder = ids.indexOf(e.id)));
        return this.envList(s("workspaceId"));
      }
      case "workspace_environment_delete": {
        const env = this.environment(s("workspaceId"), s("environmentId"));
        const list = (this.environments.get(s("workspaceId")) ?? []).filter((e) => e !== env);
        this.environments.set(s("workspaceId"), list);
        if (this.activeEnvironment.get(s("workspaceId")) === env.id) {
          this.activeEnvironment.set(s("workspaceId"), this.envList(s("workspaceId"))[0]?.id ?? null);
        }
        return this.envList(s("workspaceId"));
      }
      case "workspace_environment_set_active": {
        const id = typeof a.environmentId === "string" && a.environmentId.trim() ? a.environmentId.trim() : null;
        if (id) this.environment(s("workspaceId"), id);
        this.activeEnvironment.set(s("workspaceId"), id);
        return this.envList(s("workspaceId"));
      }
      case "workspace_environment_import_preview": {
        const content = JSON.stringify({
          _postman_variable_scope: "environment",
          name: "Staging",
          values: [
            { key: "baseUrl", value: "https://imported.example.test", enabled: true },
            { key: "token", value: "", enabled: true, type: "secret" },
          ],
        });
        const taken = this.envList(s("workspaceId")).some((e) => e.name.toLowerCase() === "staging");
        return {
          content,
          preview: {
            conflict: taken,
            format: "postman",
            name: "Staging",
            variables: [
              { isEnabled: true, isSecret: false, key: "baseUrl" },
              { isEnabled: true, isSecret: true, key: "token" },
            ],
            warnings: ["environmentCopy", "secretExport"],
          },
        };
      }
      case "workspace_environment_import": {
        const doc = JSON.parse(s("content")) as { name: string; values: { key: string; value: string }[] };
        let name = doc.name;
        for (let n = 1; this.envList(s("workspaceId")).some((e) => e.name.toLowerCase() === name.toLowerCase()); n++) {
          name = `${doc.name} (Copy ${n})`;
        }
        const env = this.environment(s("workspaceId"), this.createEnvironment(s("workspaceId"), name).id);
        env.variables = this.envVars(s("workspaceId"), env.id, doc.values);
        return this.decorate(env);
      }
      case "workspace_environment_export":
        this.environment(s("workspaceId"), s("environmentId"));
        return { saved: true, blanked: [] };
      default:
        throw `Command ${command} not found`;
    }
  }

  private state() {
    const ordered = [...this.workspaces].sort(
      (x, y) =>
        Number(y.isDefault) - Number(x.isDefault) ||
        (y.lastOpenedAt ?? "").localeCompare(x.lastOpenedAt ?? "") ||
        x.createdAt.localeCompare(y.createdAt),
    );
    return { activeWorkspaceId: this.active, workspaces: ordered };
  }

  private workspace(id: string): Workspace {
    const ws = this.workspaces.find((w) => w.id === id);
    if (!ws) throw notFound("workspace");
    return ws;
  }

  private workspaceName(raw: string, self?: string): string {
    const name = raw.trim();
    if (!name) throw invalid("workspace name cannot be empty");
    if ([...name].length > 80) throw invalid("workspace name must be 80 characters or fewer");
    if (this.workspaces.some((w) => w.id !== self && w.name.toLowerCase() === name.toLowerCase()))
      throw invalid(`workspace name already exists: ${name}`);
    return name;
  }

  private addWorkspace(name: string, isDefault: boolean, environmentType = "dev"): Workspace {
    const t = now();
    const ws: Workspace = {
      id: newId(),
      name,
      isDefault,
      lastOpenedAt: t,
      environmentType,
      mcpPolicy: "auto",
      createdAt: t,
      updatedAt: t,
      deletedAt: null,
      revision: 1,
    };
    this.workspaces.push(ws);
    return ws;
  }

  private layout(id: string): WorkspaceLayout {
    this.workspace(id);
    return (
      this.layouts.get(id) ?? {
        workspaceId: id,
        sidebarCollapsed: false,
        activeTabId: "api-main",
        tabs: [
          { id: "api-main", title: "API Client", kind: "api" },
          { id: "ssh-main", title: "SSH Terminal", kind: "ssh" },
          { id: "database-main", title: "Database", kind: "database" },
        ],
        selectedApiRequestId: null,
        selectedDatabaseConnectionId: null,
        selectedSshConnectionId: null,
        sidebarWidths: { api: 320, ssh: 248, database: 280, flow: 280 },
        bottomPanelHeight: 220,
        rightInspectorWidth: 300,
        updatedAt: now(),
      }
    );
  }

  private checkKeys(inputs: WorkspaceVariableInput[]) {
    const seen = new Set<string>();
    for (const input of inputs) {
      const key = input.key.trim();
      if (!key) throw invalid("variable key cannot be empty");
      if ([...key].length > 120) throw invalid("variable key must be 120 characters or fewer");
      if (seen.has(key.toLowerCase())) throw invalid(`duplicate workspace variable key: ${key}`);
      seen.add(key.toLowerCase());
    }
  }

  private toVariable(workspaceId: string, input: WorkspaceVariableInput, index: number, old?: WorkspaceVariable): WorkspaceVariable {
    const t = now();
    return {
      id: old?.id ?? newId(),
      workspaceId,
      key: input.key.trim(),
      value: input.value,
      isSecret: input.isSecret ?? false,
      isEnabled: input.isEnabled ?? true,
      description: input.description?.trim() || null,
      sortOrder: index,
      createdAt: old?.createdAt ?? t,
      updatedAt: t,
      deletedAt: null,
      revision: (old?.revision ?? 0) + 1,
    };
  }

  private replaceVariables(workspaceId: string, inputs: WorkspaceVariableInput[]): WorkspaceVariable[] {
    this.checkKeys(inputs);
    const old = this.variables.get(workspaceId) ?? [];
    const next = inputs.map((input, i) => {
      const prior = input.id ? old.find((v) => v.id === input.id) : undefined;
      if (input.id && !prior) throw notFound("workspace variable");
      return this.toVariable(workspaceId, input, i, prior);
    });
    this.variables.set(workspaceId, next);
    return next;
  }

  private envVars(workspaceId: string, environmentId: string, inputs: WorkspaceVariableInput[]): WorkspaceEnvironmentVariable[] {
    this.checkKeys(inputs);
    const old = this.environment(workspaceId, environmentId).variables;
    return inputs.map((input, i) => {
      const prior = input.id ? old.find((v) => v.id === input.id) : undefined;
      if (input.id && !prior) throw notFound("workspace environment variable");
      return { ...this.toVariable(workspaceId, input, i, prior), environmentId };
    });
  }

  private environmentName(workspaceId: string, raw: string, self?: string): string {
    const name = raw.trim();
    if (!name) throw invalid("environment name cannot be empty");
    if ([...name].length > 80) throw invalid("environment name must be 80 characters or fewer");
    if ((this.environments.get(workspaceId) ?? []).some((e) => e.id !== self && e.name.toLowerCase() === name.toLowerCase()))
      throw invalid(`environment name already exists in this workspace: ${name}`);
    return name;
  }

  private createEnvironment(workspaceId: string, raw: string): WorkspaceEnvironment {
    this.workspace(workspaceId);
    const name = this.environmentName(workspaceId, raw);
    const list = this.environments.get(workspaceId) ?? [];
    const t = now();
    const env: WorkspaceEnvironment = {
      id: newId(),
      workspaceId,
      name,
      sortOrder: list.reduce((max, e) => Math.max(max, e.sortOrder + 1), 0),
      isActive: false,
      variables: [],
      createdAt: t,
      updatedAt: t,
      deletedAt: null,
      revision: 1,
    };
    list.push(env);
    this.environments.set(workspaceId, list);
    if (list.length === 1) this.activeEnvironment.set(workspaceId, env.id);
    return this.decorate(env);
  }

  private environment(workspaceId: string, id: string): WorkspaceEnvironment {
    const env = (this.environments.get(workspaceId) ?? []).find((e) => e.id === id);
    if (!env) throw notFound("workspace environment");
    return env;
  }

  private decorate(env: WorkspaceEnvironment): WorkspaceEnvironment {
    env.isActive = this.activeEnvironment.get(env.workspaceId) === env.id;
    return structuredClone(env);
  }

  private envList(workspaceId: string): WorkspaceEnvironment[] {
    this.workspace(workspaceId);
    return [...(this.environments.get(workspaceId) ?? [])]
      .sort((x, y) => x.sortOrder - y.sortOrder || x.createdAt.localeCompare(y.createdAt))
      .map((e) => this.decorate(e));
  }
}
