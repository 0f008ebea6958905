// The connection editor: driver, server and database, user and password (kept in the
// keychain) or a stored credential, TLS mode, read-only; Test before or after saving.

import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { focusMainField } from "../../app/frame";
import {
  connectionSecretReveal,
  dbConnectionDelete,
  dbConnectionSave,
  dbConnectionTestInput,
  openDialog,
  type DatabaseConnection,
  type DatabaseConnectionInput,
  type DbDriver,
  type SslMode,
} from "../../native/commands/db";
import { errorText } from "../../native/errors";
import { confirmDialog } from "../../ui/services";
import { ConnectionEditorPage, TextField, useConnectionEditor } from "../connections/ConnectionEditorPage";
import { dbKind, dropConnectionDrafts, show, sqlUnsaved, workspaceId } from "./db-store";

const DEFAULT_PORTS: Record<DbDriver, number | null> = { postgres: 5432, mysql: 3306, sqlite: null };
const SSL_MODES: SslMode[] = ["disable", "prefer", "require", "verify-ca", "verify-full"];

interface Form {
  name: string;
  driver: DbDriver;
  host: string;
  port: string;
  database: string;
  username: string;
  password: string;
  credentialRef: string;
  sslMode: SslMode;
  sqlitePath: string;
  readOnly: boolean;
}

function formOf(c: DatabaseConnection | undefined): Form {
  return {
    name: c?.name ?? "",
    driver: c?.driver ?? "postgres",
    host: c?.host ?? "127.0.0.1",
    port: String(c?.port ?? (c ? "" : 5432)),
    database: c?.database ?? "",
    username: c?.username ?? "",
    password: "",
    credentialRef: c?.credentialRef ?? "",
    sslMode: c?.sslMode ?? "prefer",
    sqlitePath: c?.sqlitePath ?? "",
    readOnly: c?.readOnly ?? false,
  };
}

function inputOf(form: Form, id: string | null): DatabaseConnectionInput {
  const server = form.driver !== "sqlite";
  const port = form.port.trim() ? Number(form.port.trim()) : null;
  return {
    id,
    workspaceId: workspaceId(),
    name: form.name,
    driver: form.driver,
    host: server ? form.host.trim() || null : null,
    port: server ? port : null,
    database: server ? form.database.trim() || null : null,
    username: server ? form.username.trim() || null : null,
    sslMode: server ? form.sslMode : null,
    sqlitePath: server ? null : form.sqlitePath.trim() || null,
    credentialRef: server ? form.credentialRef.trim() || null : null,
    readOnly: form.readOnly,
  };
}

/** The connection as stored, as a save's `base`: the fields the save compares, as they were read. */
function baseOf(c: DatabaseConnection): DatabaseConnectionInput {
  return {
    id: c.id,
    workspaceId: c.workspaceId,
    name: c.name,
    driver: c.driver,
    host: c.host,
    port: c.port,
    database: c.database,
    username: c.username,
    sslMode: c.sslMode,
    sqlitePath: c.sqlitePath,
    credentialRef: c.credentialRef,
    readOnly: c.readOnly,
  };
}

/** The password typed, which goes to the keychain; a file has none. */
function secretOf(form: Form): string | null {
  return form.driver !== "sqlite" && form.password ? form.password : null;
}

