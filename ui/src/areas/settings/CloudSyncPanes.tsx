// The account (browser sign-in completed by the deep link, sign-out) and cloud sync: the
// account's switch, each workspace's sync with its status, run, diagnostics, conflicts and
// refused changes, and the download of a cloud workspace.

import { Fragment, type JSX } from "preact";
import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { errorText, listen } from "../../native/index";
import {
  type AccountSnapshot,
  type CloudWorkspace,
  type DeadLetter,
  type HeldRemoteEntity,
  type SyncConflict,
  type SyncDiagnostics,
  type SyncStatus,
  accountBeginSignIn,
  accountGetState,
  accountHandleDeepLink,
  accountSignOut,
  cloudSyncConflicts,
  cloudSyncDiagnostics,
  cloudSyncDisable,
  cloudSyncDownload,
  cloudSyncEnable,
  cloudSyncGlobalStatus,
  cloudSyncKeepLocal,
  cloudSyncListWorkspaces,
  cloudSyncNow,
  cloudSyncRetryDeadLetter,
  cloudSyncSetGlobalEnabled,
  cloudSyncStatus,
  cloudSyncUseRemote,
  cloudSyncUseRemoteDeadLetter,
} from "../../native/commands/cloud";
import type { Workspace } from "../../native/commands/types";
import { workspaceList } from "../../native/commands/workspace";
import { plural } from "../../ui/text";
import { useAction } from "../../ui/use-action";
import {
  DEEP_LINK_EVENT,
  accountText,
  conflictTitle,
  discardText,
  heldText,
  contextProblem,
  downloadable,
  kindText,
  remoteSideMissing,
  secretText,
  sideText,
  signInLink,
  statusText,
  when,
} from "./cloud-sync-model";
import { Pane, Problem } from "./SettingsPane";
import "./cloud-sync.css";

// ---- the account, shared by both panes ----

const account = signal<AccountSnapshot | null>(null);
const accountError = signal<string | null>(null);

/** Reads the account state again; a failure shown from before stays unless asked to go. */
async function refreshAccount(clearError = true): Promise<void> {
  try {
    account.value = await accountGetState();
    if (clearError) accountError.value = null;
  } catch (e) {
    accountError.value = errorText(e);
  }
}

// The browser sends the sign-in back through the link scheme, whichever page is open.
listen(DEEP_LINK_EVENT, (payload) => {
  const link = signInLink(payload);
  if (!link) return;
  accountHandleDeepLink(link).then(
    (snapshot) => {
      account.value = snapshot;
      accountError.value = null;
    },
    (e: unknown) => {
      accountError.value = `Sign-in did not complete: ${errorText(e)}`;
      void refreshAccount(false);
    },
  );
});

function Badge({ label, tone, id }: { label: string; tone: string; id?: string }): JSX.Element {
  return (
    <span class={`state-badge state-${tone}`} id={id}>
      {label}
    </span>
  );
}

export function AccountPane(): JSX.Element {
  useEffect(() => void refreshAccount(), []);
  const action = useAction();
  const snapshot = account.value;
  const state = snapshot?.account;
  const text = state ? accountText(state) : null;
  return (
    <Pane id="account" title="Account" lead="Your Ostrel account keeps workspaces in step across your computers. Signing in happens in your browser.">
      <Problem text={accountError.value} />
      {text && state && (
        <div class="settings-card" id="account-card">
          <div class="settings-card-head">
            <h2 class="settings-card-title">{state.kind === "signedIn" ? state.profile.email : "Ostrel account"}</h2>
            <Badge label={text.label} tone={text.tone} id="account-state" />
            <span class="toolbar-spacer" />
            {state.kind === "signedIn" ? (
              <button type="button" class="button" id="account-sign-out" disabled={action.busy} onClick={() => void action.run(async () => {
                await accountSignOut();
                await refreshAccount();
              })}>
                Sign out
              </button>
            ) : (
              <button type="button" class="button button-primary" id="account-sign-in" disabled={action.busy} onClick={() => void action.run(async () => {
                await accountBeginSignIn();
                await refreshAccount();
              })}>
                {state.kind === "signingIn" ? "Open the sign-in page again" : "Sign in"}
              </button>
            )}
          </div>
          <p class="settings-card-text" id="account-detail">{text.detail}</p>
          {state.kind === "signedIn" && state.profile.devices.length > 0 && (
            <p class="settings-card-text muted">
              Computers: {state.profile.devices.filter((d) => !d.revoked).map((d) => d.name).join(", ")}
            </p>
          )}
          {snapshot && <Problem text={contextProblem(snapshot.syncContext)} />}
        </div>
      )}
      <Problem text={action.error} />
    </Pane>
  );
}

// ---- cloud sync ----

