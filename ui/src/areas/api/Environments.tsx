// The API client's own environment screen: the workspace's environments in their flat form
// (name and key/value rows). That form carries no secret flag, so every value is masked
// until the user reveals the environment's values. The list follows other writers' changes;
// typed rows stay over them, and a save writes only what was typed over what was read.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { activeWorkspace, setEnvironments } from "../../app/store";
import {
  type ApiEnvironment,
  apiEnvironmentActivate,
  apiEnvironmentCreate,
  apiEnvironmentDelete,
  apiEnvironmentUpdate,
  apiEnvironmentsList,
} from "../../native/commands/api";
import { environmentUpdate, environmentsList } from "../../native/commands/environments";
import { NativeError, errorText } from "../../native/errors";
import { onWorkspaceRecordsChanged } from "../../native/record-changes";
import { Icon } from "../../ui/icons";
import { confirmDialog, promptDialog, showToast } from "../../ui/services";
import { plural } from "../../ui/text";
import { useAction } from "../../ui/use-action";
import { type Row, plainRows, rowsOf } from "./model";
import { RowsEditor } from "./RequestEditor";
import { apiEnvironments, environmentShown, historyShown } from "./state";
import { flatSave } from "../workspace/variables-model";

const ws = () => activeWorkspace.value?.id ?? "";

/** Reads the list again, and the frame's environments with it (the selector shows them). */
export async function reloadApiEnvironments(): Promise<void> {
  const workspaceId = ws();
  if (!workspaceId) return;
  try {
    apiEnvironments.value = await apiEnvironmentsList(workspaceId);
    setEnvironments(await environmentsList(workspaceId));
  } catch (error) {
    showToast("error", errorText(error));
  }
}

/** Opens the environment in the panel, in place of a history entry. */
function show(id: string): void {
  historyShown.value = null;
  environmentShown.value = id;
}

function newEnvironment(): Promise<void> {
  return promptDialog({
    title: "New environment",
    label: "Name",
    confirmLabel: "Create",
    submit: async (name) => {
      try {
        const made = await apiEnvironmentCreate(ws(), name);
        await reloadApiEnvironments();
        show(made.id);
        return null;
      } catch (error) {
        return errorText(error);
      }
    },
  });
}

