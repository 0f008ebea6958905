// SSH connections, host keys, terminal sessions and their logs, SFTP browsing and
// transfers, and saved tasks with their runs.

import { invoke } from "../index";
import type { ChannelRef } from "../index";
import type { SshConnection, SshConnectionInput } from "../records/generated";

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
export const registerSftpTransferChannel = (channel: ChannelRef) =>
  invoke<null>("ssh_register_sftp_transfer_channel", { channel });
export const registerTaskRunChannel = (channel: ChannelRef) =>
  invoke<null>("ssh_register_task_run_channel", { channel });

// ---------------------------------------------------------------- connections and host keys

export const connectionsList = (workspaceId: string) =>
  invoke<SshConnection[]>("ssh_connections_list", { workspaceId });
export const connectionSave = (input: SshConnectionInput) => invoke<SshConnection>("ssh_connection_save", { input });
export const connectionDelete = (workspaceId: string, connectionId: string) =>
  invoke<SshConnection[]>("ssh_connection_delete", { workspaceId, connectionId });
export const connectionTest = (input: SshConnectionInput) => invoke<SshTestResult>("ssh_connection_test", { input });

export const hostKeyGet = (workspaceId: string, host: string, port: number) =>
  invoke<SshHostFingerprintInfo | null>("ssh_host_key_get", { input: { workspaceId, host, port } });
export const hostKeyList = (workspaceId: string) =>
  invoke<SshHostFingerprintInfo[]>("ssh_host_key_list", { workspaceId });
/** True when a trusted key was forgotten. */
export const hostKeyReset = (workspaceId: string, host: string, port: number) =>
  invoke<boolean>("ssh_host_key_reset", { input: { workspaceId, host, port } });
export const knownHostsExport = (workspaceId: string) =>
  invoke<SshKnownHostsExportResult>("ssh_known_hosts_export", { input: { workspaceId } });
export const knownHostsImport = (workspaceId: string, content: string) =>
  invoke<SshKnownHostsImportResult>("ssh_known_hosts_import", { input: { workspaceId, content } });

// ---------------------------------------------------------------- terminal sessions

export const sessionConnect = (
  workspaceId: string,
  connectionId: string,
  size: { cols: number; rows: number } | null,
  secret?: string,
) =>
  invoke<SshSessionSummary>("ssh_session_connect", {
    input: { workspaceId, connectionId, cols: size?.cols ?? null, rows: size?.rows ?? null, secret: secret ?? null },
  });
export const sessionInput = (workspaceId: string, sessionId: string, data: string) =>
  invoke<SshSessionEvent>("ssh_session_input", { input: { workspaceId, sessionId, data } });
/** The page drew `units` (string length) more of the session's terminal output. */
export const sessionOutputAck = (workspaceId: string, sessionId: string, units: number) =>
  invoke<null>("ssh_session_output_ack", { workspaceId, sessionId, units });
export const sessionResize = (workspaceId: string, sessionId: string, cols: number, rows: number) =>
  invoke<SshSessionEvent>("ssh_session_resize", { input: { workspaceId, sessionId, cols, rows } });
export const sessionClose = (workspaceId: string, sessionId: string) =>
  invoke<SshSessionSummary>("ssh_session_close", { input: { workspaceId, sessionId } });
export const sessionsList = (workspaceId: string) =>
  invoke<SshSessionSummary[]>("ssh_sessions_list", { workspaceId });
export const sessionReconnectCancel = (workspaceId: string, sessionId: string) =>
  invoke<SshSessionSummary>("ssh_session_reconnect_cancel", { input: { workspaceId, sessionId } });
export const sessionHistory = (workspaceId: string, sessionId: string) =>
  invoke<SshSessionEvent[]>("ssh_session_history", { input: { workspaceId, sessionId } });
export const sessionLogExport = (workspaceId: string, sessionId: string) =>
  invoke<SshLogExport>("ssh_session_log_export", { input: { workspaceId, sessionId } });
export const commandHistoryList = (query: SshCommandHistoryQuery) =>
  invoke<SshCommandHistoryEntry[]>("ssh_command_history_list", { query });