export function CloudSyncPane(): JSX.Element {
  useEffect(() => void refreshAccount(), []);
  const signedIn = account.value?.account.kind === "signedIn";
  const [globalOn, setGlobalOn] = useState<boolean | null>(null);
  const [workspaces, setWorkspaces] = useState<Workspace[]>([]);
  const [round, setRound] = useState(0);
  const action = useAction();
  useEffect(() => {
    if (!signedIn) return;
    cloudSyncGlobalStatus().then(setGlobalOn, () => setGlobalOn(null));
    workspaceList().then((s) => setWorkspaces(s.workspaces), () => setWorkspaces([]));
  }, [signedIn, round]);
  return (
    <Pane
      id="sync"
      title="Cloud sync"
      lead="Synced workspaces are uploaded to your account and kept in step in the background. Secret values never leave this computer."
    >
      {!signedIn && <p class="notice notice-warning" id="sync-signed-out">Sign in under Account to use Cloud Sync.</p>}
      {signedIn && globalOn !== null && (
        <>
          <label class="check-row">
            <input
              type="checkbox"
              id="sync-global"
              checked={globalOn}
              disabled={action.busy}
              onChange={(e) => {
                const on = e.currentTarget.checked;
                void action.run(async () => {
                  await cloudSyncSetGlobalEnabled(on);
                  setGlobalOn(on);
                  setRound((r) => r + 1);
                });
              }}
            />
            <span>Sync my workspaces</span>
          </label>
          <p class="muted">{globalOn ? "Cloud Sync is on for your account." : "Cloud Sync is off: nothing is uploaded or downloaded."}</p>
          <Problem text={action.error} />
          <ul class="settings-cards" aria-label="Workspaces">
            {workspaces.map((w) => (
              <WorkspaceSync key={`${w.id}-${round}`} workspace={w} globalOn={globalOn} />
            ))}
          </ul>
          <DownloadSection localIds={new Set(workspaces.map((w) => w.id))} onDone={() => setRound((r) => r + 1)} />
        </>
      )}
    </Pane>
  );
}

function WorkspaceSync({ workspace, globalOn }: { workspace: Workspace; globalOn: boolean }): JSX.Element {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [open, setOpen] = useState<"none" | "diagnostics" | "conflicts">("none");
  const action = useAction();
  const reload = () =>
    cloudSyncStatus(workspace.id).then(
      (s) => {
        setStatus(s);
        setLoadError(null);
      },
      (e: unknown) => setLoadError(errorText(e)),
    );
  useEffect(() => void reload(), [workspace.id]);
  const act = (work: () => Promise<unknown>) =>
    action.run(async () => {
      try {
        await work();
      } finally {
        await reload();
      }
    });
  const binding = status?.binding ?? null;
  const text = status ? statusText(status, globalOn) : null;
  const synced = binding?.syncEnabled === true;
  return (
    <li class="settings-card" id={`sync-${workspace.id}`}>
      <div class="settings-card-head">
        <h2 class="settings-card-title">{workspace.name}</h2>
        {text && <Badge label={text.label} tone={text.tone} id={`sync-state-${workspace.id}`} />}
        <span class="toolbar-spacer" />
        {synced && (
          <button type="button" class="button" disabled={action.busy || !globalOn} onClick={() => void act(() => cloudSyncNow(workspace.id))}>
            {action.busy ? "Syncing…" : "Sync now"}
          </button>
        )}
        <button
          type="button"
          class={`button ${synced ? "" : "button-primary"}`}
          id={`sync-toggle-${workspace.id}`}
          disabled={action.busy || !status}
          onClick={() => void act(() => (synced ? cloudSyncDisable(workspace.id) : cloudSyncEnable(workspace.id)))}
        >
          {synced ? "Stop syncing" : "Sync this workspace"}
        </button>
      </div>
      {text && <p class="settings-card-text" id={`sync-detail-${workspace.id}`}>{text.detail}</p>}
      <Problem text={action.error ?? loadError} />
      {binding && (
        <div class="toolbar settings-actions">
          <button type="button" class="button" aria-expanded={open === "diagnostics"} onClick={() => setOpen(open === "diagnostics" ? "none" : "diagnostics")}>
            Diagnostics
          </button>
          {status && status.conflictCount > 0 && (
            <button type="button" class="button button-primary" id={`sync-conflicts-${workspace.id}`} aria-expanded={open === "conflicts"} onClick={() => setOpen(open === "conflicts" ? "none" : "conflicts")}>
              Settle {plural(status.conflictCount, "conflict")}
            </button>
          )}
        </div>
      )}
      {status && status.heldEntities.length > 0 && <HeldEntities workspaceId={workspace.id} held={status.heldEntities} />}
      {status && status.deadLetters.length > 0 && (
        <DeadLetters workspaceId={workspace.id} letters={status.deadLetters} busy={action.busy} act={act} />
      )}
      {open === "diagnostics" && <DiagnosticsView workspaceId={workspace.id} />}
      {open === "conflicts" && (
        <Conflicts
          workspaceId={workspace.id}
          onSettled={() => {
            // The run's refusal named the conflicts just settled.
            action.clear();
            void reload();
          }}
        />
      )}
    </li>
  );
}

