// Collection files: the import preview (counts, name clash, warnings) before anything is
// written, and the export in one of four formats.

import { signal } from "@preact/signals";
import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { activeWorkspace } from "../../app/store";
import {
  type ApiCollection,
  type ApiCollectionExportFormat,
  type CollectionImportPreviewReply,
  apiCollectionExport,
  apiCollectionImport,
  apiCollectionImportPreview,
} from "../../native/commands/api";
import { errorText } from "../../native/errors";
import { Modal } from "../../ui/Modal";
import { showToast } from "../../ui/services";
import { exportedText, plural } from "../../ui/text";
import { importWarningText } from "./model";
import { reloadTree, toggle } from "./state";

export const importReply = signal<CollectionImportPreviewReply | null>(null);
export const exportTarget = signal<ApiCollection | null>(null);

const FORMAT_NAMES: Record<string, string> = {
  ostrel: "Ostrel collection",
  postman: "Postman collection",
  openapi: "OpenAPI document",
};

export async function startImport(): Promise<void> {
  const ws = activeWorkspace.value?.id;
  if (!ws) return;
  try {
    const reply = await apiCollectionImportPreview(ws);
    if (reply) importReply.value = reply;
  } catch (error) {
    showToast("error", `The file cannot be imported. ${errorText(error)}`);
  }
}


export function ImportCollectionDialog(): JSX.Element | null {
  const reply = importReply.value;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!reply) return null;
  const p = reply.preview;
  const close = () => {
    importReply.value = null;
    setError(null);
  };
  const run = async () => {
    const ws = activeWorkspace.value?.id;
    if (!ws || busy) return;
    setBusy(true);
    setError(null);
    try {
      const done = await apiCollectionImport(ws, reply.content);
      close();
      if (done.collection) toggle(done.collection.id, true);
      await reloadTree();
      showToast(
        "success",
        `Imported ${done.collection?.name ?? p.targetName}: ${plural(done.folderCount, "folder")}, ${plural(done.requestCount, "request")}.`,
      );
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={`Import ${p.name}`} onClose={close} wide>
      <dl class="import-summary">
        <dt>Format</dt>
        <dd>{FORMAT_NAMES[p.format] ?? p.format}</dd>
        <dt>Imported as</dt>
        <dd id="api-import-target">{p.targetName}</dd>
        <dt>Contents</dt>
        <dd id="api-import-counts">
          {plural(p.folderCount, "folder")}, {plural(p.requestCount, "request")}, {plural(p.scriptCount, "script")}
        </dd>
      </dl>
      {p.conflict && (
        <p class="notice notice-warning" role="note">
          A collection named {p.name} exists already. The import keeps it and names the new one {p.targetName}.
        </p>
      )}
      {p.variables.length > 0 && (
        <>
          <h3 class="section-title">Variables the requests use</h3>
          <p class="mono import-variables">{p.variables.join(", ")}</p>
        </>
      )}
      {p.warnings.length > 0 && (
        <>
          <h3 class="section-title">Warnings</h3>
          <ul class="warnings" aria-label="Warnings">
            {p.warnings.map((w, i) => (
              <li key={i} title={w}>
                {importWarningText(w)}
              </li>
            ))}
          </ul>
        </>
      )}
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <div class="modal-actions">
        <button type="button" class="button" onClick={close}>
          Cancel
        </button>
        <button type="button" class="button button-primary" disabled={busy} onClick={() => void run()}>
          {busy ? "Importing…" : "Import collection"}
        </button>
      </div>
    </Modal>
  );
}

const EXPORT_FORMATS: { format: ApiCollectionExportFormat; label: string; hint: string }[] = [
  { format: "ostrel", label: "Ostrel collection (JSON)", hint: "Everything this program keeps, scripts included; secret values are left out." },
  { format: "postman", label: "Postman collection v2.1 (JSON)", hint: "For other HTTP clients and test runners." },
  { format: "json", label: "OpenAPI 3 (JSON)", hint: "Paths and operations, with examples from this collection's history." },
  { format: "yaml", label: "OpenAPI 3 (YAML)", hint: "The same document as YAML." },
];

export function ExportCollectionDialog(): JSX.Element | null {
  const target = exportTarget.value;
  const [format, setFormat] = useState<ApiCollectionExportFormat>("ostrel");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!target) return null;
  const close = () => {
    exportTarget.value = null;
    setError(null);
  };
  const run = async () => {
    const ws = activeWorkspace.value?.id;
    if (!ws || busy) return;
    setBusy(true);
    setError(null);
    try {
      const done = await apiCollectionExport(ws, target.id, format);
      if (done.saved) {
        close();
        const text = exportedText(target.name, done.blanked);
        // What the file holds in another form than the collection follows, a sentence a place.
        showToast(done.warnings.length > 0 ? "info" : "success", [text, ...done.warnings].join(" "));
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={`Export ${target.name}`} onClose={close}>
      <div class="export-formats" role="radiogroup" aria-label="Format">
        {EXPORT_FORMATS.map((f) => (
          <label key={f.format} class="export-format">
            <input type="radio" name="api-export-format" value={f.format} checked={format === f.format} onChange={() => setFormat(f.format)} />
            <span>
              <span class="export-format-label">{f.label}</span>
              <span class="muted export-format-hint">{f.hint}</span>
            </span>
          </label>
        ))}
      </div>
      <p class="muted">Secret values are never written to the file.</p>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <div class="modal-actions">
        <button type="button" class="button" onClick={close}>
          Cancel
        </button>
        <button type="button" class="button button-primary" disabled={busy} onClick={() => void run()}>
          {busy ? "Exporting…" : "Export…"}
        </button>
      </div>
    </Modal>
  );
}