// ---------------------------------------------------------------- SFTP

export const sftpOpen = (workspaceId: string, sessionId: string) =>
  invoke<SftpOpenResult>("ssh_sftp_open", { input: { workspaceId, sessionId } });
export const sftpListDirectory = (workspaceId: string, sessionId: string, path: string) =>
  invoke<SftpDirectoryListing>("ssh_sftp_list_directory", { input: { workspaceId, sessionId, path } });
export const sftpStat = (workspaceId: string, sessionId: string, path: string) =>
  invoke<SftpFileEntry>("ssh_sftp_stat", { input: { workspaceId, sessionId, path } });
export const sftpCreateDirectory = (workspaceId: string, sessionId: string, path: string) =>
  invoke<null>("ssh_sftp_create_directory", { input: { workspaceId, sessionId, path } });
export const sftpRename = (workspaceId: string, sessionId: string, oldPath: string, newPath: string) =>
  invoke<null>("ssh_sftp_rename", { input: { workspaceId, sessionId, oldPath, newPath } });
export const sftpDelete = (workspaceId: string, sessionId: string, path: string, isDirectory: boolean) =>
  invoke<null>("ssh_sftp_delete", { input: { workspaceId, sessionId, path, isDirectory } });

export interface SftpTransferInput {
  workspaceId: string;
  sessionId: string;
  /** The file on this computer: the source of an upload, the target of a download. */
  localPath: string;
  remotePath: string;
  overwrite?: boolean;
}
export const sftpUpload = (input: SftpTransferInput) => invoke<SftpTransferState>("ssh_sftp_upload", { input });
export const sftpDownload = (input: SftpTransferInput) => invoke<SftpTransferState>("ssh_sftp_download", { input });
export const sftpCancelTransfer = (workspaceId: string, transferId: string) =>
  invoke<SftpTransferState>("ssh_sftp_cancel_transfer", { input: { workspaceId, transferId } });
/** Newest first. */
export const sftpTransfersList = (workspaceId: string, sessionId: string) =>
  invoke<SftpTransferState[]>("ssh_sftp_transfers_list", { input: { workspaceId, sessionId } });

// ---------------------------------------------------------------- tasks and runs

export const tasksList = (workspaceId: string) => invoke<SshTask[]>("ssh_tasks_list", { workspaceId });
/** `taskIds` is every live task of the workspace in the new order. */
export const tasksReorder = (workspaceId: string, taskIds: string[]) =>
  invoke<SshTask[]>("ssh_tasks_reorder", { input: { workspaceId, taskIds } });
export const taskGet = (workspaceId: string, taskId: string) =>
  invoke<SshTaskDetail>("ssh_task_get", { workspaceId, taskId });
export const taskSave = (input: SshTaskSaveInput) => invoke<SshTaskDetail>("ssh_task_save", { input });
export const taskDelete = (workspaceId: string, taskId: string) =>
  invoke<null>("ssh_task_delete", { workspaceId, taskId });
export const taskDuplicate = (workspaceId: string, taskId: string) =>
  invoke<SshTaskDetail>("ssh_task_duplicate", { workspaceId, taskId });
export const taskRun = (input: SshTaskRunInput) => invoke<SshTaskRun>("ssh_task_run", { input });
export const taskRunCancel = (workspaceId: string, runId: string) =>
  invoke<SshTaskRun>("ssh_task_run_cancel", { input: { workspaceId, runId } });
export const taskRunLogRead = (workspaceId: string, runId: string) =>
  invoke<string>("ssh_task_run_log_read", { workspaceId, runId });
export const taskRunsList = (workspaceId: string, taskId: string) =>
  invoke<SshTaskRun[]>("ssh_task_runs_list", { workspaceId, taskId });
/** `taskId` null clears the finished runs of every task of the workspace. */
export const taskRunsClear = (workspaceId: string, taskId: string | null) =>
  invoke<SshTaskCleanupResult>("ssh_task_runs_clear", { input: { workspaceId, taskId } });
