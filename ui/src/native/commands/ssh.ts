// SSH connections, host keys, terminal sessions and their logs, SFTP browsing and
// transfers, and saved tasks with their runs.

export type { ChannelRef } from "../index";

export * from "./generated/ssh";


// SshConnectionInput's `secret` is the password or the key passphrase; it never comes back in
// a reply.
// SshTaskRunEvent is one message of the task-run channel.
export type {
  SftpDirectoryListing,
  SftpFileEntry,
  SftpOpenResult,
  SftpTransferInput,
  SftpTransferState,
  SshCommandHistoryEntry,
  SshCommandHistoryQuery,
  SshConnection,
  SshConnectionInput,
  SshHostFingerprintInfo,
  SshKnownHostsExportResult,
  SshKnownHostsImportResult,
  SshLogExport,
  SshSessionEvent,
  SshSessionSummary,
  SshTask,
  SshTaskCleanupResult,
  SshTaskCommandConfig,
  SshTaskDetail,
  SshTaskLocalBinding,
  SshTaskRun,
  SshTaskRunEvent,
  SshTaskRunInput,
  SshTaskSaveInput,
  SshTaskStep,
  SshTaskStepInput,
  SshTaskTransferConfig,
  SshTestResult,
} from "../records/generated";

export type SshAuthKind = "password" | "private-key" | "none";

export type SshSessionStatus = "connected" | "degraded" | "reconnecting" | "failed" | "disconnected";

export type SftpEntryKind = "directory" | "file" | "symlink" | "other";

export type SftpTransferDirection = "upload" | "download";
export type SftpTransferStatus = "pending" | "running" | "success" | "failed" | "cancelled";

export type SshTaskStepType = "command" | "upload" | "download";

export type SshTaskRunStatus = "running" | "success" | "failed" | "cancelled";

// ---------------------------------------------------------------- output channels

/** Terminal output goes to this channel instead of the window event. */
export { sshRegisterTerminalChannel as registerTerminalChannel, TERMINAL_DATA_EVENT } from "./shell";
