// The request editor: method, URL, Send/Cancel and Save, then params, headers, auth, body,
// scripts and settings.

import type { JSX } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { activeEnvironment, activeWorkspace, layout } from "../../app/store";
import { apiClientPreferencesGet, apiClientPreferencesUpdate, apiRequestFilePick } from "../../native/commands/api";
import type { WorkspaceVariable } from "../../native/commands/types";
import { workspaceVariablesList, workspaceVariablesResolve } from "../../native/commands/variables";
import { errorText } from "../../native/errors";
import { Icon } from "../../ui/icons";
import { focusWhenShown } from "../../ui/focus";
import { useKeptForm } from "../../ui/kept-form";
import { editorHooks, showToast } from "../../ui/services";
import { changedNotice } from "../../ui/merge";
import { tabListKeys } from "../../ui/tablist";
import { CodeEditor } from "./LazyCodeEditor";
import {
  AUTH_KINDS,
  type Auth,
  BODY_KINDS,
  type BodyKind,
  type Draft,
  type EditorPart,
  METHODS,
  type Row,
  emptyAuth,
  isRawKind,
  newId,
  readTimeout,
  row,
  effectiveVariables,
  maskSecretReferences,
  maskSecretValues,
  undefinedVariables,
  variableNames,
} from "./model";
import {
  cancelSend,
  collections,
  dirty,
  discardDeletedDraft,
  draft,
  editDraft,
  editorError,
  folders,
  inFlight,
  loadStoredRequest,
  newRequest,
  saveAsNewRequest,
  saveDraft,
  sectionOf,
  send,
  setSectionOf,
} from "./state";

type Section = "params" | "headers" | "auth" | "body" | "scripts" | "settings";
const SECTIONS: readonly Section[] = ["params", "headers", "auth", "body", "scripts", "settings"];

/** Send, or Cancel while a send runs: only this button follows the send, not the whole editor. */
function SendButton(): JSX.Element {
  return inFlight.value ? (
    <button type="button" class="button button-danger api-send" onClick={() => void cancelSend()}>
      Cancel
    </button>
  ) : (
    <button type="button" class="button button-primary api-send" title="Send (Ctrl+Enter)" onClick={() => void send()}>
      Send
    </button>
  );
}