export function EnvironmentList(): JSX.Element {
  const ws = activeWorkspace.value?.id;
  useEffect(() => void reloadApiEnvironments(), [ws]);
  // Another writer's changes (the MCP server, a sync pull, another process) are read again.
  useEffect(
    () => onWorkspaceRecordsChanged(() => activeWorkspace.value?.id ?? null, ["workspaceEnvironment", "workspaceEnvironmentVariable"], () => void reloadApiEnvironments()),
    [],
  );
  const list = apiEnvironments.value;
  return (
    <div class="api-environments">
      <div class="toolbar api-tree-toolbar">
        <button type="button" class="button" onClick={() => void newEnvironment()}>
          <Icon name="plus" /> Environment
        </button>
      </div>
      {list.length === 0 ? (
        <p class="muted api-history-empty">No environments yet. Their variables fill the requests' placeholders.</p>
      ) : (
        <ul class="api-environment-list" role="listbox" aria-label="Environments">
          {list.map((e) => {
            const selected = environmentShown.value === e.id;
            return (
              <li
                key={e.id}
                role="option"
                tabIndex={0}
                aria-selected={selected ? "true" : "false"}
                class={`api-environment-row ${selected ? "api-history-selected" : ""}`}
                onClick={() => show(e.id)}
                onKeyDown={(ev) => {
                  if (ev.key !== "Enter" && ev.key !== " ") return;
                  ev.preventDefault();
                  show(e.id);
                }}
              >
                <span class="api-environment-name">{e.name}</span>
                {e.isActive && <span class="badge badge-active">active</span>}
                <span class="muted api-environment-count">{plural(e.variables.length, "variable")}</span>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

export function EnvironmentEditor({ id }: { id: string }): JSX.Element {
  const env = apiEnvironments.value.find((e) => e.id === id) ?? null;
  const [name, setName] = useState("");
  const [rows, setRows] = useState<Row[]>([]);
  const [revealed, setRevealed] = useState(false);
  const { busy, error, run: act, clear } = useAction();
  // What the rows on screen were read from: a save changes only what was typed over it.
  const readFrom = useRef<ApiEnvironment | null>(null);
  const [changedElsewhere, setChangedElsewhere] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // Another environment, or the same one read again: its values are masked again.
  useEffect(() => {
    setRevealed(false);
    clear();
  }, [id]);
  useEffect(() => {
    const read = readFrom.current;
    const same = read !== null && env !== null && read.id === env.id;
    if (same && read.name === env.name && JSON.stringify(read.variables) === JSON.stringify(env.variables)) {
      readFrom.current = env; // nothing shown changed (it was made active, say)
      return;
    }
    if (same && (name !== read.name || JSON.stringify(plainRows(rows)) !== JSON.stringify(read.variables))) {
      // Changed elsewhere under typed work: what was typed stays, and a save applies only that.
      setNotice("This environment was changed elsewhere; your unsaved changes are kept, and a save writes only them.");
      return;
    }
    readFrom.current = env;
    setNotice(null);
    setChangedElsewhere(null);
    setName(env?.name ?? "");
    setRows(rowsOf(env?.variables ?? []));
  }, [env]);
  if (!env) {
    return (
      <section class="api-environment-editor" aria-label="Environment">
        <p class="muted">This environment is gone.</p>
        <button type="button" class="button" onClick={() => (environmentShown.value = null)}>
          Back to the editor
        </button>
      </section>
    );
  }
  const changed = name !== env.name || JSON.stringify(plainRows(rows)) !== JSON.stringify(env.variables);
  const run = (action: () => Promise<unknown>) =>
    act(async () => {
      await action();
      await reloadApiEnvironments();
    });
  // The save applies the typed changes onto the stored environment, so what another writer
  // changed meanwhile stays; a row or the name changed on both sides is the person's choice.
  const save = () =>
    act(async () => {
      const read = readFrom.current ?? env;
      const stored = (await environmentsList(ws())).find((e) => e.id === env.id);
      // Deleted meanwhile: the update says so (NOT_FOUND).
      if (!stored) return apiEnvironmentUpdate(ws(), env.id, name, plainRows(rows));
      const { inputs, base, gone } = flatSave(read.variables, plainRows(rows), stored.variables);
      if (gone.length > 0) {
        setChangedElsewhere(`${gone.join(", ")} ${gone.length === 1 ? "was" : "were"} deleted or renamed elsewhere since you opened it.`);
        return;
      }
      try {
        await environmentUpdate(ws(), env.id, name, inputs, read.name, base);
      } catch (e) {
        if (!(e instanceof NativeError && e.code === "ROW_CONFLICT")) throw e;
        setChangedElsewhere("What you changed was changed elsewhere too since you opened it.");
        return;
      }
      readFrom.current = null; // saved: the list read again is what the rows show
      await reloadApiEnvironments();
    });
  const overwrite = () =>
    run(async () => {
      setChangedElsewhere(null);
      await apiEnvironmentUpdate(ws(), env.id, name, plainRows(rows));
      readFrom.current = null;
    });
  const discard = async () => {
    readFrom.current = null;
    await reloadApiEnvironments();
  };
  const remove = async (e: ApiEnvironment) => {
    const agreed = await confirmDialog({
      title: "Delete environment?",
      message: `"${e.name}" and its variables are deleted.`,
      confirmLabel: "Delete",
      danger: true,
    });
    if (!agreed) return;
    await run(async () => {
      await apiEnvironmentDelete(ws(), e.id);
      environmentShown.value = null;
    });
  };
  return (
    <section class="api-environment-editor" aria-label="Environment">
      <div class="toolbar">
        <button type="button" class="button" onClick={() => (environmentShown.value = null)}>
          Back to the editor
        </button>
        <span class="api-toolbar-gap" />
        {env.isActive ? (
          <button type="button" class="button" disabled={busy} onClick={() => void run(() => apiEnvironmentActivate(ws(), null))}>
            Use no environment
          </button>
        ) : (
          <button type="button" class="button" disabled={busy} onClick={() => void run(() => apiEnvironmentActivate(ws(), env.id))}>
            Make active
          </button>
        )}
        <button type="button" class="button button-danger" disabled={busy} onClick={() => void remove(env)}>
          Delete
        </button>
      </div>
      <label class="field api-environment-title">
        <span class="field-label">Name</span>
        <input class="input" id="api-environment-name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <p class="api-response-head">
        {env.isActive ? <span class="badge badge-active">active</span> : <span class="muted">not active</span>}
        <span class="muted">{plural(env.variables.length, "variable")}</span>
      </p>
      <div class="api-environment-values">
        <h3 class="section-title">Variables</h3>
        <button
          type="button"
          class="button"
          aria-pressed={revealed ? "true" : "false"}
          onClick={() => setRevealed(!revealed)}
        >
          <Icon name={revealed ? "eyeOff" : "eye"} /> {revealed ? "Hide values" : "Reveal values"}
        </button>
      </div>
      <p class="muted api-hint">
        This list does not tell secret values from others, so every value stays hidden until you reveal them.
      </p>
      <RowsEditor label="Environment variables" rows={rows} onChange={setRows} secretValues={!revealed} />
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {changedElsewhere && (
        <div class="form-error api-environment-conflict" role="alert">
          <p>This environment changed elsewhere: {changedElsewhere} Nothing was saved.</p>
          <button type="button" class="button" disabled={busy} onClick={() => void overwrite()}>
            Save mine over it
          </button>{" "}
          <button type="button" class="button" disabled={busy} onClick={() => void discard()}>
            Discard mine and load it
          </button>
        </div>
      )}
      {notice && !changedElsewhere && (
        <p class="muted" role="status">
          {notice}
        </p>
      )}
      <div class="toolbar api-environment-actions">
        <button type="button" class="button button-primary" disabled={busy || !changed} onClick={() => void save()}>
          Save
        </button>
        <button
          type="button"
          class="button"
          disabled={busy || !changed}
          onClick={() => {
            readFrom.current = env;
            setNotice(null);
            setChangedElsewhere(null);
            setName(env.name);
            setRows(rowsOf(env.variables));
            clear();
          }}
        >
          Revert
        </button>
      </div>
    </section>
  );
}
