// The SSH connection editor: server, user, and a password, a private key file with its
// passphrase, or a stored credential; Test checks the server's host key with the person
// first, then signs in.

import type { JSX } from "preact";
import { useMemo, useState } from "preact/hooks";
import { openDialog } from "../../native/commands/db";
import { connectionDelete, connectionSave, connectionTest, type SshAuthKind, type SshConnection, type SshConnectionInput, type SshTestResult } from "../../native/commands/ssh";
import { errorText } from "../../native/errors";
import { useFormGuard } from "../../ui/form-guard";
import { confirmDialog, showToast } from "../../ui/services";
import { connections, loadConnections, show, workspaceId } from "./ssh-store";
import { hostKeyAccepted } from "./terminals";

interface Form {
  name: string;
  host: string;
  port: string;
  username: string;
  authKind: SshAuthKind;
  secret: string;
  keyPath: string;
  credentialRef: string;
}

function formOf(c: SshConnection | undefined): Form {
  return {
    name: c?.name ?? "",
    host: c?.host ?? "",
    port: String(c?.port ?? 22),
    username: c?.username ?? "",
    authKind: (c?.authKind as SshAuthKind | undefined) ?? "password",
    secret: "",
    keyPath: c?.keyPath ?? "",
    credentialRef: c?.credentialRef ?? "",
  };
}

function inputOf(form: Form, id: string | null): SshConnectionInput {
  const port = Number(form.port.trim());
  return {
    id,
    workspaceId: workspaceId(),
    name: form.name.trim(),
    host: form.host.trim(),
    port: Number.isInteger(port) && port > 0 ? port : null,
    username: form.username.trim(),
    authKind: form.authKind,
    keyPath: form.authKind === "private-key" ? form.keyPath.trim() || null : null,
    credentialRef: form.authKind !== "none" ? form.credentialRef.trim() || null : null,
    secret: form.authKind !== "none" && form.secret ? form.secret : null,
  };
}