export function RequestEditor({ d }: { d: Draft }): JSX.Element {
  const tabId = layout.value?.activeTabId ?? "";
  const picked = sectionOf(tabId);
  const section: Section = SECTIONS.includes(picked as Section) ? (picked as Section) : "params";
  const setSection = (s: Section) => setSectionOf(tabId, s);

  useEffect(() => {
    editorHooks.isDirty = () => dirty.value;
    editorHooks.save = () => void saveDraft();
    editorHooks.kept = true;
    return () => {
      editorHooks.isDirty = null;
      editorHooks.save = null;
      editorHooks.kept = false;
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key === "Enter" && !e.defaultPrevented) {
      e.preventDefault();
      void send();
    }
  };

  const counts: Partial<Record<Section, number>> = {
    params: d.params.filter((r) => r.enabled && r.key).length,
    headers: d.headers.filter((r) => r.enabled && r.key).length,
  };
  const sections: { id: Section; label: string }[] = [
    { id: "params", label: "Params" },
    { id: "headers", label: "Headers" },
    { id: "auth", label: "Auth" },
    { id: "body", label: "Body" },
    { id: "scripts", label: "Scripts" },
    { id: "settings", label: "Settings" },
  ];

  return (
    <section class="api-editor" aria-label="Request" onKeyDown={onKeyDown}>
      <div class="api-title-row">
        <input
          class="input api-name"
          aria-label="Request name"
          value={d.name}
          onInput={(e) => editDraft({ name: e.currentTarget.value })}
        />
        <span class="api-location muted">{locationText(d)}</span>
        {dirty.value && <span class="unsaved">unsaved</span>}
      </div>
      <div class="api-url-row">
        <select
          class="input api-method"
          aria-label="Method"
          value={d.method}
          onChange={(e) => editDraft({ method: e.currentTarget.value })}
        >
          {METHODS.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
        <UrlField d={d} />
        <SendButton />
        {/* Off without leaving the DOM's focus order: Save pressed by keys keeps the keyboard here. */}
        <button
          type="button"
          class="button"
          title="Save (Ctrl+S)"
          aria-disabled={!dirty.value && !!d.id ? "true" : undefined}
          onClick={() => void (dirty.value || !d.id ? saveDraft() : undefined)}
        >
          Save
        </button>
      </div>
      <ElsewhereNotice d={d} />
      {editorError.value && (
        <p class="form-error api-editor-error" role="alert">
          {editorError.value}
        </p>
      )}
      <div
        class="api-sections"
        role="tablist"
        aria-label="Request parts"
        onKeyDown={tabListKeys(
          sections.map((s) => s.id),
          section,
          setSection,
        )}
      >
        {sections.map((s) => (
          <button
            key={s.id}
            type="button"
            role="tab"
            id={`api-section-${s.id}`}
            class={`api-section-tab ${section === s.id ? "api-section-selected" : ""}`}
            aria-selected={section === s.id ? "true" : "false"}
            tabIndex={section === s.id ? 0 : -1}
            aria-controls="api-section-panel"
            onClick={() => setSection(s.id)}
          >
            {s.label}
            {counts[s.id] ? <span class="api-count">{counts[s.id]}</span> : null}
            {s.id === "body" && d.bodyKind !== "none" ? <span class="api-dot" aria-label="has a body" /> : null}
            {s.id === "scripts" && (d.preScript || d.postScript) ? <span class="api-dot" aria-label="has scripts" /> : null}
          </button>
        ))}
      </div>
      <div id="api-section-panel" class="api-section-panel" role="tabpanel" aria-labelledby={`api-section-${section}`}>
        {section === "params" && <RowsEditor label="Query parameters" rows={d.params} onChange={(params) => editDraft({ params })} />}
        {section === "headers" && <RowsEditor label="Headers" rows={d.headers} onChange={(headers) => editDraft({ headers })} />}
        {section === "auth" && <AuthEditor auth={d.auth} />}
        {section === "body" && <BodyEditor d={d} />}
        {section === "scripts" && <ScriptsEditor d={d} />}
        {section === "settings" && <SettingsEditor d={d} />}
      </div>
    </section>
  );
}

/** What happened to the saved request elsewhere while it was open here, and what the person can do. */
function ElsewhereNotice({ d }: { d: Draft }): JSX.Element | null {
  if (d.deletedElsewhere) {
    return (
      <div class="notice notice-warning api-elsewhere" role="alert" data-elsewhere="deleted">
        <span>
          {dirty.value
            ? "This request was deleted elsewhere. What you typed is kept here: save it as a new request, or discard it."
            : "This request was deleted elsewhere. Save it again as a new request, or discard it."}
        </span>
        <button type="button" class="button button-small" onClick={() => void saveAsNewRequest()}>
          Save as a new request
        </button>
        <button type="button" class="button button-small" onClick={() => void discardDeletedDraft()}>
          Discard
        </button>
      </div>
    );
  }
  if (!d.changedElsewhere) return null;
  return (
    <div class="notice notice-warning api-elsewhere" role="alert" data-elsewhere="changed" data-conflicts={d.conflicts?.join(",") || undefined}>
      <span>{changedNotice("request", d.changed, d.conflicts)}</span>
      <button type="button" class="button button-small" onClick={() => void saveDraft(true)}>
        Save mine over it
      </button>
      <button type="button" class="button button-small" onClick={() => void loadStoredRequest()}>
        Load the stored version
      </button>
      <button type="button" class="button button-small" onClick={() => void saveAsNewRequest()}>
        Save as a new request
      </button>
    </div>
  );
}

function locationText(d: Draft): string {
  const c = collections.value.find((x) => x.id === d.collectionId);
  if (!c) return d.id ? "" : "Not saved yet";
  const path: string[] = [];
  for (let f = folders.value.find((x) => x.id === d.parentFolderId); f; f = folders.value.find((x) => x.id === f!.parentFolderId)) {
    path.unshift(f.name);
  }
  return [c.name, ...path].join(" / ");
}

/**
 * The URL with its variables marked (undefined ones apart), and what it resolves to on hover,
 * with secret values masked as the variables editor shows them.
 */
function UrlField({ d }: { d: Draft }): JSX.Element {
  // The URL with its variables filled in, or why it cannot be.
  const [resolved, setResolved] = useState<{ text: string; ok: boolean } | null>(null);
  const [workspaceVars, setWorkspaceVars] = useState<WorkspaceVariable[] | null>(null);
  const environment = activeEnvironment.value;
  const env = environment?.id ?? null;
  const ws = activeWorkspace.value?.id ?? "";
  const names = variableNames(d.url);
  const hasNames = names.length > 0;
  useEffect(() => {
    if (!hasNames || !ws) return;
    let live = true;
    workspaceVariablesList(ws).then(
      (list) => live && setWorkspaceVars(list),
      () => live && setWorkspaceVars(null),
    );
    return () => {
      live = false;
    };
  }, [ws, env, hasNames]);
  const known = useMemo(
    () => (workspaceVars ? effectiveVariables(workspaceVars, environment?.variables ?? []) : null),
    [workspaceVars, environment],
  );
  const knownNames = useMemo(() => (known ? new Set(known.keys()) : null), [known]);
  useEffect(() => {
    if (!hasNames || !known) {
      setResolved(null);
      return;
    }
    const missing = undefinedVariables(d.url, known);
    if (missing.length > 0) {
      setResolved({ text: `Not resolved: no variable named ${missing.map((n) => `“${n}”`).join(", ")} in the workspace or the active environment.`, ok: false });
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      workspaceVariablesResolve(ws, maskSecretReferences(d.url, known), env).then(
        (text) => live && setResolved({ text: maskSecretValues(text, known), ok: true }),
        (error) => live && setResolved({ text: `Not resolved: ${errorText(error)}`, ok: false }),
      );
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [d.url, env, ws, known]);
  return (
    <div class="api-url" title={resolved?.text}>
      <CodeEditor
        language="url"
        label="URL"
        id="api-url"
        value={d.url}
        placeholder="https://example.com/path or {{baseUrl}}/path"
        onChange={(url) => editDraft({ url })}
        onSubmit={() => void send()}
        knownVariables={knownNames}
      />
      {resolved !== null && (
        <div class="api-url-resolved" role="tooltip">
          {resolved.ok ? (
            <>
              <span class="muted">Resolves to </span>
              <span class="mono">{resolved.text}</span>
            </>
          ) : (
            <span>{resolved.text}</span>
          )}
        </div>
      )}
    </div>
  );
}

export function RowsEditor(props: {
  label: string;
  rows: Row[];
  onChange: (rows: Row[]) => void;
  secretValues?: boolean;
}): JSX.Element {
  const { rows, onChange } = props;
  const set = (rid: number, change: Partial<Row>) => onChange(rows.map((r) => (r.rid === rid ? { ...r, ...change } : r)));
  return (
    <div class="kv">
      <table class="kv-table" aria-label={props.label}>
        <thead>
          <tr>
            <th class="kv-on" scope="col">
              <span class="visually-hidden">Enabled</span>
            </th>
            <th scope="col">Key</th>
            <th scope="col">Value</th>
            <th class="kv-actions" scope="col">
              <span class="visually-hidden">Remove</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={r.rid} class={r.enabled ? "" : "kv-disabled"}>
              <td class="kv-on">
                <input
                  type="checkbox"
                  aria-label={`Enable row ${i + 1}`}
                  checked={r.enabled}
                  onChange={(e) => set(r.rid, { enabled: e.currentTarget.checked })}
                />
              </td>
              <td>
                <input class="input mono" aria-label={`Key ${i + 1}`} value={r.key} onInput={(e) => set(r.rid, { key: e.currentTarget.value })} />
              </td>
              <td>
                <input
                  class="input mono"
                  aria-label={`Value ${i + 1}`}
                  type={props.secretValues ? "password" : "text"}
                  autoComplete="off"
                  value={r.value}
                  onInput={(e) => set(r.rid, { value: e.currentTarget.value })}
                />
              </td>
              <td class="kv-actions">
                <button
                  type="button"
                  class="icon-button icon-danger"
                  aria-label={`Remove row ${i + 1}`}
                  onClick={() => onChange(rows.filter((x) => x.rid !== r.rid))}
                >
                  <Icon name="trash" />
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <button
        type="button"
        class="button kv-add"
        onClick={(e) => {
          const table = e.currentTarget.closest(".kv")?.querySelector(".kv-table");
          onChange([...rows, row()]);
          // The new row's key field takes the keyboard.
          focusWhenShown(() => table?.querySelector<HTMLElement>(`tbody tr:nth-child(${rows.length + 1}) input[aria-label^="Key "]`));
        }}
      >
        <Icon name="plus" /> Add
      </button>
    </div>
  );
}

/** A secret field, masked until revealed. */
function SecretInput(props: { label: string; value: string; onInput: (v: string) => void; id: string }): JSX.Element {
  const [shown, setShown] = useState(false);
  return (
    <div class="secret-input">
      <input
        id={props.id}
        class="input mono"
        type={shown ? "text" : "password"}
        autoComplete="off"
        value={props.value}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
      <button
        type="button"
        class="icon-button"
        aria-label={shown ? `Hide ${props.label}` : `Show ${props.label}`}
        aria-pressed={shown ? "true" : "false"}
        onClick={() => setShown(!shown)}
      >
        <Icon name={shown ? "eyeOff" : "eye"} />
      </button>
    </div>
  );
}

function AuthEditor({ auth }: { auth: Auth }): JSX.Element {
  const set = (a: Auth) => editDraft({ auth: a });
  return (
    <div class="form api-auth">
      <label class="field">
        <span class="field-label">Kind</span>
        <select
          class="input select"
          aria-label="Auth kind"
          value={auth.type}
          onChange={(e) => set(emptyAuth(e.currentTarget.value as Auth["type"]))}
        >
          {AUTH_KINDS.map((k) => (
            <option key={k.type} value={k.type}>
              {k.label}
            </option>
          ))}
        </select>
      </label>
      {auth.type === "none" && <p class="muted">The request is sent without credentials of its own.</p>}
      {auth.type === "basic" && (
        <>
          <label class="field">
            <span class="field-label">Username</span>
            <input class="input" id="api-auth-username" value={auth.username} onInput={(e) => set({ ...auth, username: e.currentTarget.value })} />
          </label>
          <div class="field">
            <label class="field-label" for="api-auth-password">
              Password
            </label>
            <SecretInput id="api-auth-password" label="password" value={auth.password} onInput={(password) => set({ ...auth, password })} />
          </div>
        </>
      )}
      {auth.type === "bearer" && (
        <div class="field">
          <label class="field-label" for="api-auth-token">
            Token
          </label>
          <SecretInput id="api-auth-token" label="token" value={auth.token} onInput={(token) => set({ ...auth, token })} />
        </div>
      )}
      {auth.type === "api-key" && (
        <>
          <label class="field">
            <span class="field-label">Key</span>
            <input class="input mono" id="api-auth-key" value={auth.key} onInput={(e) => set({ ...auth, key: e.currentTarget.value })} />
          </label>
          <div class="field">
            <label class="field-label" for="api-auth-value">
              Value
            </label>
            <SecretInput id="api-auth-value" label="key value" value={auth.value} onInput={(value) => set({ ...auth, value })} />
          </div>
          <label class="field">
            <span class="field-label">Add to</span>
            <select
              class="input select"
              value={auth.addTo}
              onChange={(e) => set({ ...auth, addTo: e.currentTarget.value === "query" ? "query" : "header" })}
            >
              <option value="header">Header</option>
              <option value="query">Query parameter</option>
            </select>
          </label>
        </>
      )}
      <p class="muted api-hint">Values may use {"{{variables}}"}; secret values are kept out of history and exports.</p>
    </div>
  );
}

function BodyEditor({ d }: { d: Draft }): JSX.Element {
  return (
    <div class="api-body">
      <div class="api-body-kinds" role="radiogroup" aria-label="Body kind">
        {BODY_KINDS.map((k) => (
          <label key={k.kind} class="radio">
            <input
              type="radio"
              name="api-body-kind"
              value={k.kind}
              checked={d.bodyKind === k.kind}
              onChange={() => editDraft({ bodyKind: k.kind as BodyKind })}
            />
            {k.label}
          </label>
        ))}
      </div>
      {d.bodyKind === "none" && <p class="muted">This request has no body.</p>}
      {isRawKind(d.bodyKind) && (
        <CodeEditor
          class="api-body-editor"
          language={d.bodyKind === "json" ? "json" : "text"}
          label="Body"
          value={d.rawBody}
          onChange={(rawBody) => editDraft({ rawBody })}
          onSubmit={() => void send()}
        />
      )}
      {d.bodyKind === "form-urlencoded" && (
        <RowsEditor label="Form fields" rows={d.formRows} onChange={(formRows) => editDraft({ formRows })} />
      )}
      {d.bodyKind === "multipart-form-data" && <PartsEditor parts={d.parts} />}
    </div>
  );
}

function PartsEditor({ parts }: { parts: EditorPart[] }): JSX.Element {
  const set = (id: string, change: Partial<EditorPart>) =>
    editDraft({ parts: parts.map((p) => (p.id === id ? ({ ...p, ...change } as EditorPart) : p)) });
  const pick = async (p: EditorPart) => {
    try {
      const file = await apiRequestFilePick();
      if (file) set(p.id, { fileName: file.name, filePath: file.path } as Partial<EditorPart>);
    } catch (error) {
      showToast("error", errorText(error));
    }
  };
  const add = (type: "text" | "file") =>
    editDraft({
      parts: [
        ...parts,
        type === "text"
          ? { type, id: newId("part-"), enabled: true, key: "", value: "" }
          : { type, id: newId("part-"), enabled: true, key: "", fileName: null, filePath: null },
      ],
    });
  return (
    <div class="kv">
      <table class="kv-table" aria-label="Multipart parts">
        <thead>
          <tr>
            <th class="kv-on" scope="col">
              <span class="visually-hidden">Enabled</span>
            </th>
            <th scope="col">Name</th>
            <th scope="col">Value or file</th>
            <th class="kv-actions" scope="col">
              <span class="visually-hidden">Remove</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {parts.map((p, i) => (
            <tr key={p.id} class={p.enabled ? "" : "kv-disabled"}>
              <td class="kv-on">
                <input type="checkbox" aria-label={`Enable part ${i + 1}`} checked={p.enabled} onChange={(e) => set(p.id, { enabled: e.currentTarget.checked })} />
              </td>
              <td>
                <input class="input mono" aria-label={`Part name ${i + 1}`} value={p.key} onInput={(e) => set(p.id, { key: e.currentTarget.value })} />
              </td>
              <td>
                {p.type === "text" ? (
                  <input
                    class="input mono"
                    aria-label={`Part value ${i + 1}`}
                    value={p.value}
                    onInput={(e) => set(p.id, { value: e.currentTarget.value } as Partial<EditorPart>)}
                  />
                ) : (
                  <div class="part-file">
                    <button type="button" class="button" aria-label={`Choose file for part ${i + 1}`} onClick={() => void pick(p)}>
                      Choose file…
                    </button>
                    <span class={`part-file-name ${p.filePath ? "" : "muted"}`}>
                      {p.fileName ? p.fileName : "No file chosen"}
                      {p.fileName && !p.filePath ? " (choose it again to send)" : ""}
                    </span>
                  </div>
                )}
              </td>
              <td class="kv-actions">
                <button
                  type="button"
                  class="icon-button icon-danger"
                  aria-label={`Remove part ${i + 1}`}
                  onClick={() => editDraft({ parts: parts.filter((x) => x.id !== p.id) })}
                >
                  <Icon name="trash" />
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="toolbar">
        <button type="button" class="button" onClick={() => add("text")}>
          <Icon name="plus" /> Text part
        </button>
        <button type="button" class="button" onClick={() => add("file")}>
          <Icon name="plus" /> File part
        </button>
      </div>
    </div>
  );
}

function ScriptsEditor({ d }: { d: Draft }): JSX.Element {
  return (
    <div class="api-scripts">
      <div class="field">
        <span class="field-label" id="api-pre-label">
          Pre-request script
        </span>
        <CodeEditor
          class="api-script-editor"
          id="api-pre-script"
          language="javascript"
          label="Pre-request script"
          value={d.preScript}
          placeholder="pm.environment.set('token', '…');"
          onChange={(preScript) => editDraft({ preScript })}
          onSubmit={() => void send()}
        />
      </div>
      <div class="field">
        <span class="field-label" id="api-post-label">
          Post-response script
        </span>
        <CodeEditor
          class="api-script-editor"
          id="api-post-script"
          language="javascript"
          label="Post-response script"
          value={d.postScript}
          placeholder="pm.test('status is 200', () => pm.expect(pm.response.code).to.equal(200));"
          onChange={(postScript) => editDraft({ postScript })}
          onSubmit={() => void send()}
        />
      </div>
    </div>
  );
}

function SettingsEditor({ d }: { d: Draft }): JSX.Element {
  const [stored, setStored] = useState<string>("");
  // The default typed and not saved yet (null: the stored one is shown), kept in the drafts.
  const [typed, setTyped] = useKeptForm<{ timeout: string | null }>({
    workspaceId: d.workspace ?? activeWorkspace.value?.id ?? "",
    editor: "api-preferences",
    recordId: null,
    slot: null,
    tabId: layout.value?.activeTabId ?? null,
    empty: { timeout: null },
    title: () => "The default timeout for every request",
  });
  const preference = typed.timeout ?? stored;
  const setPreference = (timeout: string | null) => setTyped({ timeout });
  const [prefError, setPrefError] = useState<string | null>(null);
  useEffect(() => {
    apiClientPreferencesGet().then(
      (p) => setStored(String(p.requestTimeoutMs)),
      (e) => setPrefError(errorText(e)),
    );
  }, []);
  const own = readTimeout(d.timeout);
  const savePreference = async () => {
    const value = readTimeout(preference);
    if (typeof value === "string") {
      setPrefError(value);
      return;
    }
    try {
      const saved = await apiClientPreferencesUpdate({ requestTimeoutMs: value ?? 0 });
      setStored(String(saved.requestTimeoutMs));
      setPreference(null);
      setPrefError(null);
      showToast("success", "The default timeout is saved.");
    } catch (e) {
      setPrefError(errorText(e));
    }
  };
  return (
    <div class="form api-settings">
      <label class="field">
        <span class="field-label">Timeout of this request (ms)</span>
        <input
          class="input api-timeout"
          inputMode="numeric"
          aria-invalid={typeof own === "string" ? "true" : "false"}
          placeholder={`Default: ${preference === "" || preference === "0" ? "no limit" : `${preference} ms`}`}
          value={d.timeout}
          onInput={(e) => editDraft({ timeout: e.currentTarget.value })}
        />
        {typeof own === "string" && <span class="field-error">{own}</span>}
        <span class="muted api-hint">Empty uses the default below; 0 means no limit.</span>
      </label>
      <div class="field">
        <label class="field-label" for="api-default-timeout">
          Default timeout for every request (ms)
        </label>
        <div class="api-inline">
          <input
            id="api-default-timeout"
            class="input api-timeout"
            inputMode="numeric"
            value={preference}
            onInput={(e) => setPreference(e.currentTarget.value === stored ? null : e.currentTarget.value)}
          />
          <button type="button" class="button" onClick={() => void savePreference()}>
            Save default
          </button>
        </div>
        {prefError && <span class="field-error">{prefError}</span>}
      </div>
    </div>
  );
}

export function EditorEmpty(): JSX.Element {
  return (
    <div class="empty-state empty-state-large">
      <h2>No request open</h2>
      <p>Pick a request in the collections tree, or make a new one.</p>
      <button type="button" class="button button-primary" onClick={() => void newRequest(null)}>
        New request
      </button>
    </div>
  );
}

export const hasDraft = () => !!draft.value;
