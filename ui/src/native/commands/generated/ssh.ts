// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { ChannelRef } from "../../index";
import type { SftpDirectoryListing, SftpFileEntry, SftpOpenResult, SftpTransferInput, SftpTransferState, SshCommandHistoryEntry, SshCommandHistoryQuery, SshConnection, SshConnectionInput, SshHostFingerprintInfo, SshKnownHostsExportResult, SshKnownHostsImportResult, SshLogExport, SshSessionEvent, SshSessionSummary, SshTask, SshTaskCleanupResult, SshTaskDetail, SshTaskRun, SshTaskRunInput, SshTaskSaveInput, SshTestResult } from "../../records/generated";

export const registerSftpTransferChannel = (channel: ChannelRef) =>
  invoke<null>("ssh_register_sftp_transfer_channel", { channel });

export const registerTaskRunChannel = (channel: ChannelRef) =>
  invoke<null>("ssh_register_task_run_channel", { channel });

export const connectionsList = (workspaceId: string) =>
  invoke<SshConnection[]>("ssh_connections_list", { workspaceId });

/** The live connections among these ids, in the list's order; an id of none is left out. */
export const connectionsOf = (workspaceId: string, connectionIds: string[]) =>
  invoke<SshConnection[]>("ssh_connections_of", { workspaceId, connectionIds });

/** With `base`, the stored connection as the screen read it, a save over a connection changed since is refused with ROW_CONFLICT and writes nothing. */
export const connectionSave = (input: SshConnectionInput, base: SshConnectionInput | null = null) =>
  invoke<SshConnection>("ssh_connection_save", { input, base });

export const connectionDelete = (workspaceId: string, connectionId: string) =>
  invoke<SshConnection[]>("ssh_connection_delete", { workspaceId, connectionId });

export const connectionTest = (input: SshConnectionInput) =>
  invoke<SshTestResult>("ssh_connection_test", { input });

export const hostKeyGet = (workspaceId: string, host: string, port: number) =>
  invoke<SshHostFingerprintInfo | null>("ssh_host_key_get", { input: { workspaceId, host, port } });

export const hostKeyList = (workspaceId: string) =>
  invoke<SshHostFingerprintInfo[]>("ssh_host_key_list", { workspaceId });

/** The trusted keys of the servers named host:port, in the list's order; a name of none is left out. */
export const hostKeysOf = (workspaceId: string, servers: string[]) =>
  invoke<SshHostFingerprintInfo[]>("ssh_host_keys_of", { workspaceId, servers });

/** True when a trusted key was forgotten. */
export const hostKeyReset = (workspaceId: string, host: string, port: number) =>
  invoke<boolean>("ssh_host_key_reset", { input: { workspaceId, host, port } });

export const knownHostsExport = (workspaceId: string) =>
  invoke<SshKnownHostsExportResult>("ssh_known_hosts_export", { input: { workspaceId } });

export const knownHostsImport = (workspaceId: string, content: string) =>
  invoke<SshKnownHostsImportResult>("ssh_known_hosts_import", { input: { workspaceId, content } });

export const sessionConnect = (workspaceId: string, connectionId: string, size: { cols: number; rows: number } | null, secret?: string) =>
  invoke<SshSessionSummary>("ssh_session_connect", { input: { workspaceId, connectionId, cols: size?.cols ?? null, rows: size?.rows ?? null, secret: secret ?? null } });

export const sessionInput = (workspaceId: string, sessionId: string, data: string) =>
  invoke<SshSessionEvent>("ssh_session_input", { input: { workspaceId, sessionId, data } });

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

/** The commands among these ids that the search matches, in its order, whatever its limit. */
export const commandHistoryOf = (query: SshCommandHistoryQuery, ids: string[]) =>
  invoke<SshCommandHistoryEntry[]>("ssh_command_history_of", { query, ids });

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

export const sftpUpload = (input: SftpTransferInput) =>
  invoke<SftpTransferState>("ssh_sftp_upload", { input });

export const sftpDownload = (input: SftpTransferInput) =>
  invoke<SftpTransferState>("ssh_sftp_download", { input });

export const sftpCancelTransfer = (workspaceId: string, transferId: string) =>
  invoke<SftpTransferState>("ssh_sftp_cancel_transfer", { input: { workspaceId, transferId } });

/** Newest first. */
export const sftpTransfersList = (workspaceId: string, sessionId: string) =>
  invoke<SftpTransferState[]>("ssh_sftp_transfers_list", { input: { workspaceId, sessionId } });

export const tasksList = (workspaceId: string) =>
  invoke<SshTask[]>("ssh_tasks_list", { workspaceId });

/** `taskIds` is every live task of the workspace in the new order. */
export const tasksReorder = (workspaceId: string, taskIds: string[]) =>
  invoke<SshTask[]>("ssh_tasks_reorder", { input: { workspaceId, taskIds } });

export const taskGet = (workspaceId: string, taskId: string) =>
  invoke<SshTaskDetail>("ssh_task_get", { workspaceId, taskId });

/** With `base`, the stored task as the screen read it (its fields as an input), a save over a task changed since is refused with ROW_CONFLICT and writes nothing. */
export const taskSave = (input: SshTaskSaveInput, base: SshTaskSaveInput | null = null) =>
  invoke<SshTaskDetail>("ssh_task_save", { input, base });

export const taskDelete = (workspaceId: string, taskId: string) =>
  invoke<null>("ssh_task_delete", { workspaceId, taskId });

export const taskDuplicate = (workspaceId: string, taskId: string) =>
  invoke<SshTaskDetail>("ssh_task_duplicate", { workspaceId, taskId });

export const taskRun = (input: SshTaskRunInput) =>
  invoke<SshTaskRun>("ssh_task_run", { input });

export const taskRunCancel = (workspaceId: string, runId: string) =>
  invoke<SshTaskRun>("ssh_task_run_cancel", { input: { workspaceId, runId } });

export const taskRunLogRead = (workspaceId: string, runId: string) =>
  invoke<string>("ssh_task_run_log_read", { workspaceId, runId });

export const taskRunsList = (workspaceId: string, taskId: string) =>
  invoke<SshTaskRun[]>("ssh_task_runs_list", { workspaceId, taskId });

/** The task's runs among these ids, in the list's order; an id of none is left out. */
export const taskRunsOf = (workspaceId: string, taskId: string, runIds: string[]) =>
  invoke<SshTaskRun[]>("ssh_task_runs_of", { workspaceId, taskId, runIds });

/** `taskId` null clears the finished runs of every task of the workspace. */
export const taskRunsClear = (workspaceId: string, taskId: string | null) =>
  invoke<SshTaskCleanupResult>("ssh_task_runs_clear", { input: { workspaceId, taskId } });