function DeadLetters({ workspaceId, letters, busy, act }: { workspaceId: string; letters: DeadLetter[]; busy: boolean; act: (work: () => Promise<unknown>) => Promise<void> }): JSX.Element {
  return (
    <div class="notice notice-warning sync-dead-letters" role="region" aria-label="Refused changes">
      <p class="notice-title">The service refused {plural(letters.length, "change")}. Sync of this workspace waits until each is settled.</p>
      <table class="bundle-table">
        <tbody>
          {letters.map((d) => (
            <tr key={d.operationId} id={`dead-${d.operationId}`}>
              <td>
                {kindText(d.entityType)} {d.entityName ? `“${d.entityName}”` : <span class="mono">{d.entityId}</span>}
              </td>
              <td class="mono">{d.errorCode}</td>
              <td class="sync-row-actions">
                <button type="button" class="button" disabled={busy} title="Send this computer's current version again" onClick={() => void act(() => cloudSyncRetryDeadLetter(workspaceId, d.operationId))}>
                  Retry with this computer's version
                </button>
                <button type="button" class="button" disabled={busy} title="Replace the local entity by the version in the cloud" onClick={() => void act(() => cloudSyncUseRemoteDeadLetter(workspaceId, d.operationId))}>
                  Use the cloud version
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function HeldEntities({ workspaceId, held }: { workspaceId: string; held: HeldRemoteEntity[] }): JSX.Element {
  return (
    <div class="notice notice-warning" role="region" aria-label="Records held back" id={`sync-held-${workspaceId}`}>
      <p class="notice-title">
        {held.length === 1 ? "A record from the cloud is" : `${held.length} records from the cloud are`} held back; this
        workspace waits for {held.length === 1 ? "it" : "them"}.
      </p>
      <ul>
        {held.map((h) => {
          const t = heldText(h);
          return (
            <li key={`${h.entityType}/${h.entityId}`}>
              <span class="mono">{t.title}</span> {t.why}. {t.todo}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function DiagnosticsView({ workspaceId }: { workspaceId: string }): JSX.Element {
  const [d, setD] = useState<SyncDiagnostics | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    cloudSyncDiagnostics(workspaceId).then(setD, (e: unknown) => setError(errorText(e)));
  }, [workspaceId]);
  if (error) return <Problem text={error} />;
  if (d === undefined) return <p class="muted">Loading…</p>;
  if (d === null) return <p class="muted">This workspace is not synced.</p>;
  const rows: [string, string][] = [
    ["Cloud workspace", d.remoteWorkspaceId],
    ["Last upload", d.lastPushAt ? when(d.lastPushAt) : "never"],
    ["Last download", d.lastPullAt ? when(d.lastPullAt) : "never"],
    ["Changes queued", `${d.pendingOutboxCount} (${d.deadOutboxCount} refused)`],
    ["Next retry", d.nextRetryAt ? when(d.nextRetryAt) : "none scheduled"],
    ["Cursor", String(d.pullCursor)],
    ["Last problem", d.lastErrorCode ? `${d.lastErrorCode} (${plural(d.consecutiveFailureCount, "failure")} in a row)` : "none"],
    [
      "Last server problem",
      d.lastServerErrorCode
        ? `${d.lastServerErrorCode}${d.lastHttpStatus ? `, HTTP ${d.lastHttpStatus}` : ""}${d.lastSyncPhase ? `, during ${d.lastSyncPhase}` : ""}${d.lastServerRequestId ? `, request ${d.lastServerRequestId}` : ""}`
        : "none",
    ],
  ];
  return (
    <div class="settings-result" id={`sync-diagnostics-${workspaceId}`}>
      <dl class="settings">
        {rows.map(([k, v]) => (
          <Fragment key={k}>
            <dt>{k}</dt>
            <dd class="mono">{v}</dd>
          </Fragment>
        ))}
      </dl>
      {d.heldEntities.length > 0 && (
        <>
          <h3 class="section-title">Held back</h3>
          <table class="bundle-table">
            <tbody>
              {d.heldEntities.map((h) => (
                <tr key={`${h.entityType}/${h.entityId}`}>
                  <td>{h.entityType}</td>
                  <td class="mono">{h.entityId}</td>
                  <td class="mono">{h.reason}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
      {d.recentEvents.length > 0 && (
        <>
          <h3 class="section-title">Recent events</h3>
          <table class="bundle-table">
            <tbody>
              {d.recentEvents.map((e, i) => (
                <tr key={i}>
                  <td class="mono">{when(e.occurredAt)}</td>
                  <td>{e.source ?? "-"}</td>
                  <td class="mono">{e.errorCode}</td>
                  <td>{e.phase ?? ""}</td>
                  <td class="mono">{e.entityType ? `${e.entityType} ${e.entityId ?? ""}` : ""}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </div>
  );
}

function Conflicts({ workspaceId, onSettled }: { workspaceId: string; onSettled: () => void }): JSX.Element {
  const [list, setList] = useState<SyncConflict[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const action = useAction();
  const load = () => cloudSyncConflicts(workspaceId).then(setList, (e: unknown) => setLoadError(errorText(e)));
  useEffect(() => void load(), [workspaceId]);
  const settle = (work: () => Promise<unknown>) =>
    action.run(async () => {
      try {
        await work();
      } finally {
        await load();
        onSettled();
      }
    });
  if (loadError) return <Problem text={loadError} />;
  if (!list) return <p class="muted">Loading…</p>;
  if (list.length === 0) return <p class="muted">No conflicts left.</p>;
  return (
    <div class="sync-conflicts" id={`conflicts-${workspaceId}`}>
      <Problem text={action.error} />
      {list.map((c) => (
        <section class="sync-conflict" key={`${c.entityType}/${c.entityId}`} aria-label={conflictTitle(c)}>
          <h3 class="section-title">{conflictTitle(c)}</h3>
          <div class="sync-sides">
            <div>
              <p class="notice-title">On this computer</p>
              <pre class="sync-payload" data-side="local">{sideText(c.localPayload, "Deleted on this computer.")}</pre>
              {secretText(c) && <p class="muted field-hint">{secretText(c)}</p>}
            </div>
            <div>
              <p class="notice-title">In the cloud</p>
              <pre class="sync-payload" data-side="remote">{sideText(c.remotePayload, remoteSideMissing(c))}</pre>
            </div>
          </div>
          {c.useRemoteDiscards.length > 0 && (
            <div class="notice notice-warning" role="note" data-discards={c.entityId}>
              <p class="notice-title">Using the cloud version also discards what lies below it on this computer:</p>
              <ul>
                {c.useRemoteDiscards.map((d) => (
                  <li key={`${d.entityType}/${d.entityId}`}>{discardText(d)}</li>
                ))}
              </ul>
              <p class="muted field-hint">Keeping this computer's version discards none of them.</p>
            </div>
          )}
          <div class="toolbar">
            <button type="button" class="button button-primary" disabled={action.busy} onClick={() => void settle(() => cloudSyncKeepLocal(workspaceId, c.entityType, c.entityId))}>
              Keep this computer's version
            </button>
            <button type="button" class="button" disabled={action.busy} onClick={() => void settle(() => cloudSyncUseRemote(workspaceId, c.entityType, c.entityId))}>
              Use the cloud version
            </button>
          </div>
        </section>
      ))}
    </div>
  );
}

function DownloadSection({ localIds, onDone }: { localIds: ReadonlySet<string>; onDone: () => void }): JSX.Element {
  const [list, setList] = useState<CloudWorkspace[] | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const action = useAction();
  const shown = list ? downloadable(list, localIds) : null;
  return (
    <>
      <div class="toolbar">
        <h2 class="section-title">Workspaces in the cloud</h2>
        <span class="toolbar-spacer" />
        <button type="button" class="button" id="sync-list-cloud" disabled={action.busy} onClick={() => void action.run(async () => setList(await cloudSyncListWorkspaces()))}>
          {list ? "Look again" : "Show cloud workspaces"}
        </button>
      </div>
      <Problem text={action.error} />
      {done && <p class="muted" role="status">Downloaded as a new workspace.</p>}
      {shown && shown.length === 0 && <p class="muted">Every cloud workspace of your account is already on this computer.</p>}
      {shown && shown.length > 0 && (
        <ul class="settings-cards" aria-label="Cloud workspaces">
          {shown.map((w) => (
            <li class="settings-card" key={w.cloudWorkspaceId}>
              <div class="settings-card-head">
                <h3 class="settings-card-title">{w.name ?? "Unnamed workspace"}</h3>
                <span class="toolbar-spacer" />
                <button type="button" class="button button-primary" disabled={action.busy} onClick={() => void action.run(async () => {
                  setDone(await cloudSyncDownload(w.cloudWorkspaceId, "downloadToNewWorkspace"));
                  setList(await cloudSyncListWorkspaces());
                  onDone();
                })}>
                  Download to this computer
                </button>
              </div>
              <p class="settings-card-text muted">Last changed {when(w.updatedAt)}</p>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
