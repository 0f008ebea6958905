// The account (browser sign-in, state, sign-out) and cloud sync: enablement and the account's
// switch, status and runs, diagnostics, the cloud workspaces and their download, conflicts and
// dead letters. Failures arrive as {code, message}.

export * from "./generated/cloud";

export interface DeviceSummary {
  id: string;
  name: string;
  platform: string;
  lastSeenAt: string | null;
  revoked: boolean;
}

export interface AccountProfile {
  id: string;
  email: string;
  username: string | null;
  displayName: string | null;
  avatarUrl: string | null;
  devices: DeviceSummary[];
}

export type AccountState = { kind: "signedOut" } | { kind: "signingIn" } | { kind: "signedIn"; profile: AccountProfile };

export type SyncAccountContext = { kind: "inactive" } | { kind: "ready" } | { kind: "error"; code: string };

export interface AccountSnapshot {
  account: AccountState;
  syncContext: SyncAccountContext;
}

export type SyncBindingState =
  | "preparing"
  | "uploading"
  | "downloading"
  | "reconciling"
  | "active"
  | "paused"
  | "conflict"
  | "error";

export interface SyncBinding {
  accountId: string;
  localWorkspaceId: string;
  cloudWorkspaceId: string;
  lastPulledCursor: number;
  syncEnabled: boolean;
  state: SyncBindingState;
  initialCursor: number | null;
  initialTotal: number;
  initialConfirmed: number;
  initializationCheckpoint: string | null;
  generation: number;
  lastSuccessAt: string | null;
  lastError: string | null;
  consecutiveFailureCount: number;
}

export interface DeadLetter {
  operationId: string;
  entityType: string;
  entityId: string;
  entityName: string | null;
  errorCode: string;
}

/** A remote record the workspace holds back because this version cannot take it. */
export interface HeldRemoteEntity {
  entityType: string;
  entityId: string;
  reason: "entity_type_unknown" | "payload_unsupported" | "payload_invalid" | "parent_missing" | string;
}

export interface SyncStatus {
  binding: SyncBinding | null;
  pendingCount: number;
  uncertainCount: number;
  inFlightCount: number;
  deadCount: number;
  deadLetters: DeadLetter[];
  conflictCount: number;
  running: boolean;
  heldEntities: HeldRemoteEntity[];
}

export interface SyncDiagnosticEvent {
  source: string | null;
  category: string;
  errorCode: string;
  requestId: string | null;
  httpStatus: number | null;
  phase: string | null;
  operationId: string | null;
  operationIndex: number | null;
  entityType: string | null;
  entityId: string | null;
  occurredAt: string;
}

export interface SyncDiagnostics {
  localWorkspaceId: string;
  remoteWorkspaceId: string;
  lastPushAt: string | null;
  lastPullAt: string | null;
  pendingOutboxCount: number;
  deadOutboxCount: number;
  deadLetters: DeadLetter[];
  pullCursor: number;
  lastErrorCode: string | null;
  consecutiveFailureCount: number;
  nextRetryAt: string | null;
  lastServerErrorCode: string | null;
  lastServerRequestId: string | null;
  lastHttpStatus: number | null;
  lastSyncPhase: string | null;
  recentEvents: SyncDiagnosticEvent[];
  heldEntities: HeldRemoteEntity[];
}

/** A local record below a conflict whose waiting change "use the cloud version" drops. */
export interface DiscardedLocalRecord {
  entityType: string;
  entityId: string;
  entityName: string | null;
  neverSynced: boolean;
}

export interface SyncConflict {
  cloudWorkspaceId: string;
  entityType: string;
  entityId: string;
  serverVersion: number;
  operation: "upsert" | "delete";
  localPayload: unknown;
  remotePayload: unknown;
  localSecretPresent: boolean | null;
  useRemoteDiscards: DiscardedLocalRecord[];
}

export interface CloudWorkspace {
  cloudWorkspaceId: string;
  rootEntityId: string;
  name: string | null;
  currentCursor: number;
  createdAt: string;
  updatedAt: string;
}
