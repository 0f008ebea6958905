// The API client's own environment screen: the workspace's environments in their flat form
// (name and key/value rows). That form carries no secret flag, so every value is masked
// until the user reveals the environment's values. The list follows other writers' changes;
// typed rows stay over them, and a save writes only what was typed over what was read.

import type { JSX } from "preact";
import { effect, signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { activeWorkspace, environments, setEnvironments } from "../../app/store";
import {
  type ApiEnvironment,
  type KeyValue,
  apiEnvironmentActivate,
  apiEnvironmentCreate,
  apiEnvironmentDelete,
  apiEnvironmentUpdate,
  apiEnvironmentsList,
} from "../../native/commands/api";
import { type WorkspaceEnvironment, environmentUpdate, environmentsList } from "../../native/commands/environments";
import { NativeError, errorText } from "../../native/errors";
import { formDraftKey, formDrafts } from "../../ui/form-drafts";
import { Icon } from "../../ui/icons";
import { confirmDialog, editorHooks, promptDialog, registerPromptOpener, showToast } from "../../ui/services";
import { plural } from "../../ui/text";
import { useAction } from "../../ui/use-action";
import { type Row, plainRows, row, rowsOf } from "./model";
import { RowsEditor } from "./RequestEditor";
import { apiEnvironments, clearEnvironment, environmentShown, leaveEnvironment, nameEnvironmentTab, showEnvironment } from "./state";
import {
  KeptOfDeletedList,
  KeptEnvironment as KeptEnvironmentView,
  dropEnvironmentDrafts,
  keptOfDeleted,
} from "../workspace/KeptEnvironment";
import { flatSave, rebaseFlatRows } from "../workspace/variables-model";

const ws = () => activeWorkspace.value?.id ?? "";

/** The workspace whose environments the list holds. */
const listedFor = signal("");

/** Reads the list again, and the frame's environments with it (the selector shows them). */
export async function reloadApiEnvironments(): Promise<void> {
  const workspaceId = ws();
  if (!workspaceId) return;
  try {
    const list = await apiEnvironmentsList(workspaceId);
    if (workspaceId !== ws()) return;
    apiEnvironments.value = list;
    listedFor.value = workspaceId;
    setEnvironments(await environmentsList(workspaceId));
  } catch (error) {
    showToast("error", errorText(error));
  }
}

/** A workspace environment in the flat form, as api_environments_list gives it. */
const flatEnvironment = (e: WorkspaceEnvironment): ApiEnvironment => ({
  id: e.id,
  workspaceId: e.workspaceId,
  name: e.name,
  variables: e.variables.map((v) => ({ key: v.key, value: v.value, enabled: v.isEnabled })),
  isActive: e.isActive,
  createdAt: e.createdAt,
  updatedAt: e.updatedAt,
});

/**
 * Keeps the list the frame's environments, in the flat form, while it holds the workspace's:
 * those follow another writer's changes record by record. Returns the stop.
 */
export function followFlatEnvironments(): () => void {
  return effect(() => {
    const list = environments.value;
    const workspaceId = activeWorkspace.value?.id ?? "";
    if (workspaceId && listedFor.peek() === workspaceId) apiEnvironments.value = list.map(flatEnvironment);
  });
}

/** The list and the editor follow another writer's changes (the MCP server, a sync pull, another process) while either is drawn. */
let followers = 0;
let unfollow: (() => void) | null = null;
function useEnvironmentsFollowed(): void {
  useEffect(() => {
    if (followers++ === 0) unfollow = followFlatEnvironments();
    return () => {
      if (--followers > 0) return;
      unfollow?.();
      unfollow = null;
    };
  }, []);
}

/** Opens the environment in an API tab of its own. */
function show(id: string): void {
  const name = apiEnvironments.peek().find((e) => e.id === id)?.name ?? formDrafts.get<KeptEnvironment>(ws(), formDraftKey("api-environment", id))?.value.name ?? "";
  showEnvironment(id, name);
}

function newEnvironment(typed?: string): Promise<void> {
  return promptDialog({
    id: "new-api-environment",
    typed,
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

registerPromptOpener("new-api-environment", (_id, typed) => newEnvironment(typed));

export function EnvironmentList(): JSX.Element {
  const ws = activeWorkspace.value?.id;
  useEffect(() => void reloadApiEnvironments(), [ws]);
  useEnvironmentsFollowed();
  const list = apiEnvironments.value;
  const kept = keptOfDeleted(ws ?? "", "api-environment", new Set(list.map((e) => e.id)));
  return (
    <div class="api-environments">
      <div class="toolbar api-tree-toolbar">
        <button type="button" class="button" onClick={() => void newEnvironment()}>
          <Icon name="plus" /> Environment
        </button>
      </div>
      <KeptOfDeletedList drafts={kept} show={show} />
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

/** A row as the drafts keep it on disk: the value of a secret variable stays in memory only. */
type KeptValue = Omit<KeyValue, "value"> & { value?: string };
/** The typed name and rows, the stored environment they were read from, and which keys are secret. */
interface KeptEnvironment {
  name: string;
  rows: KeptValue[];
  read: { name: string; variables: KeptValue[] };
  secrets?: string[];
}

/** The keys of the environment's secret variables (the workspace's own list says which). */
const secretKeys = (id: string): Set<string> =>
  new Set((environments.peek().find((e) => e.id === id)?.variables ?? []).filter((v) => v.isSecret).map((v) => v.key));

/** Rows brought back from the drafts: a value not kept on disk is the stored one. */
const keptValues = (kept: readonly KeptValue[], stored: readonly KeyValue[]): KeyValue[] =>
  kept.map((r) => ({ ...r, value: typeof r.value === "string" ? r.value : (stored.find((v) => v.key === r.key)?.value ?? "") }));

const sameContent = (a: { name: string; variables: KeyValue[] }, b: { name: string; variables: KeyValue[] }) =>
  a.name === b.name && JSON.stringify(a.variables) === JSON.stringify(b.variables);

const CHANGED_ELSEWHERE = "This environment was changed elsewhere; your unsaved changes are kept, and a save writes only them.";

export function EnvironmentEditor({ id, tabId }: { id: string; tabId: string | null }): JSX.Element {
  const env = apiEnvironments.value.find((e) => e.id === id) ?? null;
  const workspace = activeWorkspace.value?.id ?? "";
  const key = formDraftKey("api-environment", id);
  // What was typed here before (another environment shown, the tab left, the page ended).
  const kept = useRef(formDrafts.get<KeptEnvironment>(workspace, key)?.value ?? null);
  const [name, setName] = useState(kept.current?.name ?? "");
  const [rows, setRows] = useState<Row[]>(() => rowsOf(keptValues(kept.current?.rows ?? [], [])));
  const [revealed, setRevealed] = useState(false);
  const { busy, error, run: act, clear } = useAction();
  // What the rows on screen were read from: a save changes only what was typed over it.
  const readFrom = useRef<ApiEnvironment | null>(null);
  const [changedElsewhere, setChangedElsewhere] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // A tab shown first after a restart is drawn before the list is read.
  useEffect(() => {
    if (listedFor.peek() !== workspace) void reloadApiEnvironments();
  }, [workspace]);
  useEnvironmentsFollowed();
  useEffect(() => {
    if (env && tabId) nameEnvironmentTab(tabId, id, env.name);
  }, [env?.name, tabId]);
  useEffect(() => {
    // Not in the list (not read yet, or deleted): what is typed stays as it is.
    if (!env) return;
    const held = kept.current;
    if (readFrom.current === null && held) {
      // The kept rows over the environment as it was read then; what changed since is said.
      kept.current = null;
      readFrom.current = { ...env, name: held.read.name, variables: keptValues(held.read.variables, env.variables) };
      setRows(rowsOf(keptValues(held.rows, env.variables)));
      if (!sameContent(readFrom.current, env)) setNotice(CHANGED_ELSEWHERE);
      return;
    }
    const read = readFrom.current;
    const same = read !== null && env !== null && read.id === env.id;
    if (same && read.name === env.name && JSON.stringify(read.variables) === JSON.stringify(env.variables)) {
      readFrom.current = env; // nothing shown changed (it was made active, say)
      return;
    }
    if (same && (name !== read.name || JSON.stringify(plainRows(rows)) !== JSON.stringify(read.variables))) {
      // Changed elsewhere under typed work: what was typed stays, moved onto the rows and name
      // stored now; a save applies only that, and refuses what was changed on both sides.
      const moved = rebaseFlatRows(rows, read.variables, env.variables, (kv) => row(kv.key, kv.value, kv.enabled));
      const nameTyped = name !== read.name;
      readFrom.current = { ...env, name: nameTyped && env.name !== read.name ? read.name : env.name, variables: moved.base };
      if (!nameTyped) setName(env.name);
      setRows(moved.rows);
      setNotice(CHANGED_ELSEWHERE);
      return;
    }
    readFrom.current = env;
    setNotice(null);
    setChangedElsewhere(null);
    setName(env?.name ?? "");
    // Rows that already read so (just saved) stay as they are, with the keyboard in them.
    if (JSON.stringify(plainRows(rows)) !== JSON.stringify(env?.variables ?? [])) setRows(rowsOf(env?.variables ?? []));
  }, [env]);
  // Typed over what was read: kept in the drafts in the task of the key that typed it (a layout
  // effect), marked on the tab it is typed in and named when that tab closes.
  const typedOver = readFrom.current;
  const typed = typedOver !== null && !sameContent({ name, variables: plainRows(rows) }, typedOver);
  useLayoutEffect(() => {
    if (kept.current || !env) return; // not drawn from the drafts yet, or not in the list
    if (!typed || !typedOver) return formDrafts.drop(workspace, key);
    const secret = secretKeys(id);
    const onDisk = (list: KeyValue[]): KeptValue[] => list.map((r) => (secret.has(r.key) ? { key: r.key, enabled: r.enabled } : r));
    const read = { name: typedOver.name, variables: typedOver.variables };
    const secrets = [...secret];
    formDrafts.put<KeptEnvironment>(workspace, key, {
      editor: "api-environment",
      recordId: id,
      tabId,
      title: `Environment “${name.trim() || typedOver.name}”`,
      value: { name, rows: plainRows(rows), read, secrets },
      onDisk: secret.size ? { name, rows: onDisk(plainRows(rows)), read: { ...read, variables: onDisk(read.variables) }, secrets } : undefined,
      secretTyped: plainRows(rows).some((r) => secret.has(r.key) && r.value !== typedOver.variables.find((v) => v.key === r.key)?.value),
    });
  }, [name, rows, typed, tabId, typedOver, env]);
  const settled = () => formDrafts.drop(workspace, key);
  // Ctrl+S saves; what is typed is kept in the drafts, so leaving asks nothing.
  const hooked = useRef({ typed, save: () => undefined as unknown });
  useEffect(() => {
    const isDirty = () => hooked.current.typed;
    const save = () => void hooked.current.save();
    editorHooks.isDirty = isDirty;
    editorHooks.save = save;
    editorHooks.kept = true;
    return () => {
      if (editorHooks.isDirty === isDirty) {
        editorHooks.isDirty = null;
        editorHooks.kept = false;
      }
      if (editorHooks.save === save) editorHooks.save = null;
    };
  }, []);
  if (!env && listedFor.value !== workspace) {
    return (
      <section class="api-environment-editor" aria-label="Environment">
        <p class="muted">Reading the environment…</p>
      </section>
    );
  }
  const typedGone = env ? undefined : formDrafts.get<KeptEnvironment>(workspace, key);
  if (!env && typedGone) {
    // Deleted elsewhere while typed: the typed rows stay on screen until saved or discarded.
    const secrets = new Set(typedGone.value.secrets ?? []);
    return (
      <section class="api-environment-editor" aria-label="Environment">
        <KeptEnvironmentView
          workspaceId={workspace}
          draftKey={key}
          name={typedGone.value.name || typedGone.title}
          rows={(typedGone.value.rows ?? []).map((r) => ({ ...r, isSecret: typedGone.value.secrets ? secrets.has(r.key) : undefined }))}
          done={async (createdId) => {
            await reloadApiEnvironments();
            if (createdId) show(createdId);
            else clearEnvironment();
          }}
        />
      </section>
    );
  }
  if (!env) {
    return (
      <section class="api-environment-editor" aria-label="Environment">
        <p class="muted">This environment is gone.</p>
        <button type="button" class="button" onClick={leaveEnvironment}>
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
      settled();
      await reloadApiEnvironments();
    });
  hooked.current = { typed, save: () => (busy || !changed ? undefined : save()) };
  const overwrite = () =>
    run(async () => {
      setChangedElsewhere(null);
      await apiEnvironmentUpdate(ws(), env.id, name, plainRows(rows));
      readFrom.current = null;
      settled();
    });
  const discard = async () => {
    readFrom.current = null;
    settled();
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
      dropEnvironmentDrafts(ws(), e.id);
      clearEnvironment();
    });
  };
  return (
    <section class="api-environment-editor" aria-label="Environment">
      <div class="toolbar">
        <button type="button" class="button" onClick={leaveEnvironment}>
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
        {/* Off by aria-disabled, so Save or Revert pressed by keys keeps the keyboard on it. */}
        <button type="button" class="button button-primary" aria-disabled={busy || !changed ? "true" : undefined} onClick={() => void (busy || !changed ? undefined : save())}>
          Save
        </button>
        <button
          type="button"
          class="button"
          aria-disabled={busy || !changed ? "true" : undefined}
          onClick={() => {
            if (busy || !changed) return;
            readFrom.current = env;
            settled();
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
