// The connection editor: driver, server and database, user and password (kept in the
// keychain) or a stored credential, TLS mode, read-only; Test before or after saving.

import type { JSX } from "preact";
import { useMemo, useState } from "preact/hooks";
import { focusMainField } from "../../app/frame";
import {
  connectionSecretReveal,
  dbConnectionDelete,
  dbConnectionSave,
  dbConnectionTestInput,
  openDialog,
  type DatabaseConnection,
  type DatabaseConnectionInput,
  type DatabaseTestResult,
  type DbDriver,
  type SslMode,
} from "../../native/commands/db";
import { errorText } from "../../native/errors";
import { useFormGuard } from "../../ui/form-guard";
import { confirmDialog, showToast } from "../../ui/services";
import { connections, dropConnectionDrafts, loadConnections, show, workspaceId } from "./db-store";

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

export function ConnectionEditor({ tabId, connectionId }: { tabId: string; connectionId: string | null }): JSX.Element {
  const existing = connectionId ? connections.value.find((c) => c.id === connectionId) : undefined;
  const [form, setForm] = useState<Form>(() => formOf(existing));
  const base = useMemo(() => JSON.stringify(formOf(existing)), [existing]);
  const guard = useFormGuard(tabId, JSON.stringify(form) !== base, "The database connection typed in this tab is not saved.");
  const [error, setError] = useState<string | null>(null);
  const [test, setTest] = useState<DatabaseTestResult | { error: string } | "testing" | null>(null);
  const [busy, setBusy] = useState(false);
  // The stored password, read after the person confirmed it, is shown in clear until hidden.
  const [revealed, setRevealed] = useState(false);
  const set = <K extends keyof Form>(key: K, value: Form[K]) => setForm((f) => ({ ...f, [key]: value }));
  const server = form.driver !== "sqlite";
  const secret = server && form.password ? form.password : null;

  const runTest = async () => {
    setTest("testing");
    try {
      setTest(await dbConnectionTestInput(inputOf(form, existing?.id ?? null), secret));
    } catch (e) {
      setTest({ error: errorText(e) });
    }
  };
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const saved = await dbConnectionSave(inputOf(form, existing?.id ?? null), secret);
      await loadConnections();
      showToast("success", `Saved ${saved.name}`);
      show({ kind: "sql", connectionId: saved.id });
      // The saved connection opens its SQL editor, which takes the keyboard.
      focusMainField();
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
      message: `${existing.name} is removed from this workspace, with its stored password.`,
      confirmLabel: "Delete",
      danger: true,
    });
    if (!agreed) return;
    try {
      await dbConnectionDelete(workspaceId(), existing.id);
      dropConnectionDrafts(existing.id);
      await loadConnections();
      show({ kind: "home" });
    } catch (err) {
      setError(errorText(err));
    }
  };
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
    <section class="page db-page" aria-labelledby="conn-title">
      <h1 id="conn-title" class="page-title">
        {existing ? `Edit ${existing.name}` : "New database connection"}
      </h1>
      <form ref={guard.form} class="form conn-form" onSubmit={(e) => void save(e)} aria-label="Connection">
        <div class="form-grid">
          <label class="field">
            <span class="field-label">Name</span>
            <input class="input" name="name" value={form.name} onInput={(e) => set("name", e.currentTarget.value)} required data-autofocus />
          </label>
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
              <label class="field">
                <span class="field-label">Host</span>
                <input class="input" name="host" value={form.host} onInput={(e) => set("host", e.currentTarget.value)} />
              </label>
              <label class="field">
                <span class="field-label">Port</span>
                <input class="input" name="port" inputMode="numeric" value={form.port} onInput={(e) => set("port", e.currentTarget.value)} />
              </label>
              <label class="field">
                <span class="field-label">Database</span>
                <input class="input" name="database" value={form.database} onInput={(e) => set("database", e.currentTarget.value)} />
              </label>
              <label class="field">
                <span class="field-label">User</span>
                <input class="input" name="username" value={form.username} onInput={(e) => set("username", e.currentTarget.value)} autocomplete="off" />
              </label>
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
        </div>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        <div class="toolbar">
          <button type="submit" class="button button-primary" disabled={busy}>
            Save
          </button>
          <button type="button" class="button" onClick={() => void runTest()} disabled={test === "testing"}>
            Test
          </button>
          {existing && (
            <button type="button" class="button button-danger-outline" onClick={() => void remove()}>
              Delete
            </button>
          )}
          <span class="toolbar-spacer" />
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
              {test.serverVersion ? ` · ${test.serverVersion}` : ""}
            </p>
          )}
        </div>
      </form>
    </section>
  );
}
