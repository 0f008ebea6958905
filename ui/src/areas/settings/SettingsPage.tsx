// The program's settings: MCP client setup, updates, telemetry consent, diagnostics, about and
// health, the account and cloud sync, and the workspace bundle export and import.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { go } from "../../app/store";
import { createChannel } from "../../native/index";
import { NativeError, errorText } from "../../native/errors";
import "../../styles/settings.css";
import {
  type AppInfo,
  type BuildUpdateInfo,
  type DiagnosticBundle,
  type McpBinaryPath,
  type McpClient,
  type McpClientStatus,
  type SystemHealth,
  type TelemetryPreferences,
  type UpdateEvent,
  type UpdateInfo,
  checkForUpdate,
  exportDiagnosticsBundle,
  getAppInfo,
  getUpdateInfo,
  installUpdate,
  mcpBinaryPath,
  mcpClientConfigure,
  mcpClientStatus,
  openDiagnosticsDir,
  openLogDir,
  systemHealth,
  telemetryGetPreferences,
  telemetryMarkNoticeShown,
  telemetrySetEnabled,
} from "../../native/commands/system";
import { useAction } from "../../ui/use-action";
import { ExportPane, ImportPane } from "../bundles/BundlePanes";
import { AccountPane, CloudSyncPane } from "./CloudSyncPanes";
import { Pane, Problem } from "./SettingsPane";
import {
  IDLE_INSTALL,
  MCP_CLIENTS,
  TELEMETRY_NOTICE,
  applyUpdateEvent,
  healthRows,
  installPercent,
  installText,
  mcpStateText,
  buildText,
  foldedPath,
} from "./settings-model";

export const SECTIONS = [
  { id: "mcp", label: "MCP clients" },
  { id: "updates", label: "Updates" },
  { id: "telemetry", label: "Telemetry" },
  { id: "diagnostics", label: "Diagnostics and logs" },
  { id: "about", label: "About and health" },
  { id: "account", label: "Account" },
  { id: "sync", label: "Cloud sync" },
  { id: "export", label: "Export workspace" },
  { id: "import", label: "Import workspace" },
] as const;

export type SettingsSection = (typeof SECTIONS)[number]["id"];

/** Loads once on mount; `reload` runs it again. */
function useLoad<T>(load: () => Promise<T>): { value: T | null; error: string | null; reload: () => void } {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    setError(null);
    load().then(
      (v) => live && setValue(v),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [round]);
  return { value, error, reload: () => setRound((r) => r + 1) };
}

