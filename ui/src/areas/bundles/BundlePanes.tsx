// Whole workspaces out and in: the export form (plain or password-encrypted), and the import
// from a picked file through its preview, path edits and the person's go-ahead.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { activeWorkspace, go, refreshWorkspaces, switchWorkspace } from "../../app/store";
import { NativeError, errorText } from "../../native/errors";
import {
  type BundleFile,
  type BundleLocalPath,
  type PathMapping,
  type WorkspaceBundlePreview,
  workspaceBundleExport,
  workspaceBundleImport,
  workspaceBundlePick,
  workspaceBundlePreview,
} from "../../native/commands/bundles";
import { MCP_POLICIES, type Workspace } from "../../native/commands/types";
import { useKeptForm } from "../../ui/kept-form";
import { exportedText } from "../../ui/text";
import {
  LOCAL_PATHS_NOTE,
  MIN_PASSWORD_CHARS,
  PLAIN_LEAVES_OUT,
  SCRUBBED_NOTE,
  type ExportForm,
  type ImportEdits,
  bundleErrorText,
  countRows,
  describeIssue,
  fieldLabel,
  exportOptions,
  exportProblem,
  exportUntyped,
  importOptions,
  importProblem,
  importUntyped,
  isCleanupPending,
  issueTone,
  pathIssue,
  pathKey,
  reconfigureIssues,
} from "./bundle-model";

function failureText(e: unknown): string {
  if (e instanceof NativeError && e.appError) return bundleErrorText(e.appError.code, e.appError.message);
  return errorText(e);
}

// ---- export ----

const EMPTY_EXPORT: ExportForm = { encrypted: true, password: "", confirmation: "", keepLocalPaths: false };

/** The export of the workspace on screen: drawn anew for another workspace, with its own draft. */
export function ExportPane(): JSX.Element {
  return <WorkspaceExport key={activeWorkspace.value?.id ?? ""} />;
}