export function ConnectionEditor({ tabId, connectionId }: { tabId: string; connectionId: string | null }): JSX.Element {
  const editor = useConnectionEditor({
    kind: dbKind,
    tabId,
    connectionId,
    formOf,
    test: (form, existing) => dbConnectionTestInput(inputOf(form, existing?.id ?? null), secretOf(form)),
    save: (form, existing, base) => dbConnectionSave(inputOf(form, existing?.id ?? null), secretOf(form), base ? baseOf(base) : null),
    deleteMessage: (c) => {
      const typed = [...sqlUnsaved.peek()].filter((k) => k.endsWith(`:${c.id}`)).length;
      const lost = typed === 0 ? "" : typed === 1 ? " The SQL typed for it and not saved is lost." : ` The SQL typed for it in ${typed} editors and not saved is lost.`;
      return `${c.name} is removed from this workspace, with its stored password.${lost}`;
    },
    delete: async (c) => {
      await dbConnectionDelete(workspaceId(), c.id);
      dropConnectionDrafts(c.id);
    },
  });
  const { existing, form, set, setForm, setError } = editor;
  // The stored password, read after the person confirmed it, is shown in clear until hidden.
  const [revealed, setRevealed] = useState(false);
  const server = form.driver !== "sqlite";

  const reveal = async () => {
    if (!existing?.credentialRef) return;
    const agreed = await confirmDialog({
      title: "Show the stored password?",
      message: `The password of ${existing.name} is read from the keychain and shown in the field.`,
      confirmLabel: "Show password",
    });
    if (!agreed) return;
    try {
      set("password", await connectionSecretReveal(workspaceId(), existing.id, "database", existing.credentialRef));
      setRevealed(true);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const pickFile = async () => {
    const path = await openDialog("SQLite database file").catch(() => null);
    if (path) set("sqlitePath", path);
  };

  return (
    <ConnectionEditorPage
      editor={editor}
      titleId="conn-title"
      newTitle="New database connection"
      formClass="conn-form"
      formLabel="Connection"
      saved={(saved) => {
        show({ kind: "sql", connectionId: saved.id }, true);
        // The saved connection opens its SQL editor, which takes the keyboard.
        focusMainField();
      }}
      actions={
        <button type="submit" class="button button-primary" aria-disabled={editor.busy ? "true" : undefined}>
          Save
        </button>
      }
      testDetail={(r) => (r.serverVersion ? ` · ${r.serverVersion}` : "")}
    >
      <label class="field">
        <span class="field-label">Driver</span>
        <select
          class="input"
          name="driver"
          value={form.driver}
          onChange={(e) => {
            const driver = e.currentTarget.value as DbDriver;
            setForm((f) => ({ ...f, driver, port: DEFAULT_PORTS[driver] === null ? "" : String(DEFAULT_PORTS[driver]) }));
          }}
        >
          <option value="postgres">PostgreSQL</option>
          <option value="mysql">MySQL / MariaDB</option>
          <option value="sqlite">SQLite</option>
        </select>
      </label>
      {server ? (
        <>
          <TextField editor={editor} name="host" label="Host" />
          <TextField editor={editor} name="port" label="Port" numeric />
          <TextField editor={editor} name="database" label="Database" />
          <TextField editor={editor} name="username" label="User" autocomplete="off" />
          <label class="field">
            <span class="field-label">Password</span>
            <span class="field-row">
              <input
                class="input"
                name="password"
                type={revealed ? "text" : "password"}
                value={form.password}
                placeholder={existing?.credentialRef ? "Stored in the keychain; type to replace" : ""}
                onInput={(e) => set("password", e.currentTarget.value)}
                autocomplete="new-password"
              />
              {revealed ? (
                <button type="button" class="button" onClick={() => setRevealed(false)}>
                  Hide
                </button>
              ) : (
                existing?.credentialRef && (
                  <button type="button" class="button" onClick={() => void reveal()}>
                    Show
                  </button>
                )
              )}
            </span>
          </label>
          <label class="field">
            <span class="field-label">Stored credential</span>
            <input
              class="input mono"
              name="credentialRef"
              value={form.credentialRef}
              placeholder="ostrel:workspace:kind:id"
              title="The reference of a credential from Credentials, used instead of a password"
              onInput={(e) => set("credentialRef", e.currentTarget.value)}
            />
          </label>
          <label class="field">
            <span class="field-label">TLS mode</span>
            <select class="input" name="sslMode" value={form.sslMode} onChange={(e) => set("sslMode", e.currentTarget.value as SslMode)}>
              {SSL_MODES.map((m) => (
                <option value={m}>{m}</option>
              ))}
            </select>
            {form.sslMode.startsWith("verify") && (
              <span class="muted field-hint">The server's certificate is checked against the system's trusted certificate authorities.</span>
            )}
          </label>
        </>
      ) : (
        <label class="field field-wide">
          <span class="field-label">Database file</span>
          <span class="field-row">
            <input class="input mono" name="sqlitePath" value={form.sqlitePath} onInput={(e) => set("sqlitePath", e.currentTarget.value)} />
            <button type="button" class="button" onClick={() => void pickFile()}>
              Choose…
            </button>
          </span>
        </label>
      )}
      <label class="field-check">
        <input type="checkbox" name="readOnly" checked={form.readOnly} onChange={(e) => set("readOnly", e.currentTarget.checked)} />
        Read-only (only reading statements run)
      </label>
    </ConnectionEditorPage>
  );
}
