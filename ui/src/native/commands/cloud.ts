// The account (browser sign-in, state, sign-out) and cloud sync: enablement and the account's
// switch, status and runs, diagnostics, the cloud workspaces and their download, conflicts and
// dead letters. Failures arrive as {code, message}.

export * from "./generated/cloud";
export type { AccountSnapshot, AccountState, SyncAccountContext } from "./types";

// A HeldRemoteEntity is a remote record the workspace holds back because this version cannot
// take it; a DiscardedLocalRecord is a local record below a conflict whose waiting change
// "use the cloud version" drops; a BlockedResolution is a way to settle a conflict that would
// be refused now, with the record that holds the name it needs; a SyncSecretNotice is a
// request whose body secrets a pulled change left empty, with the places.
export type {
  AccountProfile,
  BlockedResolution,
  CloudWorkspace,
  DeadLetter,
  DeviceSummary,
  DiscardedLocalRecord,
  HeldRemoteEntity,
  SyncBinding,
  SyncBindingState,
  SyncConflict,
  SyncDiagnosticEvent,
  SyncDiagnostics,
  SyncSecretNotice,
  SyncStatus,
} from "../records/generated-desktop";

