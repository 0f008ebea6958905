// The SSH connection editor: server, user, and a password, a private key file with its
// passphrase, or a stored credential; Test checks the server's host key with the person
// first, then signs in.

import type { JSX } from "preact";
import { openDialog } from "../../native/commands/db";
import { connectionDelete, connectionSave, connectionTest, type SshAuthKind, type SshConnection, type SshConnectionInput, type SshTestResult } from "../../native/commands/ssh";
import { ConnectionEditorPage, TextField, useConnectionEditor } from "../connections/ConnectionEditorPage";
import { show, sshKind, workspaceId } from "./ssh-store";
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

/** The connection as stored, as a save's `base`: the fields the save compares, as they were read. */
function baseOf(c: SshConnection): SshConnectionInput {
  return {
    id: c.id,
    workspaceId: c.workspaceId,
    name: c.name,
    host: c.host,
    port: c.port,
    username: c.username,
    authKind: c.authKind,
    keyPath: c.keyPath,
    credentialRef: c.credentialRef,
    secret: null,
  };
}

/** Asks about the server's host key first: a key refused sends nothing to the server. */
async function testConnection(input: SshConnectionInput): Promise<SshTestResult | { error: string }> {
  const accepted = await hostKeyAccepted({ host: input.host, port: input.port ?? 22, username: input.username, name: input.name });
  if (!accepted) return { error: `The host key of ${input.host}:${input.port ?? 22} was refused. Nothing was sent to the server.` };
  return connectionTest(input);
}

export function ConnectionEditor({ tabId, connectionId }: { tabId: string; connectionId: string | null }): JSX.Element {
  const editor = useConnectionEditor({
    kind: sshKind,
    tabId,
    connectionId,
    formOf,
    test: (form, existing) => testConnection(inputOf(form, existing?.id ?? null)),
    save: (form, existing, base) => connectionSave(inputOf(form, existing?.id ?? null), base ? baseOf(base) : null),
    deleteMessage: (c) => `${c.name} is removed from this workspace, with its stored password or passphrase.`,
    delete: (c) => connectionDelete(workspaceId(), c.id),
  });
  const { existing, form, set } = editor;
  // Save keeps the editor on screen, with the keyboard where it was; Save and connect opens a terminal.
  const saved = (open: boolean) => (c: SshConnection) => {
    show(open ? { kind: "terminal", connectionId: c.id } : { kind: "connection", connectionId: c.id }, true);
    if (!open) editor.guard.submitted();
  };
  const pickKey = async () => {
    const path = await openDialog("Private key file").catch(() => null);
    if (path) set("keyPath", path);
  };
  const stored = existing?.credentialRef && existing.authKind === form.authKind;

  return (
    <ConnectionEditorPage
      editor={editor}
      titleId="ssh-conn-title"
      newTitle="New SSH connection"
      formClass="ssh-conn-form"
      formLabel="SSH connection"
      saved={saved(false)}
      actions={
        <>
          <button type="submit" class="button" aria-disabled={editor.busy ? "true" : undefined}>
            Save
          </button>
          <button type="button" class="button button-primary" aria-disabled={editor.busy ? "true" : undefined} onClick={(e) => void editor.save(e, saved(true))}>
            Save and connect
          </button>
        </>
      }
    >
      <TextField editor={editor} name="host" label="Host" required />
      <TextField editor={editor} name="port" label="Port" numeric />
      <TextField editor={editor} name="username" label="User" autocomplete="off" required />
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
    </ConnectionEditorPage>
  );
}