function WorkspaceExport(): JSX.Element {
  const ws = activeWorkspace.value;
  // The passwords typed are kept while the window is open (the window's close names them), never
  // on disk; choosing the kind of file alone is no draft.
  const [form, setForm] = useKeptForm<ExportForm>({
    workspaceId: ws?.id ?? "",
    editor: "workspace-bundle",
    recordId: null,
    slot: "export",
    tabId: null,
    empty: EMPTY_EXPORT,
    emptyFor: exportUntyped,
    title: () => `Export workspace “${ws?.name ?? ""}”`,
    secret: ["password", "confirmation"],
  });
  const [tried, setTried] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const problem = exportProblem(form);
  const edit = (change: Partial<ExportForm>) => {
    setForm({ ...form, ...change });
    setResult(null);
  };
  const run = async (e: Event) => {
    e.preventDefault();
    setTried(true);
    if (!ws || problem) return;
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      const { saved, blanked } = await workspaceBundleExport(ws.id, exportOptions(form));
      setResult(
        saved ? exportedText(ws.name, blanked, form.encrypted ? ", encrypted with your password" : "") : "Export cancelled; no file was written.",
      );
      if (saved) {
        setForm({ ...form, password: "", confirmation: "" });
        setTried(false);
      }
    } catch (err) {
      setError(failureText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="settings-pane" aria-labelledby="settings-export-title">
      <h1 id="settings-export-title" class="page-title">
        Export workspace
      </h1>
      <p class="page-lead">
        Writes {ws ? <strong>{ws.name}</strong> : "the workspace"} with its variables, environments, collections, requests, connections, tasks,
        saved SQL and flows to one file that another Ostrel can import.
      </p>
      <form class="form bundle-form" onSubmit={(e) => void run(e)} noValidate>
        <fieldset class="choice-group">
          <legend class="field-label">Kind of file</legend>
          <label class="check-row">
            <input type="radio" name="bundle-kind" id="bundle-kind-encrypted" checked={form.encrypted} onChange={() => edit({ encrypted: true })} />
            <span>
              <strong>Encrypted with a password</strong> — carries the workspace's secrets, sealed with the password.
            </span>
          </label>
          <label class="check-row">
            <input type="radio" name="bundle-kind" id="bundle-kind-plain" checked={!form.encrypted} onChange={() => edit({ encrypted: false })} />
            <span>
              <strong>Plain</strong> — readable JSON without secrets.
            </span>
          </label>
        </fieldset>
        {form.encrypted ? (
          <div class="bundle-passwords">
            <label class="field">
              <span class="field-label">Password</span>
              <input
                class="input"
                type="password"
                id="bundle-password"
                autoComplete="new-password"
                aria-invalid={tried && problem !== null && !problem.includes("differ") ? "true" : undefined}
                value={form.password}
                onInput={(e) => edit({ password: e.currentTarget.value })}
              />
            </label>
            <label class="field">
              <span class="field-label">Password again</span>
              <input
                class="input"
                type="password"
                id="bundle-password-confirm"
                autoComplete="new-password"
                aria-invalid={tried && problem?.includes("differ") ? "true" : undefined}
                value={form.confirmation}
                onInput={(e) => edit({ confirmation: e.currentTarget.value })}
              />
            </label>
            <p class="muted field-hint">
              At least {MIN_PASSWORD_CHARS} characters. Keep it safe: without it the file cannot be opened, and Ostrel cannot recover it.
            </p>
            {tried && problem && (
              <p class="field-error" role="alert" id="bundle-password-problem">
                {problem}
              </p>
            )}
          </div>
        ) : (
          <div class="notice notice-warning" role="note" id="bundle-plain-note">
            <p class="notice-title">A plain file leaves out:</p>
            <ul>
              {PLAIN_LEAVES_OUT.map((line) => (
                <li key={line}>{line}</li>
              ))}
            </ul>
            <p>After an import these have to be entered again.</p>
          </div>
        )}
        <label class="check-row">
          <input type="checkbox" id="bundle-keep-paths" checked={form.keepLocalPaths} onChange={(e) => edit({ keepLocalPaths: e.currentTarget.checked })} />
          <span>Keep the paths of local files</span>
        </label>
        <p class="muted field-hint">{LOCAL_PATHS_NOTE}</p>
        <p class="muted field-hint">{SCRUBBED_NOTE}</p>
        <div class="toolbar">
          <button type="submit" class="button button-primary" disabled={busy || !ws} id="bundle-export">
            {busy ? "Exporting…" : "Export…"}
          </button>
        </div>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        {result && (
          <p class="settings-result" role="status" id="bundle-export-result">
            {result}
          </p>
        )}
      </form>
    </section>
  );
}

// ---- import ----

interface Picked {
  file: BundleFile;
  /** The preview on screen: the pick's own, or the last one asked for with options. */
  preview: WorkspaceBundlePreview | null;
  /** The paths as the file has them (before mappings), for the overrides. */
  filePaths: BundleLocalPath[];
}

const NO_EDITS: ImportEdits = { password: "", mappings: [], overrides: {}, checkPaths: false, mcpPolicy: "disabled" };

/** The import as the person has it: the file picked, the edits and the name typed. */
interface ImportForm extends ImportEdits {
  picked: Picked | null;
  name: string;
}

const NO_IMPORT: ImportForm = { ...NO_EDITS, picked: null, name: "" };

// The page's storage holds a few megabytes for every draft of a workspace: a picked file larger
// than this is kept while the window is open only, so that it never crowds out the other drafts.
const KEPT_FILE_LIMIT = 512 * 1024;
const IMPORT_TOO_LARGE_TO_KEEP = "the picked file is too large to keep, and the import is not kept.";

/** The import of the workspace on screen: drawn anew for another workspace, with its own draft. */
export function ImportPane(): JSX.Element {
  const workspaceId = activeWorkspace.value?.id ?? "";
  return <WorkspaceImport key={workspaceId} workspaceId={workspaceId} />;
}

function WorkspaceImport({ workspaceId }: { workspaceId: string }): JSX.Element {
  // Kept in the forms' drafts: every way out keeps the pick and what is typed; the password is
  // kept while the window is open only.
  const [form, setForm] = useKeptForm<ImportForm>({
    workspaceId,
    editor: "workspace-bundle",
    recordId: null,
    slot: "import",
    tabId: null,
    empty: NO_IMPORT,
    emptyFor: (f) => (f.picked ? importUntyped(f, f.picked.preview?.name ?? "") : NO_IMPORT),
    title: (f) => (f.name.trim() ? `Import workspace “${f.name.trim()}”` : "Import workspace"),
    secret: ["password"],
    notOnDisk: (f) => (f.picked && f.picked.file.content.length > KEPT_FILE_LIMIT ? IMPORT_TOO_LARGE_TO_KEEP : null),
  });
  const { picked, name, ...edits } = form;
  const setPicked = (next: Picked | null) => setForm((f) => ({ ...f, picked: next }));
  const setEdits = (next: ImportEdits) => setForm((f) => ({ ...f, ...next }));
  const setName = (next: string) => setForm((f) => ({ ...f, name: next }));
  const [busy, setBusy] = useState<null | "pick" | "preview" | "import">(null);
  const [error, setError] = useState<string | null>(null);
  const [imported, setImported] = useState<{ workspace: Workspace; preview: WorkspaceBundlePreview } | null>(null);

  const pick = async () => {
    setBusy("pick");
    setError(null);
    try {
      const file = await workspaceBundlePick();
      if (!file) return;
      setImported(null);
      setForm({ ...NO_IMPORT, picked: { file, preview: file.preview, filePaths: file.preview?.paths ?? [] }, name: file.preview?.name ?? "" });
    } catch (e) {
      setForm(NO_IMPORT);
      setError(failureText(e));
    } finally {
      setBusy(null);
    }
  };

  const preview = async (next: ImportEdits = edits) => {
    if (!picked) return;
    const problem = importProblem(next);
    if (problem) return setError(problem);
    setBusy("preview");
    setError(null);
    try {
      const shown = await workspaceBundlePreview(picked.file.content, importOptions(next, picked.filePaths));
      // The first preview of an encrypted file shows the paths as the file has them.
      const filePaths = picked.preview ? picked.filePaths : shown.paths;
      setPicked({ ...picked, preview: shown, filePaths });
      if (!picked.preview || name.trim() === "") setName(shown.name);
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(null);
    }
  };

  const runImport = async () => {
    if (!picked?.preview) return;
    const problem = importProblem(edits) ?? (name.trim() === "" ? "Give the new workspace a name." : null);
    if (problem) return setError(problem);
    setBusy("import");
    setError(null);
    try {
      const workspace = await workspaceBundleImport(picked.file.content, name.trim(), importOptions(edits, picked.filePaths));
      await refreshWorkspaces();
      setImported({ workspace, preview: picked.preview });
      setForm(NO_IMPORT);
    } catch (e) {
      const text = failureText(e);
      setError(text);
      if (e instanceof NativeError && e.appError && isCleanupPending(e.appError.message)) await refreshWorkspaces().catch(() => undefined);
    } finally {
      setBusy(null);
    }
  };

  return (
    <section class="settings-pane" aria-labelledby="settings-import-title">
      <h1 id="settings-import-title" class="page-title">
        Import workspace
      </h1>
      <p class="page-lead">An import always creates a new workspace; nothing you have is changed. You see what the file holds before anything is written.</p>
      <div class="toolbar">
        <button type="button" class="button" id="bundle-pick" disabled={busy !== null} onClick={() => void pick()}>
          {busy === "pick" ? "Reading…" : picked ? "Choose another file…" : "Choose a bundle file…"}
        </button>
      </div>
      {error && !picked && <ImportError text={error} />}
      {imported && <ImportResult workspace={imported.workspace} preview={imported.preview} />}
      {picked && !picked.preview && (
        <form
          class="form bundle-form"
          onSubmit={(e) => {
            e.preventDefault();
            void preview();
          }}
        >
          <p>This file is encrypted. Enter the password it was exported with.</p>
          <label class="field">
            <span class="field-label">Password</span>
            <input
              class="input"
              type="password"
              id="bundle-unlock-password"
              autoComplete="current-password"
              value={edits.password}
              onInput={(e) => setEdits({ ...edits, password: e.currentTarget.value })}
            />
          </label>
          {error && <ImportError text={error} />}
          <div class="toolbar">
            <button type="submit" class="button button-primary" disabled={busy !== null || edits.password === ""} id="bundle-unlock">
              {busy === "preview" ? "Opening…" : "Open"}
            </button>
          </div>
        </form>
      )}
      {picked?.preview && (
        <PreviewView
          picked={picked}
          preview={picked.preview}
          edits={edits}
          setEdits={setEdits}
          name={name}
          setName={setName}
          busy={busy}
          error={error}
          onCheck={() => {
            const next = { ...edits, checkPaths: true };
            setEdits(next);
            void preview(next);
          }}
          onImport={() => void runImport()}
          onCancel={() => {
            setForm(NO_IMPORT);
            setError(null);
          }}
        />
      )}
    </section>
  );
}

function ImportError({ text }: { text: string }): JSX.Element {
  return (
    <p class="form-error" role="alert" id="bundle-import-error">
      {text}
    </p>
  );
}

function Counts({ preview }: { preview: WorkspaceBundlePreview }): JSX.Element {
  const rows = countRows(preview.counts).filter((r) => r.count > 0 || r.key === "requests" || r.key === "connections");
  return (
    <ul class="bundle-counts" aria-label="What the file holds">
      {rows.map((r) => (
        <li key={r.key} data-count={r.key}>
          <strong>{r.count}</strong> {r.label}
        </li>
      ))}
    </ul>
  );
}

function Issues({ preview, title }: { preview: WorkspaceBundlePreview; title: string }): JSX.Element | null {
  const issues = reconfigureIssues(preview);
  if (issues.length === 0) return <p class="muted">Nothing needs setting up again.</p>;
  return (
    <>
      <h2 class="section-title">{title}</h2>
      <table class="var-table bundle-table" aria-label={title}>
        <thead>
          <tr>
            <th scope="col">Item</th>
            <th scope="col">What to do</th>
          </tr>
        </thead>
        <tbody>
          {issues.map((issue, i) => (
            <tr key={i} class={`issue-${issueTone(issue)}`}>
              <td>{issue.name || <span class="muted">(unnamed)</span>}</td>
              <td>{describeIssue(issue)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

function PreviewView(props: {
  picked: Picked;
  preview: WorkspaceBundlePreview;
  edits: ImportEdits;
  setEdits: (e: ImportEdits) => void;
  name: string;
  setName: (n: string) => void;
  busy: string | null;
  error: string | null;
  onCheck: () => void;
  onImport: () => void;
  onCancel: () => void;
}): JSX.Element {
  const { picked, preview, edits, setEdits } = props;
  const setMapping = (index: number, change: Partial<PathMapping>) =>
    setEdits({ ...edits, mappings: edits.mappings.map((m, i) => (i === index ? { ...m, ...change } : m)) });
  return (
    <div class="bundle-preview" id="bundle-preview">
      <h2 class="section-title">
        {preview.name} <span class={`env-type env-type-${preview.environmentType}`}>{preview.environmentType}</span>
        {picked.file.encrypted && <span class="badge badge-active">encrypted</span>}
      </h2>
      <Counts preview={preview} />
      <Issues preview={preview} title="To set up after the import" />
      {picked.filePaths.length > 0 && (
        <>
          <h2 class="section-title">Local files</h2>
          <p class="muted">These records use files on the machine that exported them. Map a folder to its place here, or edit single paths; then check them.</p>
          <table class="var-table bundle-table bundle-paths" aria-label="Local files">
            <thead>
              <tr>
                <th scope="col">Used by</th>
                <th scope="col">Path on this machine</th>
                <th scope="col">Check</th>
              </tr>
            </thead>
            <tbody>
              {picked.filePaths.map((p) => {
                const shown = preview.paths.find((q) => q.entityId === p.entityId && q.field === p.field);
                const check = pathIssue(preview, p);
                const key = pathKey(p);
                return (
                  <tr key={key}>
                    <td>
                      {check?.name || p.entityId} <span class="muted">({fieldLabel(p.field)})</span>
                    </td>
                    <td>
                      <input
                        class="input mono"
                        aria-label={`Path for ${check?.name || p.entityId}`}
                        value={edits.overrides[key] ?? shown?.path ?? p.path}
                        onInput={(e) => setEdits({ ...edits, overrides: { ...edits.overrides, [key]: e.currentTarget.value } })}
                      />
                    </td>
                    <td class={check ? `issue-${issueTone(check)}` : undefined}>{check ? describeIssue(check) : ""}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <h3 class="section-title">Folder mappings</h3>
          {edits.mappings.map((m, i) => (
            <div class="mapping-row" key={i}>
              <input class="input mono" aria-label="Folder in the file" placeholder="/home/someone/keys" value={m.from} onInput={(e) => setMapping(i, { from: e.currentTarget.value })} />
              <span aria-hidden="true">→</span>
              <input class="input mono" aria-label="Folder on this machine" placeholder="/home/me/keys" value={m.to} onInput={(e) => setMapping(i, { to: e.currentTarget.value })} />
              <button type="button" class="button" onClick={() => setEdits({ ...edits, mappings: edits.mappings.filter((_, j) => j !== i) })}>
                Remove
              </button>
            </div>
          ))}
          <div class="toolbar">
            <button type="button" class="button" onClick={() => setEdits({ ...edits, mappings: [...edits.mappings, { from: "", to: "" }] })}>
              Add mapping
            </button>
            <button type="button" class="button" disabled={props.busy !== null} onClick={props.onCheck} id="bundle-check-paths">
              {props.busy === "preview" ? "Checking…" : "Apply and check paths"}
            </button>
          </div>
        </>
      )}
      <div class="bundle-settings">
        <label class="field bundle-name">
          <span class="field-label">Name of the new workspace</span>
          <input class="input" id="bundle-name" value={props.name} onInput={(e) => props.setName(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span class="field-label">MCP policy</span>
          <select class="input select" id="bundle-mcp-policy" value={edits.mcpPolicy} onChange={(e) => setEdits({ ...edits, mcpPolicy: e.currentTarget.value })}>
            {MCP_POLICIES.map((p) => (
              <option key={p} value={p}>
                {p.replace("_", " ")}
              </option>
            ))}
          </select>
        </label>
      </div>
      <p class="muted field-hint">Coding assistants cannot reach an imported workspace until you choose a policy other than disabled.</p>
      {props.error && <ImportError text={props.error} />}
      <div class="toolbar">
        <button type="button" class="button" onClick={props.onCancel}>
          Cancel
        </button>
        <button type="button" class="button button-primary" id="bundle-import" disabled={props.busy !== null} onClick={props.onImport}>
          {props.busy === "import" ? "Importing…" : "Import as new workspace"}
        </button>
      </div>
    </div>
  );
}

function ImportResult({ workspace, preview }: { workspace: Workspace; preview: WorkspaceBundlePreview }): JSX.Element {
  const open = async () => {
    await switchWorkspace(workspace.id);
    await go({ kind: "area", area: "api" });
  };
  return (
    <div class="settings-result bundle-result" role="status" id="bundle-import-result">
      <p>
        Imported as <strong>{workspace.name}</strong>.
      </p>
      <Counts preview={preview} />
      <Issues preview={preview} title="Still to set up" />
      <div class="toolbar">
        <button type="button" class="button button-primary" onClick={() => void open()}>
          Open {workspace.name}
        </button>
      </div>
    </div>
  );
}
