// The workspace's own pages: its variables, its environments and its settings.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import {
  activateEnvironment,
  deleteEnvironment,
  deleteWorkspace,
  exportEnvironment,
  importEnvironment,
  moveEnvironment,
  newEnvironment,
  renameEnvironment,
  renameWorkspace,
  setDefaultWorkspace,
} from "../../app/actions";
import { activeWorkspace, environments, go, refreshEnvironments, replaceEnvironment, view, workspaceState } from "../../app/store";
import { environmentVariablesReplace } from "../../native/commands/environments";
import { ENVIRONMENT_TYPES, MCP_POLICIES, type Workspace, type WorkspaceEnvironment, type WorkspaceVariable } from "../../native/commands/types";
import { workspaceVariablesList, workspaceVariablesReplace } from "../../native/commands/variables";
import { workspaceUpdateEnvironment, workspaceUpdateMcpPolicy } from "../../native/commands/workspace";
import { errorText } from "../../native/errors";
import { Icon } from "../../ui/icons";
import { MenuButton } from "../../ui/Menu";
import { toastError } from "../../ui/services";
import { formDraftKey, formDrafts } from "../../ui/form-drafts";
import { KeptEnvironment, KeptOfDeletedList, keptOfDeleted } from "./KeptEnvironment";
import { followVariables } from "./variables-follow";
import { type KeptDraft, VariableListEditor } from "./VariableListEditor";

export function WorkspacePages(): JSX.Element | null {
  const v = view.value;
  const ws = activeWorkspace.value;
  if (v.kind !== "workspace" || !ws) return null;
  if (v.page === "variables") return <VariablesPage workspace={ws} />;
  if (v.page === "settings") return <SettingsPage workspace={ws} />;
  const env = v.environmentId ? environments.value.find((e) => e.id === v.environmentId) : undefined;
  if (env) return <EnvironmentPage workspace={ws} environment={env} />;
  // Deleted elsewhere while its variables were typed: they stay on screen until saved or discarded.
  const typedKey = v.environmentId ? formDraftKey("environment", v.environmentId) : null;
  const typed = typedKey ? formDrafts.get<KeptDraft>(ws.id, typedKey) : undefined;
  if (typedKey && typed) {
    return (
      <section class="page">
        <KeptEnvironment
          workspaceId={ws.id}
          draftKey={typedKey}
          name={typed.value.name ?? typed.title}
          rows={typed.value.rows ?? []}
          done={async (createdId) => {
            await refreshEnvironments();
            await go({ kind: "workspace", page: "environments", environmentId: createdId ?? undefined }, true);
          }}
        />
      </section>
    );
  }
  return <EnvironmentsPage gone={!!v.environmentId} />;
}

