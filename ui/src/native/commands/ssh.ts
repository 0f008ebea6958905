// SSH connections, host keys, terminal sessions and their logs, SFTP browsing and
// transfers, and saved tasks with their runs.

export type { ChannelRef } from "../index";

export * from "./generated/ssh";


// SshConnectionInput's `secret` is the password or the key passphrase; it never comes back in
// a reply.
export type { SshConnection, SshConnectionInput } from "../records/generated";

export type SshAuthKind = "password" | "private-key" | "none";

export interface SshTestResult {
  ok: boolean;
  message: string;
}

export interface SshHostFingerprintInfo {
  workspaceId: string;
  host: string;
  port: number;
  fingerprint: string;
  createdAt: string;
}

export interface SshKnownHostsExportResult {
  content: string;
  entryCount: number;
}

export interface SshKnownHostsImportResult {
  imported: number;
  skipped: number;
  errors: string[];
}

export type SshSessionStatus = "connected" | "degraded" | "reconnecting" | "failed" | "disconnected";

export interface SshSessionSummary {
  sessionId: string;
  workspaceId: string;
  connectionId: string;
  status: SshSessionStatus | (string & {});
  reconnectAttempt: number;
  authKind: string;
  host: string;
  username: string;
  cols: number;
  rows: number;
  createdAt: string;
  updatedAt: string;
}

export interface SshSessionEvent {
  sessionId: string;
  kind: string;
  data: string;
  createdAt: string;
}

export interface SshLogExport {
  sessionId: string;
  filename: string;
  content: string;
  lineCount: number;
  redacted: boolean;
}

export interface SshCommandHistoryEntry {
  id: string;
  workspaceId: string;
  connectionId: string;
  sessionId: string | null;
  command: string;
  cwd: string | null;
  exitCode: number | null;
  durationMs: number | null;
  redacted: boolean;
  executedAt: string;
}

export interface SshCommandHistoryQuery {
  workspaceId: string;
  connectionId?: string | null;
  search?: string | null;
  limit?: number | null;
  includeRedacted?: boolean;
  /** RFC 3339 texts. */
  since?: string | null;
  until?: string | null;
}

export type SftpEntryKind = "directory" | "file" | "symlink" | "other";

export interface SftpFileEntry {
  name: string;
  path: string;
  kind: SftpEntryKind | (string & {});
  size: number;
  modifiedAt: string | null;
  permissions: string | null;
  linkTarget: string | null;
}

export interface SftpDirectoryListing {
  workspaceId: string;
  sessionId: string;
  connectionId: string;
  path: string;
  entries: SftpFileEntry[];
}

export interface SftpOpenResult {
  workspaceId: string;
  sessionId: string;
  connectionId: string;
  homePath: string;
}

export type SftpTransferDirection = "upload" | "download";
export type SftpTransferStatus = "pending" | "running" | "success" | "failed" | "cancelled";

export interface SftpTransferState {
  transferId: string;
  workspaceId: string;
  sessionId: string;
  connectionId: string;
  direction: SftpTransferDirection;
  localPath: string;
  remotePath: string;
  transferredBytes: number;
  totalBytes: number;
  bytesPerSecond: number;
  status: SftpTransferStatus;
  error: string | null;
  startedAt: string;
  finishedAt: string | null;
}

export type SshTaskStepType = "command" | "upload" | "download";

export interface SshTask {
  id: string;
  workspaceId: string;
  name: string;
  description: string;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
}

export interface SshTaskCommandConfig {
  command: string;
  workingDirectory?: string;
  timeoutSeconds?: number;
  continueOnError?: boolean;
}

export interface SshTaskTransferConfig {
  localPath: string;
  remotePath: string;
  overwrite?: boolean;
}

export interface SshTaskStep {
  id: string;
  workspaceId: string;
  taskId: string;
  name: string;
  stepType: SshTaskStepType | (string & {});
  position: number;
  enabled: boolean;
  configVersion: number;
  configJson: SshTaskCommandConfig | SshTaskTransferConfig;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
}

export interface SshTaskLocalBinding {
  taskId: string;
  workspaceId: string;
  defaultConnectionId: string | null;
  lastUsedConnectionId: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface SshTaskDetail {
  task: SshTask;
  steps: SshTaskStep[];
  localBinding: SshTaskLocalBinding | null;
  detectedInputs: string[];
}

export interface SshTaskStepInput {
  id?: string | null;
  name: string;
  stepType: SshTaskStepType;
  position: number;
  enabled: boolean;
  configVersion?: number | null;
  configJson: SshTaskCommandConfig | SshTaskTransferConfig;
}

export interface SshTaskSaveInput {
  id?: string | null;
  workspaceId: string;
  name: string;
  description?: string;
  defaultConnectionId?: string | null;
  steps: SshTaskStepInput[];
}

export type SshTaskRunStatus = "running" | "success" | "failed" | "cancelled";

export interface SshTaskRun {
  id: string;
  workspaceId: string;
  taskId: string;
  connectionId: string | null;
  status: SshTaskRunStatus;
  startedAt: string;
  finishedAt: string | null;
  errorMessage: string | null;
  logPath: string;
}

export interface SshTaskRunInput {
  workspaceId: string;
  taskId: string;
  connectionId?: string | null;
  inputs?: Record<string, string>;
  secretInputNames?: string[];
}

/** One message of the task-run channel. */
export interface SshTaskRunEvent {
  runId: string;
  taskId: string;
  kind: string;
  stepId: string | null;
  stepName: string | null;
  stepType: string | null;
  position: number | null;
  status: string | null;
  stream: "stdout" | "stderr" | null;
  data: string | null;
  exitCode: number | null;
  durationMs: number | null;
  direction: SftpTransferDirection | null;
  transferredBytes: number | null;
  totalBytes: number | null;
  bytesPerSecond: number | null;
  error: string | null;
  createdAt: string;
}

export interface SshTaskCleanupResult {
  deletedRuns: number;
  deletedLogs: number;
}

// ---------------------------------------------------------------- output channels

/** Terminal output goes to this channel instead of the window event. */
export { sshRegisterTerminalChannel as registerTerminalChannel, TERMINAL_DATA_EVENT } from "./shell";

export interface SftpTransferInput {
  workspaceId: string;
  sessionId: string;
  /** The file on this computer: the source of an upload, the target of a download. */
  localPath: string;
  remotePath: string;
  overwrite?: boolean;
}
