// Shows the confirmation or prompt dialog that services.ts asked for.

import type { JSX } from "preact";
import { useRef, useState } from "preact/hooks";
import { Modal } from "./Modal";
import { type DialogRequest, dialog, promptTyped } from "./services";

export function DialogHost(): JSX.Element | null {
  const request = dialog.value;
  if (!request) return null;
  return request.kind === "confirm" ? <ConfirmBox request={request} /> : <PromptBox key={request.title} request={request} />;
}

function ConfirmBox({ request }: { request: Extract<DialogRequest, { kind: "confirm" }> }): JSX.Element {
  const details = request.details === undefined || request.details === null ? null : JSON.stringify(request.details, null, 2);
  return (
    <Modal title={request.title} role="alertdialog" onClose={() => request.resolve(false)}>
      <p class="modal-text">{request.message}</p>
      {details && <pre class="modal-details">{details}</pre>}
      <div class="modal-actions">
        <button type="button" class="button" data-autofocus onClick={() => request.resolve(false)}>
          Cancel
        </button>
        <button
          type="button"
          class={`button ${request.danger ? "button-danger" : "button-primary"}`}
          onClick={() => request.resolve(true)}
        >
          {request.confirmLabel}
        </button>
      </div>
    </Modal>
  );
}

function PromptBox({ request }: { request: Extract<DialogRequest, { kind: "prompt" }> }): JSX.Element {
  // Covered by a question and shown again, or opened again from its draft, it holds what was typed.
  const [value, setValue] = useState(request.typed ?? request.initial ?? "");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    // The field itself holds the latest text, also when a render is still pending.
    const problem = await request.submit(input.current?.value ?? value);
    setBusy(false);
    if (problem) setError(problem);
    else request.resolve();
  };
  return (
    <Modal title={request.title} typed={value !== (request.initial ?? "")} onClose={() => request.resolve()}>
      <form onSubmit={submit} class="form">
        {request.notice && (
          <p class="notice notice-warning prompt-notice" role="status">
            {request.notice}
          </p>
        )}
        <label class="field">
          <span class="field-label">{request.label}</span>
          <input
            ref={input}
            class="input"
            data-autofocus
            value={value}
            aria-invalid={error ? "true" : "false"}
            aria-describedby={error ? "prompt-error" : undefined}
            onInput={(e) => {
              promptTyped(request, e.currentTarget.value);
              setValue(e.currentTarget.value);
              setError(null);
            }}
          />
        </label>
        {error && (
          <p id="prompt-error" class="field-error" role="alert">
            {error}
          </p>
        )}
        <div class="modal-actions">
          <button type="button" class="button" onClick={() => request.resolve()}>
            Cancel
          </button>
          <button type="submit" class="button button-primary" disabled={busy}>
            {request.confirmLabel}
          </button>
        </div>
      </form>
    </Modal>
  );
}
