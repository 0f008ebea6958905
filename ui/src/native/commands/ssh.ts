// SSH connections, host keys, terminal sessions and their logs, SFTP browsing and
// transfers, and saved tasks with their runs.

export type { ChannelRef } from "../index";

export * from "./generated/ssh";

// SshConnectionInput's `secret` is the password or the key passphrase; it never comes back in
// a reply.
// SshTaskRunEvent is one message of the task-run channel.
export type {
  SftpDirectoryListing,
  SftpEntryKind,
  SftpFileEntry,
  SftpOpenResult,
  SftpTransferDirection,
  SftpTransferInput,
  SftpTransferState,
  SftpTransferStatus,
  SshAuthKind,
  SshCommandHistoryEntry,
  SshCommandHistoryQuery,
  SshConnection,
  SshConnectionInput,
  SshHostFingerprintInfo,
  SshKnownHostsExportResult,
  SshKnownHostsImportResult,
  SshLogExport,
  SshSessionEvent,
  SshSessionStatus,
  SshSessionSummary,
  SshTask,
  SshTaskCleanupResult,
  SshTaskCommandConfig,
  SshTaskDetail,
  SshTaskLocalBinding,
  SshTaskRun,
  SshTaskRunEvent,
  SshTaskRunInput,
  SshTaskRunStatus,
  SshTaskSaveInput,
  SshTaskStep,
  SshTaskStepInput,
  SshTaskStepType,
  SshTaskTransferConfig,
  SshTestResult,
} from "../records/generated";

// ---------------------------------------------------------------- output channels

/** Terminal output goes to this channel instead of the window event. */
export { sshRegisterTerminalChannel as registerTerminalChannel, TERMINAL_DATA_EVENT } from "./shell";
