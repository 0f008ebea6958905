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
  type SyncSecretNotice,
  type SyncStatus,
  accountBeginSignIn,
  accountGetState,
  accountHandleDeepLink,
  accountSignOut,
  cloudSyncConflicts,
  cloudSyncDiagnostics,
  cloudSyncDisable,
  cloudSyncDismissSecretNotice,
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
import { apiCollectionFoldersList, apiCollectionList } from "../../native/commands/api";
import { environmentsList } from "../../native/commands/environments";
import {
  workspaceDeleteIfEmpty,
  workspaceHoldsNothing,
  workspaceList,
  workspaceRename,
  workspaceSetActive,
} from "../../native/commands/workspace";
import { applyWorkspaceState, flushLayout, layout, refreshWorkspaces, workspaceState } from "../../app/store";
import { pageStorage, workspaceHasDrafts } from "../../ui/draft-store";
import { formDrafts } from "../../ui/form-drafts";
import { editorHooks, tabUnsavedWork } from "../../ui/services";
import { pollAfterEach } from "../../ui/poll";
import { plural } from "../../ui/text";
import { useAction } from "../../ui/use-action";
import { renameLocalRecord } from "./cloud-sync-rename";
import {
  DEEP_LINK_EVENT,
  type ConflictField,
  type RenameAdvice,
  renameText,
  accountText,
  accountTitle,
  besideName,
  changedByPerson,
  conflictFields,
  conflictSummary,
  problemText,
  refusalText,
  syncErrorText,
  waitUntil,
  conflictTitle,
  conflictChoices,
  discardText,
  eventSubject,
  focusAfterDismiss,
  heldMoreText,
  heldText,
  heldTitle,
  contextProblem,
  downloadable,
  kindText,
  remoteSideMissing,
  secretNoticeText,
  secretText,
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
            <h2 class="settings-card-title">{accountTitle(state)}</h2>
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

/** A sync command's failure in the words of Cloud Sync. */
function failureText(e: unknown): string {
  return syncErrorText(e, errorText);
}

// How often an open row reads its status again: often while it syncs, now and then otherwise.
const BUSY_POLL_MS = 700;
const IDLE_POLL_MS = 5000;

function WorkspaceSync({ workspace, globalOn }: { workspace: Workspace; globalOn: boolean }): JSX.Element {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [diagnostics, setDiagnostics] = useState<SyncDiagnostics | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [open, setOpen] = useState<"none" | "diagnostics" | "conflicts">("none");
  const [conflicts, setConflicts] = useState<SyncConflict[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const reload = async () => {
    try {
      const s = await cloudSyncStatus(workspace.id);
      setStatus(s);
      setDiagnostics(s.binding ? await cloudSyncDiagnostics(workspace.id) : null);
      setLoadError(null);
      return s;
    } catch (e) {
      setLoadError(failureText(e));
      return null;
    }
  };
  const loadConflicts = async () => {
    try {
      setConflicts(await cloudSyncConflicts(workspace.id));
    } catch (e) {
      setLoadError(failureText(e));
    }
  };
  useEffect(() => void reload(), [workspace.id]);
  // The row follows a run as it goes, not only on opening the page and after a press.
  const running = busy || status?.running === true;
  // Each read waits for the answer to the last: a program slow to answer gets no pile of reads.
  useEffect(() => pollAfterEach(reload, running ? BUSY_POLL_MS : IDLE_POLL_MS), [workspace.id, running]);
  // The conflicts shown follow the status: a run that found new ones, or a settle elsewhere.
  const conflictCount = status?.conflictCount ?? 0;
  useEffect(() => {
    if (conflictCount > 0 && open === "conflicts") void loadConflicts();
    if (conflictCount === 0) {
      setConflicts(null);
      if (open === "conflicts") setOpen("none");
    }
  }, [conflictCount, open]);
  // One press at a time; its failure in words; a press during a wait the service asked for says so.
  const act = async (work: () => Promise<unknown>, done?: string) => {
    setBusy(true);
    setError(null);
    setNote(null);
    let failed: string | null = null;
    try {
      await work();
      if (done) setNote(done);
    } catch (e) {
      const d = await cloudSyncDiagnostics(workspace.id).catch(() => null);
      // The row's line says when a wait ends; the note only adds what the press did.
      if (waitUntil(d)) setNote("Sync now sends nothing before then.");
      else failed = failureText(e);
    } finally {
      const s = await reload();
      // A failure the row's line already says in the same words is not said again.
      if (failed && !(s && statusText(s, globalOn).detail.includes(failed))) setError(failed);
      if (open === "conflicts" && s && s.conflictCount > 0) await loadConflicts();
      setBusy(false);
      setStarting(false);
    }
  };
  const binding = status?.binding ?? null;
  const text = status ? statusText(status, globalOn, { diagnostics, starting }) : null;
  const synced = binding?.syncEnabled === true;
  const openConflicts = () => {
    if (open === "conflicts") {
      setOpen("none");
      return;
    }
    setOpen("conflicts");
    void loadConflicts();
  };
  return (
    <li class="settings-card" id={`sync-${workspace.id}`}>
      <div class="settings-card-head">
        <h2 class="settings-card-title">{workspace.name}</h2>
        {text && <Badge label={text.label} tone={text.tone} id={`sync-state-${workspace.id}`} />}
        <span class="toolbar-spacer" />
        {synced && (
          <button type="button" class="button" disabled={busy || !globalOn} onClick={() => void act(() => cloudSyncNow(workspace.id))}>
            {busy ? "Syncing…" : "Sync now"}
          </button>
        )}
        <button
          type="button"
          class={`button ${synced ? "" : "button-primary"}`}
          id={`sync-toggle-${workspace.id}`}
          disabled={busy || !status}
          onClick={() => {
            if (!synced) setStarting(true);
            void act(() => (synced ? cloudSyncDisable(workspace.id) : cloudSyncEnable(workspace.id)));
          }}
        >
          {synced ? "Stop syncing" : "Sync this workspace"}
        </button>
      </div>
      {text && <p class="settings-card-text" id={`sync-detail-${workspace.id}`}>{text.detail}</p>}
      {note && (
        <p class="muted" role="status" id={`sync-note-${workspace.id}`}>
          {note}
        </p>
      )}
      <Problem text={error ?? loadError} />
      {binding && (
        <div class="toolbar settings-actions">
          <button type="button" class="button" aria-expanded={open === "diagnostics"} onClick={() => setOpen(open === "diagnostics" ? "none" : "diagnostics")}>
            Diagnostics
          </button>
          {conflictCount > 0 && (
            <button type="button" class="button button-primary" id={`sync-conflicts-${workspace.id}`} aria-expanded={open === "conflicts"} onClick={openConflicts}>
              Settle {plural(conflictCount, "conflict")}
            </button>
          )}
        </div>
      )}
      {status && status.heldCount > 0 && (
        <HeldEntities workspaceId={workspace.id} held={status.heldEntities} count={status.heldCount} />
      )}
      {status && (
        <SecretNotices
          workspaceId={workspace.id}
          notices={status.secretNotices}
          busy={busy}
          dismiss={(n) => act(() => cloudSyncDismissSecretNotice(workspace.id, n.requestId))}
        />
      )}
      {status && status.deadLetters.length > 0 && (
        <DeadLetters workspaceId={workspace.id} letters={status.deadLetters} busy={busy} act={act} />
      )}
      {open === "diagnostics" && <DiagnosticsView workspaceId={workspace.id} />}
      {open === "conflicts" && conflictCount > 0 && (
        <Conflicts
          workspaceId={workspace.id}
          list={conflicts}
          busy={busy}
          settle={(c, side) =>
            void act(
              () =>
                side === "local"
                  ? cloudSyncKeepLocal(workspace.id, c.entityType, c.entityId)
                  : cloudSyncUseRemote(workspace.id, c.entityType, c.entityId),
              `Settled ${conflictTitle(c)}: ${side === "local" ? "this computer's version is kept" : "the cloud version is used"}.`,
            )
          }
          rename={(r) => void act(() => renameLocalRecord(workspace.id, r), `Renamed to “${r.to}”.`)}
        />
      )}
    </li>
  );
}

function DeadLetters({ workspaceId, letters, busy, act }: { workspaceId: string; letters: DeadLetter[]; busy: boolean; act: (work: () => Promise<unknown>, done?: string) => Promise<void> }): JSX.Element {
  return (
    <div class="notice notice-warning sync-dead-letters" role="region" aria-label="Refused changes">
      <p class="notice-title">The service refused {plural(letters.length, "change")}. Sync of this workspace waits until each is settled.</p>
      <table class="bundle-table">
        <tbody>
          {letters.map((d) => (
            <tr key={d.operationId} id={`dead-${d.operationId}`}>
              <td>
                {kindText(d.entityType)} {d.entityName ? `“${d.entityName}”` : "without a name"}
              </td>
              <td>{refusalText(d.errorCode)}</td>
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

/** The id of the Dismiss button of a request's notice of secrets left empty. */
function noticeButtonId(workspaceId: string, requestId: string): string {
  return `sync-secret-dismiss-${workspaceId}-${requestId}`;
}

function SecretNotices({
  workspaceId,
  notices,
  busy,
  dismiss,
}: {
  workspaceId: string;
  notices: SyncSecretNotice[];
  busy: boolean;
  dismiss: (n: SyncSecretNotice) => Promise<void>;
}): JSX.Element | null {
  // Once a dismissal is done, focus goes to the next notice, else the one before, else the pane's heading.
  const [pending, setPending] = useState<{ dismissed: string; to: string | null } | null>(null);
  useEffect(() => {
    if (!pending || busy) return;
    const kept = notices.some((n) => n.requestId === pending.dismissed);
    const id = kept ? noticeButtonId(workspaceId, pending.dismissed) : pending.to ? noticeButtonId(workspaceId, pending.to) : "settings-sync-title";
    document.getElementById(id)?.focus();
    setPending(null);
  }, [pending, busy, notices]);
  if (notices.length === 0) return null;
  return (
    <div class="sync-secret-notices" role="region" aria-label="Secrets left empty" id={`sync-secrets-${workspaceId}`}>
      {notices.map((n) => (
        <div class="notice notice-warning" role="note" key={n.requestId} data-secret-notice={n.requestId}>
          <p class="notice-title">{secretNoticeText(n)}</p>
          <div class="toolbar">
            <button
              type="button"
              class="button"
              id={noticeButtonId(workspaceId, n.requestId)}
              disabled={busy}
              onClick={() => {
                setPending({ dismissed: n.requestId, to: focusAfterDismiss(notices.map((x) => x.requestId), n.requestId) });
                void dismiss(n);
              }}
            >
              Dismiss
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}

function HeldEntities({ workspaceId, held, count }: { workspaceId: string; held: HeldRemoteEntity[]; count: number }): JSX.Element {
  const more = heldMoreText(count, held.length);
  return (
    <div class="notice notice-warning" role="region" aria-label="Records held back" id={`sync-held-${workspaceId}`}>
      <p class="notice-title">{heldTitle(count, held)}</p>
      <ul>
        {held.map((h) => {
          const t = heldText(h);
          return (
            <li key={`${h.entityType}/${h.entityId}`}>
              {t.title} {t.why}. {t.todo}
            </li>
          );
        })}
        {more && <li class="muted">{more}</li>}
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
    ["Last problem", d.lastErrorCode ? `${problemText(d.lastErrorCode)} (${plural(d.consecutiveFailureCount, "failure")} in a row; ${d.lastErrorCode})` : "none"],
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
      {d.heldCount > 0 && (
        <>
          <h3 class="section-title">Held back</h3>
          <table class="bundle-table">
            <tbody>
              {d.heldEntities.map((h) => (
                <tr key={`${h.entityType}/${h.entityId}`}>
                  <td>{kindText(h.entityType)}</td>
                  <td>{h.entityName ? `“${h.entityName}”` : "without a name"}</td>
                  <td>{heldText(h).why}</td>
                </tr>
              ))}
              {heldMoreText(d.heldCount, d.heldEntities.length) && (
                <tr>
                  <td colSpan={3}>{heldMoreText(d.heldCount, d.heldEntities.length)}</td>
                </tr>
              )}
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
                  <td>{eventSubject(e, d.heldEntities)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </div>
  );
}

function FieldRow({ f }: { f: ConflictField }): JSX.Element {
  return (
    <tr data-field={f.key} class={f.differs ? "sync-field-differs" : undefined}>
      <th scope="row">{f.label}</th>
      <td data-side="local">{f.local}</td>
      <td data-side="remote">{f.remote}</td>
    </tr>
  );
}

/** The names of the records a conflict's fields may point at, by id: this computer's collections, folders and
 * environments, and the records in conflict (the cloud's name where this computer has none). */
function useRecordNames(workspaceId: string, list: SyncConflict[] | null): Map<string, string> {
  const [local, setLocal] = useState<Map<string, string>>(new Map());
  useEffect(() => {
    void Promise.all([
      apiCollectionList(workspaceId).catch(() => []),
      apiCollectionFoldersList(workspaceId).catch(() => []),
      environmentsList(workspaceId).catch(() => []),
    ]).then((lists) => setLocal(new Map(lists.flat().map((r) => [r.id, r.name] as [string, string]))));
  }, [workspaceId]);
  const names = new Map(local);
  for (const c of list ?? []) {
    for (const p of [c.remotePayload, c.localPayload]) {
      const name = p && typeof p === "object" ? (p as { name?: unknown }).name : undefined;
      if (typeof name === "string" && !names.has(c.entityId)) names.set(c.entityId, name);
    }
  }
  return names;
}

function Conflicts({
  workspaceId,
  list,
  busy,
  settle,
  rename,
}: {
  workspaceId: string;
  list: SyncConflict[] | null;
  busy: boolean;
  settle: (c: SyncConflict, side: "local" | "remote") => void;
  rename: (r: RenameAdvice) => void;
}): JSX.Element {
  const names = useRecordNames(workspaceId, list);
  if (!list) return <p class="muted">Loading…</p>;
  return (
    <div class="sync-conflicts" id={`conflicts-${workspaceId}`}>
      {list.map((c) => {
        const fields = conflictFields(c, "Deleted on this computer.", remoteSideMissing(c), names);
        const choices = conflictChoices(c, list);
        const first = fields.filter(changedByPerson);
        const rest = fields.filter((f) => !changedByPerson(f));
        const head = (
          <thead>
            <tr>
              <th scope="col">Field</th>
              <th scope="col">On this computer</th>
              <th scope="col">In the cloud</th>
            </tr>
          </thead>
        );
        return (
          <section class="sync-conflict" key={`${c.entityType}/${c.entityId}`} aria-label={conflictTitle(c)}>
            <h3 class="section-title">{conflictTitle(c)}</h3>
            <p class="muted">{conflictSummary(c, fields, names)}</p>
            {first.length > 0 && (
              <table class="bundle-table sync-fields" data-fields="differ">
                {head}
                <tbody>
                  {first.map((f) => (
                    <FieldRow key={f.key} f={f} />
                  ))}
                </tbody>
              </table>
            )}
            {secretText(c) && <p class="muted field-hint">{secretText(c)}</p>}
            {rest.length > 0 && (
              <details class="sync-fields-rest">
                <summary>Other fields ({rest.length})</summary>
                <table class="bundle-table sync-fields" data-fields="rest">
                  {head}
                  <tbody>
                    {rest.map((f) => (
                      <FieldRow key={f.key} f={f} />
                    ))}
                  </tbody>
                </table>
              </details>
            )}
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
            {[choices.keepLocal, choices.useRemote].map(
              (choice, i) =>
                choice.note && (
                  <p
                    key={i}
                    class="notice notice-warning"
                    role="note"
                    data-settle-first={c.entityId}
                    data-blocked={i === 0 ? "keepLocal" : "useRemote"}
                  >
                    {choice.note}
                    {choice.rename && (
                      <>
                        {" "}
                        <button
                          type="button"
                          class="button"
                          disabled={busy}
                          data-rename={choice.rename.entityId}
                          onClick={() => choice.rename && rename(choice.rename)}
                        >
                          {renameText(choice.rename)}
                        </button>
                      </>
                    )}
                  </p>
                ),
            )}
            <div class="toolbar">
              {choices.keepLocal.offered && (
                <button type="button" class="button button-primary" disabled={busy} onClick={() => settle(c, "local")}>
                  Keep this computer's version
                </button>
              )}
              {choices.useRemote.offered && (
                <button
                  type="button"
                  class={choices.keepLocal.offered ? "button" : "button button-primary"}
                  disabled={busy}
                  onClick={() => settle(c, "remote")}
                >
                  Use the cloud version
                </button>
              )}
            </div>
          </section>
        );
      })}
    </div>
  );
}

/** The local workspace whose name a cloud workspace's download would take, if any. */
function sameName(workspaces: Workspace[], name: string | null): Workspace | null {
  if (!name) return null;
  return workspaces.find((w) => w.name.toLowerCase() === name.toLowerCase()) ?? null;
}

interface NameClash {
  cloud: CloudWorkspace;
  local: Workspace;
  /** Nothing saved in it and no unsaved work of the window under its id: it may be replaced. */
  empty: boolean;
  /** Its tabs hold work not saved yet (drafts kept under its id, or the editor's edits). */
  unsaved: boolean;
}

/**
 * Whether the window holds work of the workspace that is not saved: drafts any area keeps
 * under its id, and, while it is the active one, the edits of its tabs and of the editor.
 */
function holdsUnsavedWork(workspaceId: string): boolean {
  if (workspaceHasDrafts(pageStorage(), workspaceId)) return true;
  // The forms' drafts, also where the page's storage cannot hold them.
  if (formDrafts.list(workspaceId).length > 0) return true;
  if (workspaceId !== workspaceState.peek()?.activeWorkspaceId) return false;
  if (editorHooks.isDirty?.()) return true;
  return (layout.peek()?.tabs ?? []).some((t) => tabUnsavedWork(t.id, false).length > 0);
}

function DownloadSection({ localIds, onDone }: { localIds: ReadonlySet<string>; onDone: () => void }): JSX.Element {
  const [list, setList] = useState<CloudWorkspace[] | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [clash, setClash] = useState<NameClash | null>(null);
  const action = useAction();
  const shown = list ? downloadable(list, localIds) : null;
  const finish = async (message: string) => {
    setDone(message);
    setClash(null);
    setList(await cloudSyncListWorkspaces());
    onDone();
  };
  const download = async (w: CloudWorkspace) => {
    setDone(null);
    try {
      await cloudSyncDownload(w.cloudWorkspaceId, "downloadToNewWorkspace");
      await refreshWorkspaces();
      await finish("Downloaded as a new workspace.");
    } catch (e) {
      if ((e as { code?: unknown }).code !== "cloud_sync_workspace_name_conflict") throw new Error(failureText(e));
      const local = sameName((await workspaceList()).workspaces, w.name);
      if (!local) throw new Error(failureText(e));
      const unsaved = holdsUnsavedWork(local.id);
      setClash({ cloud: w, local, unsaved, empty: !unsaved && (await workspaceHoldsNothing(local.id)) });
    }
  };
  // Makes room under the cloud workspace's name: this computer's workspace takes another name
  // (it is not synced, so nothing of it leaves this computer). The window then names it so.
  const keepBoth = async (c: NameClash) => {
    const names = new Set((await workspaceList()).workspaces.map((w) => w.name));
    const renamed = besideName(c.local.name, names);
    await workspaceRename(c.local.id, renamed);
    await cloudSyncDownload(c.cloud.cloudWorkspaceId, "downloadToNewWorkspace");
    await refreshWorkspaces();
    await finish(`Downloaded beside this computer's workspace, which is now named “${renamed}”.`);
  };
  const replace = async (c: NameClash) => {
    // Judged again: what was saved or typed in it since the question was asked is kept.
    if (holdsUnsavedWork(c.local.id) || !(await workspaceHoldsNothing(c.local.id))) return keepBoth(c);
    const names = new Set((await workspaceList()).workspaces.map((w) => w.name));
    const renamed = besideName(c.local.name, names);
    const room = await workspaceRename(c.local.id, renamed);
    const downloaded = await cloudSyncDownload(c.cloud.cloudWorkspaceId, "downloadToNewWorkspace");
    const wasActive = workspaceState.peek()?.activeWorkspaceId === c.local.id;
    // Its layout is written while it still exists; the window leaves it below.
    if (wasActive) await flushLayout();
    // The delete judges it once more in its own transaction, at the revision this rename gave:
    // whatever was saved in it during the download keeps it, and so does work typed meanwhile.
    if (!holdsUnsavedWork(c.local.id) && (await workspaceDeleteIfEmpty(c.local.id, room.revision))) {
      // The window shows the workspace that took its place, as it does after a delete.
      if (wasActive) await applyWorkspaceState(await workspaceSetActive(downloaded));
      else await refreshWorkspaces();
      await finish(`Downloaded in place of this computer's empty “${c.local.name}”.`);
    } else {
      await refreshWorkspaces();
      await finish(
        `Downloaded beside this computer's workspace, which is now named “${renamed}”: something was saved or typed in it meanwhile, so it was kept.`,
      );
    }
  };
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
      {done && <p class="muted" role="status">{done}</p>}
      {clash && (
        <div class="notice notice-warning" role="region" aria-label="Same name" id="sync-name-clash">
          <p class="notice-title">
            This computer already has a workspace named “{clash.local.name}”.{" "}
            {clash.empty
              ? "It holds nothing yet: the cloud's can take its place, or both can be kept."
              : clash.unsaved
                ? "Its tabs hold work that is not saved yet, which is kept: both can be kept, this computer's taking another name first."
                : "Both can be kept: this computer's takes another name first."}
          </p>
          <div class="toolbar">
            {clash.empty && (
              <button type="button" class="button button-primary" id="sync-clash-replace" disabled={action.busy} onClick={() => void action.run(() => replace(clash))}>
                Replace the empty one
              </button>
            )}
            <button type="button" class={`button ${clash.empty ? "" : "button-primary"}`} id="sync-clash-keep-both" disabled={action.busy} onClick={() => void action.run(() => keepBoth(clash))}>
              Keep both
            </button>
            <button type="button" class="button" disabled={action.busy} onClick={() => setClash(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {shown && shown.length === 0 && <p class="muted">Every cloud workspace of your account is already on this computer.</p>}
      {shown && shown.length > 0 && (
        <ul class="settings-cards" aria-label="Cloud workspaces">
          {shown.map((w) => (
            <li class="settings-card" key={w.cloudWorkspaceId}>
              <div class="settings-card-head">
                <h3 class="settings-card-title">{w.name ?? "Unnamed workspace"}</h3>
                <span class="toolbar-spacer" />
                <button type="button" class="button button-primary" disabled={action.busy} onClick={() => void action.run(() => download(w))}>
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
