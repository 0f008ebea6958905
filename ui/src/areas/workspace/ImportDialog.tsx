// The environment import preview: what the file holds (never its values), a name clash,
// and the import's warnings, before anything is written.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { importPreview } from "../../app/actions";
import { activeWorkspace, go, setEnvironments } from "../../app/store";
import { environmentImport, environmentsList } from "../../native/commands/environments";
import { errorText } from "../../native/errors";
import { Modal } from "../../ui/Modal";
import { showToast } from "../../ui/services";

const WARNINGS: Record<string, string> = {
  environmentCopy: "The file becomes a new environment. An existing environment is never overwritten; a clashing name gets a copy suffix.",
  secretExport: "Exported files never hold secret values: redacted variables arrive marked secret with an empty value.",
};

const FORMATS: Record<string, string> = { ostrel: "Ostrel environment", postman: "Postman environment" };

export function ImportDialog(): JSX.Element | null {
  const reply = importPreview.value;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!reply) return null;
  const { preview } = reply;
  const close = () => {
    importPreview.value = null;
    setError(null);
  };
  const run = async () => {
    const ws = activeWorkspace.value;
    if (!ws || busy) return;
    setBusy(true);
    setError(null);
    try {
      const env = await environmentImport(ws.id, reply.content);
      setEnvironments(await environmentsList(ws.id));
      close();
      showToast("success", `Imported as ${env.name}.`);
      await go({ kind: "workspace", page: "environments", environmentId: env.id });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={`Import ${preview.name}`} onClose={close} wide>
      <p class="modal-text">
        {FORMATS[preview.format] ?? preview.format} with {preview.variables.length} variable{preview.variables.length === 1 ? "" : "s"}.
      </p>
      {preview.conflict && (
        <p class="notice notice-warning" role="note">
          This workspace already has an environment named {preview.name}. The import keeps both and names the new one with a copy suffix.
        </p>
      )}
      {preview.variables.length > 0 && (
        <div class="import-table-wrap">
          <table class="var-table import-table" aria-label="Variables in the file">
            <thead>
              <tr>
                <th scope="col">Key</th>
                <th scope="col">Secret</th>
                <th scope="col">Enabled</th>
              </tr>
            </thead>
            <tbody>
              {preview.variables.map((v, i) => (
                <tr key={i}>
                  <td class="mono">{v.key}</td>
                  <td>{v.isSecret ? "yes" : "no"}</td>
                  <td>{v.isEnabled ? "yes" : "no"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <ul class="warnings" aria-label="Warnings">
        {preview.warnings.map((w) => (
          <li key={w}>{WARNINGS[w] ?? w}</li>
        ))}
      </ul>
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
          {busy ? "Importing…" : "Import environment"}
        </button>
      </div>
    </Modal>
  );
}