export function ConnectionEditor({ tabId, connectionId }: { tabId: string; connectionId: string | null }): JSX.Element {
  const existing = connectionId ? connections.value.find((c) => c.id === connectionId) : undefined;
  const [form, setForm] = useState<Form>(() => formOf(existing));
  const base = useMemo(() => JSON.stringify(formOf(existing)), [existing]);
  const guard = useFormGuard(tabId, JSON.stringify(form) !== base, "The SSH connection typed in this tab is not saved.");
  const [error, setError] = useState<string | null>(null);
  const [test, setTest] = useState<SshTestResult | { error: string } | "testing" | null>(null);
  const [busy, setBusy] = useState(false);
  const set = <K extends keyof Form>(key: K, value: Form[K]) => setForm((f) => ({ ...f, [key]: value }));

  const runTest = async () => {
    setTest("testing");
    const input = inputOf(form, existing?.id ?? null);
    try {
      const accepted = await hostKeyAccepted({ host: input.host, port: input.port ?? 22, username: input.username, name: input.name });
      if (!accepted) {
        setTest({ error: `The host key of ${input.host}:${input.port ?? 22} was refused. Nothing was sent to the server.` });
        return;
      }
      setTest(await connectionTest(input));
    } catch (e) {
      setTest({ error: errorText(e) });
    }
  };
  const save = async (e: Event, open: boolean) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const saved = await connectionSave(inputOf(form, existing?.id ?? null));
      await loadConnections();
      showToast("success", `Saved ${saved.name}`);
      show(open ? { kind: "terminal", connectionId: saved.id } : { kind: "connection", connectionId: saved.id });
      if (!open) guard.submitted();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    if (!existing) return;
    const agreed = await confirmDialog({
      title: "Delete connection?",
      message: `${existing.name} is removed from this workspace, with its stored password or passphrase.`,
      confirmLabel: "Delete",
      danger: true,
    });
    if (!agreed) return;
    try {
      await connectionDelete(workspaceId(), existing.id);
      await loadConnections();
      show({ kind: "home" });
    } catch (err) {
      setError(errorText(err));
    }
  };
  const pickKey = async () => {
    const path = await openDialog("Private key file").catch(() => null);
    if (path) set("keyPath", path);
  };
  const stored = existing?.credentialRef && existing.authKind === form.authKind;

  return (
    <section class="page ssh-page" aria-labelledby="ssh-conn-title">
      <h1 id="ssh-conn-title" class="page-title">
        {existing ? `Edit ${existing.name}` : "New SSH connection"}
      </h1>
      <form ref={guard.form} class="form ssh-conn-form" onSubmit={(e) => void save(e, false)} aria-label="SSH connection">
        <div class="form-grid">
          <label class="field">
            <span class="field-label">Name</span>
            <input class="input" name="name" value={form.name} onInput={(e) => set("name", e.currentTarget.value)} required data-autofocus />
          </label>
          <label class="field">
            <span class="field-label">Host</span>
            <input class="input" name="host" value={form.host} onInput={(e) => set("host", e.currentTarget.value)} required />
          </label>
          <label class="field">
            <span class="field-label">Port</span>
            <input class="input" name="port" inputMode="numeric" value={form.port} onInput={(e) => set("port", e.currentTarget.value)} />
          </label>
          <label class="field">
            <span class="field-label">User</span>
            <input class="input" name="username" value={form.username} onInput={(e) => set("username", e.currentTarget.value)} autocomplete="off" required />
          </label>
          <label class="field">
            <span class="field-label">Sign in with</span>
            <select class="input" name="authKind" value={form.authKind} onChange={(e) => set("authKind", e.currentTarget.value as SshAuthKind)}>
              <option value="password">Password</option>
              <option value="private-key">Private key</option>
              <option value="none">No authentication</option>
            </select>
          </label>
          {form.authKind === "private-key" && (
            <label class="field field-wide">
              <span class="field-label">Private key file</span>
              <span class="field-row">
                <input class="input mono" name="keyPath" value={form.keyPath} onInput={(e) => set("keyPath", e.currentTarget.value)} />
                <button type="button" class="button" onClick={() => void pickKey()}>
                  Choose…
                </button>
              </span>
            </label>
          )}
          {form.authKind !== "none" && (
            <>
              <label class="field">
                <span class="field-label">{form.authKind === "password" ? "Password" : "Key passphrase"}</span>
                <input
                  class="input"
                  name="secret"
                  type="password"
                  value={form.secret}
                  placeholder={stored ? "Saved; type to replace" : form.authKind === "private-key" ? "None for a plain key" : ""}
                  onInput={(e) => set("secret", e.currentTarget.value)}
                  autocomplete="new-password"
                />
              </label>
              <label class="field">
                <span class="field-label">Stored credential (instead)</span>
                <input
                  class="input mono"
                  name="credentialRef"
                  value={form.credentialRef}
                  placeholder="ostrel:workspace:kind:id"
                  onInput={(e) => set("credentialRef", e.currentTarget.value)}
                />
              </label>
            </>
          )}
        </div>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        <div class="toolbar">
          <button type="submit" class="button" disabled={busy}>
            Save
          </button>
          <button type="button" class="button button-primary" disabled={busy} onClick={(e) => void save(e, true)}>
            Save and connect
          </button>
          <button type="button" class="button" onClick={() => void runTest()} disabled={test === "testing"}>
            Test
          </button>
          {existing && (
            <button type="button" class="button button-danger-outline" onClick={() => void remove()}>
              Delete
            </button>
          )}
        </div>
        <div class="test-result" aria-live="polite">
          {test === "testing" && <p class="muted">Testing…</p>}
          {test && test !== "testing" && "error" in test && (
            <p class="form-error" role="alert" data-test="failed">
              {test.error}
            </p>
          )}
          {test && test !== "testing" && !("error" in test) && (
            <p class={test.ok ? "notice notice-success" : "form-error"} data-test={test.ok ? "ok" : "failed"}>
              {test.message}
            </p>
          )}
        </div>
      </form>
    </section>
  );
}