function VariablesPage({ workspace }: { workspace: Workspace }): JSX.Element {
  const [stored, setStoredState] = useState<WorkspaceVariable[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reads, setReads] = useState(0);
  const reload = () => setReads((n) => n + 1);
  /** The variables shown and their workspace, for the changes followed. */
  const shown = useRef<{ workspaceId: string; list: WorkspaceVariable[] } | null>(null);
  const setStored = (list: WorkspaceVariable[] | null) => {
    shown.current = list ? { workspaceId: workspace.id, list } : null;
    setStoredState(list);
  };
  // Another writer's changes (the MCP server, a sync pull, another process): the variables named are read.
  useEffect(
    () =>
      followVariables(
        () => workspace.id,
        {
          get: () => shown.current,
          set: (workspaceId, list) => {
            shown.current = { workspaceId, list };
            setStoredState(list);
          },
        },
        async () => reload(),
      ),
    [workspace.id],
  );
  useEffect(() => setStored(null), [workspace.id]);
  useEffect(() => {
    let live = true;
    setError(null);
    workspaceVariablesList(workspace.id).then(
      (list) => live && setStored(list),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [workspace.id, reads]);
  return (
    <section class="page" aria-labelledby="vars-title">
      <h1 id="vars-title" class="page-title">
        Workspace variables
      </h1>
      <p class="page-lead">Used by every request, connection and task of {workspace.name}. An active environment's variables of the same key win.</p>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {stored === null && !error && <p class="muted">Loading…</p>}
      {stored && (
        <VariableListEditor
          listKey={workspace.id}
          stored={stored}
          label="Workspace variables"
          save={async (inputs, base) => {
            const saved = await workspaceVariablesReplace(workspace.id, inputs, base);
            setStored(saved);
            return saved;
          }}
          reload={reload}
          draft={{ workspaceId: workspace.id, editor: "variables", recordId: workspace.id, title: `Variables of ${workspace.name}` }}
        />
      )}
    </section>
  );
}

function ExportMenu({ environment }: { environment: WorkspaceEnvironment }): JSX.Element {
  return (
    <MenuButton
      id={`export-${environment.id}`}
      label={`Export ${environment.name}`}
      buttonClass="button"
      align="end"
      entries={() => [
        { id: "ostrel", label: "Ostrel environment (.json)…", run: () => void exportEnvironment(environment.id, "ostrel") },
        { id: "postman", label: "Postman environment (.json)…", run: () => void exportEnvironment(environment.id, "postman") },
      ]}
    >
      Export <Icon name="chevron" />
    </MenuButton>
  );
}

/** `gone`: the environment shown was deleted (elsewhere, or here). */
function EnvironmentsPage({ gone }: { gone: boolean }): JSX.Element {
  const list = environments.value;
  const kept = keptOfDeleted(activeWorkspace.value?.id ?? "", "environment", new Set(list.map((e) => e.id)));
  return (
    <section class="page" aria-labelledby="envs-title">
      <div class="page-head">
        <h1 id="envs-title" class="page-title">
          Environments
        </h1>
        <span class="toolbar-spacer" />
        <button type="button" class="button" onClick={() => void importEnvironment()}>
          Import…
        </button>
        <button type="button" class="button button-primary" onClick={() => void newEnvironment()}>
          <Icon name="plus" /> New environment
        </button>
      </div>
      <p class="page-lead">One environment at a time is active; its variables take part when placeholders are resolved.</p>
      {gone && (
        <p class="form-error" role="status">
          The environment that was open here no longer exists: it was deleted elsewhere.
        </p>
      )}
      <KeptOfDeletedList drafts={kept} show={(environmentId) => void go({ kind: "workspace", page: "environments", environmentId })} />
      {list.length === 0 ? (
        <div class="empty-state">
          <p>No environments yet. Create one, or import a native or Postman environment file.</p>
        </div>
      ) : (
        <ul class="env-list" aria-label="Environments">
          {list.map((env, index) => (
            <li key={env.id} class={`env-row ${env.isActive ? "env-row-active" : ""}`}>
              <button type="button" class="env-name" onClick={() => void go({ kind: "workspace", page: "environments", environmentId: env.id })}>
                {env.name}
              </button>
              {env.isActive && <span class="badge badge-active">active</span>}
              <span class="muted env-count">
                {env.variables.length} variable{env.variables.length === 1 ? "" : "s"}
              </span>
              <span class="toolbar-spacer" />
              {env.isActive ? (
                <button type="button" class="button" onClick={() => void activateEnvironment(null)}>
                  Deactivate
                </button>
              ) : (
                <button type="button" class="button" onClick={() => void activateEnvironment(env.id)}>
                  Activate
                </button>
              )}
              <button type="button" class="icon-button" aria-label={`Move ${env.name} up`} disabled={index === 0} onClick={() => void moveEnvironment(env.id, -1)}>
                <Icon name="up" />
              </button>
              <button
                type="button"
                class="icon-button"
                aria-label={`Move ${env.name} down`}
                disabled={index === list.length - 1}
                onClick={() => void moveEnvironment(env.id, 1)}
              >
                <Icon name="down" />
              </button>
              <button type="button" class="button" onClick={() => void renameEnvironment(env.id)}>
                Rename…
              </button>
              <ExportMenu environment={env} />
              <button type="button" class="icon-button icon-danger" aria-label={`Delete ${env.name}`} onClick={() => void deleteEnvironment(env.id)}>
                <Icon name="trash" />
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function EnvironmentPage({ workspace, environment }: { workspace: Workspace; environment: WorkspaceEnvironment }): JSX.Element {
  return (
    <section class="page" aria-labelledby="env-title">
      <div class="page-head">
        <h1 id="env-title" class="page-title" tabIndex={-1}>
          {environment.name}
        </h1>
        {environment.isActive && <span class="badge badge-active">active</span>}
        <span class="toolbar-spacer" />
        {environment.isActive ? (
          <button type="button" class="button" onClick={() => void activateEnvironment(null)}>
            Deactivate
          </button>
        ) : (
          <button type="button" class="button" onClick={() => void activateEnvironment(environment.id)}>
            Activate
          </button>
        )}
        <button type="button" class="button" onClick={() => void renameEnvironment(environment.id)}>
          Rename…
        </button>
        <ExportMenu environment={environment} />
        <button type="button" class="button button-danger-outline" onClick={() => void deleteEnvironment(environment.id)}>
          Delete…
        </button>
      </div>
      <VariableListEditor
        listKey={environment.id}
        stored={environment.variables}
        label={`Variables of ${environment.name}`}
        draft={{
          workspaceId: workspace.id,
          editor: "environment",
          recordId: environment.id,
          title: `Environment “${environment.name}”`,
          name: environment.name,
        }}
        save={async (inputs, base) => {
          const saved = await environmentVariablesReplace(workspace.id, environment.id, inputs, base);
          replaceEnvironment({ ...environment, variables: saved });
          return saved;
        }}
        reload={() => void refreshEnvironments()}
      />
    </section>
  );
}

function SettingsPage({ workspace }: { workspace: Workspace }): JSX.Element {
  const [error, setError] = useState<string | null>(null);
  const apply = async (change: () => Promise<Workspace>) => {
    setError(null);
    try {
      const updated = await change();
      const state = workspaceState.value;
      if (state) workspaceState.value = { ...state, workspaces: state.workspaces.map((w) => (w.id === updated.id ? updated : w)) };
    } catch (e) {
      setError(errorText(e));
      toastError(e);
    }
  };
  const count = workspaceState.value?.workspaces.length ?? 0;
  return (
    <section class="page" aria-labelledby="settings-title">
      <h1 id="settings-title" class="page-title">
        Workspace settings
      </h1>
      <dl class="settings">
        <dt>Name</dt>
        <dd>
          <span>{workspace.name}</span>{" "}
          <button type="button" class="button" onClick={() => void renameWorkspace(workspace)}>
            Rename…
          </button>
        </dd>
        <dt>Default</dt>
        <dd>
          {workspace.isDefault ? (
            <span>This workspace opens first.</span>
          ) : (
            <button type="button" class="button" onClick={() => void setDefaultWorkspace(workspace)}>
              Set as default
            </button>
          )}
        </dd>
        <dt>
          <label for="env-type">Environment type</label>
        </dt>
        <dd>
          <select
            id="env-type"
            class="input select"
            value={workspace.environmentType}
            onChange={(e) => void apply(() => workspaceUpdateEnvironment(workspace.id, e.currentTarget.value))}
          >
            {ENVIRONMENT_TYPES.map((t) => (
              <option key={t} value={t}>
                {t}
              </option>
            ))}
          </select>
        </dd>
        <dt>
          <label for="mcp-policy">MCP policy</label>
        </dt>
        <dd>
          <select
            id="mcp-policy"
            class="input select"
            value={workspace.mcpPolicy}
            onChange={(e) => void apply(() => workspaceUpdateMcpPolicy(workspace.id, e.currentTarget.value))}
          >
            {MCP_POLICIES.map((p) => (
              <option key={p} value={p}>
                {p.replace("_", " ")}
              </option>
            ))}
          </select>
        </dd>
      </dl>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <h2 class="section-title">Delete</h2>
      <p class="muted">{count <= 1 ? "The last workspace cannot be deleted." : "Deletes the workspace with its variables, environments and everything else in it."}</p>
      <button type="button" class="button button-danger-outline" disabled={count <= 1} onClick={() => void deleteWorkspace(workspace)}>
        Delete workspace…
      </button>
    </section>
  );
}
