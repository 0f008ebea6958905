// Written by ostrel-write-desktop-page-records from the records' descriptions in the account,
// cloud sync, workspace bundle and program components; do not edit. Write it again with:
// ostrel-write-desktop-page-records <this file>

// The values some keys take, which the interfaces below name.
export type SyncBindingState =
  | "preparing"
  | "uploading"
  | "downloading"
  | "reconciling"
  | "active"
  | "paused"
  | "conflict"
  | "error";
export type McpClient = "codex" | "cursor";
export type McpClientState = "notConfigured" | "configured" | "outdated" | "error";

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

export interface HeldRemoteEntity {
  entityType: string;
  entityId: string;
  reason: "entity_type_unknown" | "payload_unsupported" | "payload_invalid" | "parent_missing" | "apply_failed" | "too_large" | string;
  /** The record's name or key, when known. */
  entityName: string | null;
  /** The name of this computer's record that holds the same unique name, if one does. */
  clashesWith: string | null;
}

export interface SyncSecretNotice {
  requestId: string;
  requestName: string;
  places: string[];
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
  /** Every held record, also those beyond the named ones. */
  heldCount: number;
  secretNotices: SyncSecretNotice[];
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
  /** Every held record, also those beyond the named ones. */
  heldCount: number;
}

export interface DiscardedLocalRecord {
  entityType: string;
  entityId: string;
  entityName: string | null;
  neverSynced: boolean;
}

export interface BlockedResolution {
  resolution: "keepLocal" | "useRemote";
  entityType: string;
  entityId: string;
  entityName: string | null;
  inConflict: boolean;
  reason: "nameTaken" | "parentDeleted" | "parentNotPulled";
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
  blockedResolutions: BlockedResolution[];
  basePayload: unknown;
}

export interface CloudWorkspace {
  cloudWorkspaceId: string;
  rootEntityId: string;
  name: string | null;
  currentCursor: number;
  createdAt: string;
  updatedAt: string;
}

export interface PathMapping {
  from: string;
  to: string;
}

export interface BundleLocalPath {
  entityId: string;
  field: string;
  path: string;
}

export interface WorkspaceBundleOptions {
  mcpPolicy?: string | null;
  password?: string | null;
  includeSecrets?: boolean;
  keepLocalPaths?: boolean;
  pathMappings?: PathMapping[];
  pathOverrides?: BundleLocalPath[];
  checkPaths?: boolean;
}

export interface WorkspaceBundleIssue {
  entityId: string;
  name: string;
  code: string;
  field: string;
  status: string;
}

export interface WorkspaceBundlePreview {
  name: string;
  environmentType: string;
  counts: Record<string, number>;
  reconfigure: WorkspaceBundleIssue[];
  paths: BundleLocalPath[];
}

export interface AppInfo {
  name: string;
  version: string;
  distribution: string;
  channel: string;
  commit: string | null;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

export interface McpClientStatus {
  client: McpClient;
  status: McpClientState;
  configPath: string;
}

export interface McpBinaryPath {
  path: string;
  found: boolean;
  buildKind: "dev" | "release";
}

export interface DiagnosticBundle {
  bundleDir: string;
  manifestPath: string;
}

export interface TelemetryPreferences {
  enabled: boolean;
  noticeShown: boolean;
  networkEnabled: boolean;
}