export function SettingsPage({ section }: { section?: string }): JSX.Element {
  const current: SettingsSection = SECTIONS.find((s) => s.id === section)?.id ?? "mcp";
  return (
    <div class="settings-page">
      <nav class="settings-nav" aria-label="Settings">
        <h2 class="sidebar-title">Settings</h2>
        <ul class="nav-list">
          {SECTIONS.map((s) => (
            <li key={s.id}>
              <button
                type="button"
                id={`settings-nav-${s.id}`}
                class={`nav-item ${s.id === current ? "nav-item-selected" : ""}`}
                aria-current={s.id === current ? "page" : undefined}
                onClick={() => void go({ kind: "settings", section: s.id })}
              >
                <span class="nav-label">{s.label}</span>
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <div class="page settings-body">
        {current === "mcp" && <McpPane />}
        {current === "updates" && <UpdatesPane />}
        {current === "telemetry" && <TelemetryPane />}
        {current === "diagnostics" && <DiagnosticsPane />}
        {current === "about" && <AboutPane />}
        {current === "account" && <AccountPane />}
        {current === "sync" && <CloudSyncPane />}
        {current === "export" && <ExportPane />}
        {current === "import" && <ImportPane />}
      </div>
    </div>
  );
}

// ---- MCP clients ----

function McpPane(): JSX.Element {
  const server = useLoad<McpBinaryPath>(mcpBinaryPath);
  return (
    <Pane
      id="mcp"
      title="MCP clients"
      lead="Coding assistants reach your workspaces through the Ostrel MCP server. Configuring an assistant adds or updates only its Ostrel entry; the rest of its file stays as it is, and the previous file is kept beside it as a .bak copy."
    >
      <Problem text={server.error} />
      {server.value && (
        <p class={server.value.found ? "muted" : "notice notice-warning"}>
          {server.value.found ? "Server program: " : "The server program was not found. Expected at: "}
          <span class="mono">{foldedPath(server.value.path)}</span>
        </p>
      )}
      <ul class="settings-cards" aria-label="Assistants">
        {MCP_CLIENTS.map((c) => (
          <McpClientRow key={c.id} client={c.id} name={c.name} />
        ))}
      </ul>
    </Pane>
  );
}

function McpClientRow({ client, name }: { client: McpClient; name: string }): JSX.Element {
  const status = useLoad<McpClientStatus>(() => mcpClientStatus(client));
  const [shown, setShown] = useState<McpClientStatus | null>(null);
  const { busy, error, run } = useAction();
  const value = shown ?? status.value;
  const state = value ? mcpStateText(value.status) : null;
  const configure = () => run(async () => setShown(await mcpClientConfigure(client)));
  return (
    <li class="settings-card" id={`mcp-${client}`}>
      <div class="settings-card-head">
        <h2 class="settings-card-title">{name}</h2>
        {state && <span class={`state-badge state-${state.tone}`}>{state.label}</span>}
        <span class="toolbar-spacer" />
        <button
          type="button"
          class={`button ${value?.status === "configured" ? "" : "button-primary"}`}
          disabled={busy || !value}
          onClick={() => void configure()}
        >
          {/* Named for its assistant: the pane holds one such button for each. */}
          {busy ? `Configuring ${name}…` : value?.status === "configured" ? `Configure ${name} again` : `Configure ${name}`}
        </button>
      </div>
      {state && <p class="settings-card-text">{state.detail}</p>}
      {value && (
        <p class="settings-card-text muted">
          File: <span class="mono">{foldedPath(value.configPath)}</span>
        </p>
      )}
      <Problem text={error ?? status.error} />
    </li>
  );
}

// ---- updates ----

function updateErrorText(e: unknown): string {
  if (e instanceof NativeError && e.appError) {
    const words: Record<string, string> = {
      check_failed: "The check failed",
      update_download_failed: "The download failed",
      update_signature_verification_failed: "The package's signature did not verify; nothing was installed",
      installer_start_failed: "The install failed; the running version is unchanged",
    };
    const lead = words[e.appError.code];
    return lead ? `${lead}: ${e.appError.message}` : errorText(e);
  }
  return errorText(e);
}

function UpdatesPane(): JSX.Element {
  const build = useLoad<BuildUpdateInfo>(getUpdateInfo);
  const [checking, setChecking] = useState(false);
  const [found, setFound] = useState<UpdateInfo | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState(IDLE_INSTALL);
  const progressRef = useRef(IDLE_INSTALL);
  const check = async () => {
    setChecking(true);
    setError(null);
    try {
      setFound(await checkForUpdate());
    } catch (e) {
      setFound(undefined);
      setError(updateErrorText(e));
    } finally {
      setChecking(false);
    }
  };
  const install = async () => {
    setError(null);
    const set = (next: typeof IDLE_INSTALL) => {
      progressRef.current = next;
      setProgress(next);
    };
    set({ ...IDLE_INSTALL, phase: "downloading" });
    const channel = createChannel((message) => set(applyUpdateEvent(progressRef.current, message as UpdateEvent)));
    try {
      await installUpdate(channel.ref);
      set({ ...progressRef.current, phase: "done" });
    } catch (e) {
      set({ ...progressRef.current, phase: "failed" });
      setError(updateErrorText(e));
    } finally {
      channel.close();
    }
  };
  const b = build.value;
  const busy = progress.phase === "downloading" || progress.phase === "installing";
  const percent = installPercent(progress);
  return (
    <Pane id="updates" title="Updates" lead="New versions come as signed packages; a package whose signature does not verify is never installed.">
      <Problem text={build.error} />
      {b && (
        <dl class="settings">
          <dt>Running version</dt>
          <dd id="update-current">{b.version}</dd>
          <dt>Release channel</dt>
          <dd>{b.channel}</dd>
          {b.updaterEnabled && b.endpoint && (
            <>
              <dt>Release feed</dt>
              <dd class="mono">{b.endpoint}</dd>
            </>
          )}
        </dl>
      )}
      {b && !b.updaterEnabled ? (
        <p id="updates-unavailable" class="settings-result" role="status">
          Updates are not available in this build.
        </p>
      ) : (
        <div class="toolbar settings-actions">
          <button type="button" class="button" disabled={checking || busy} onClick={() => void check()}>
            {checking ? "Checking…" : "Check for updates"}
          </button>
        </div>
      )}
      <Problem text={error} />
      {found === null && (
        <p class="settings-result" role="status">
          Ostrel {b?.version ?? ""} is the newest version.
        </p>
      )}
      {found && (
        <div class="settings-card update-card">
          <div class="settings-card-head">
            <h2 class="settings-card-title">Ostrel {found.version}</h2>
            {found.date && <span class="muted">published {found.date}</span>}
          </div>
          <h3 class="section-title">Release notes</h3>
          <pre class="release-notes">{found.body?.trim() || "No release notes."}</pre>
          <div class="toolbar">
            <button type="button" class="button button-primary" disabled={busy || progress.phase === "done"} onClick={() => void install()}>
              Download and install
            </button>
          </div>
          {progress.phase !== "idle" && (
            <div class="install-progress" role="status">
              {(progress.phase === "downloading" || progress.phase === "installing") && (
                <progress max={100} value={progress.phase === "installing" ? 100 : (percent ?? undefined)} aria-label="Update download" />
              )}
              <span>{installText(progress)}</span>
            </div>
          )}
        </div>
      )}
    </Pane>
  );
}

// ---- telemetry ----

function TelemetryPane(): JSX.Element {
  const prefs = useLoad<TelemetryPreferences>(telemetryGetPreferences);
  const [shown, setShown] = useState<TelemetryPreferences | null>(null);
  const { busy, error, run: act } = useAction();
  const value = shown ?? prefs.value;
  const run = (change: () => Promise<TelemetryPreferences>) => act(async () => setShown(await change()));
  return (
    <Pane id="telemetry" title="Telemetry">
      <Problem text={prefs.error} />
      <div class="notice telemetry-notice" role="note">
        <p>{TELEMETRY_NOTICE}</p>
        {value && !value.noticeShown && (
          <button type="button" class="button" disabled={busy} onClick={() => void run(telemetryMarkNoticeShown)}>
            I have read this
          </button>
        )}
      </div>
      {value && (
        <>
          <label class="check-row">
            <input
              type="checkbox"
              id="telemetry-enabled"
              checked={value.enabled}
              disabled={busy}
              onChange={(e) => void run(() => telemetrySetEnabled(e.currentTarget.checked))}
            />
            <span>Send the daily anonymous activity signal</span>
          </label>
          <p class="muted" id="telemetry-state">
            {value.enabled ? "Telemetry is on." : "Telemetry is off: nothing is sent."}
            {!value.networkEnabled && " This build has no telemetry server configured, so nothing is sent either way."}
          </p>
        </>
      )}
      <Problem text={error} />
    </Pane>
  );
}

// ---- diagnostics ----

function DiagnosticsPane(): JSX.Element {
  const [bundle, setBundle] = useState<DiagnosticBundle | null>(null);
  const { busy, error, run: act } = useAction();
  return (
    <Pane
      id="diagnostics"
      title="Diagnostics and logs"
      lead="A diagnostics bundle gathers the program's logs and a description of this installation into a folder you can attach to a report. It holds no secrets and no workspace data."
    >
      <div class="toolbar settings-actions">
        <button type="button" class="button button-primary" disabled={busy} onClick={() => void act(async () => setBundle(await exportDiagnosticsBundle()))}>
          Export diagnostics bundle
        </button>
        <button type="button" class="button" disabled={busy} onClick={() => void act(async () => void (await openDiagnosticsDir()))}>
          Open diagnostics folder
        </button>
        <button type="button" class="button" disabled={busy} onClick={() => void act(async () => void (await openLogDir()))}>
          Open logs folder
        </button>
      </div>
      <Problem text={error} />
      {bundle && (
        <div class="settings-result" role="status" id="diagnostics-result">
          <p>Bundle written.</p>
          <dl class="settings">
            <dt>Folder</dt>
            <dd class="mono">{bundle.bundleDir}</dd>
            <dt>Manifest</dt>
            <dd class="mono">{bundle.manifestPath}</dd>
          </dl>
        </div>
      )}
    </Pane>
  );
}

// ---- about and health ----

function AboutPane(): JSX.Element {
  const info = useLoad<AppInfo>(getAppInfo);
  const health = useLoad<SystemHealth>(systemHealth);
  const server = useLoad<McpBinaryPath>(mcpBinaryPath);
  const i = info.value;
  return (
    <Pane id="about" title="About and health">
      <Problem text={info.error} />
      {i && (
        <dl class="settings" id="about-info">
          <dt>Program</dt>
          <dd>{i.name}</dd>
          <dt>Version</dt>
          <dd id="about-version">{i.version}</dd>
          <dt>Release channel</dt>
          <dd>{i.channel}</dd>
          <dt>Distribution</dt>
          <dd>{i.distribution}</dd>
          <dt>Build</dt>
          <dd id="about-commit">
            {buildText(i.commit, server.value?.buildKind ?? null)}
          </dd>
        </dl>
      )}
      <div class="toolbar">
        <h2 class="section-title">System health</h2>
        <span class="toolbar-spacer" />
        <button type="button" class="button" onClick={health.reload}>
          Check again
        </button>
      </div>
      <Problem text={health.error} />
      {health.value && (
        <ul class="health-list" id="health-list" aria-label="System health">
          {healthRows(health.value).map((row) => (
            <li key={row.label} class="health-row">
              <span class={`state-badge ${row.ok ? "state-ok" : "state-error"}`}>{row.text}</span>
              <span>{row.label}</span>
            </li>
          ))}
        </ul>
      )}
    </Pane>
  );
}
