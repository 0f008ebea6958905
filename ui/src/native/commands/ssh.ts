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
  SftpTransferState,
  SshCommandHistoryEntry,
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
  SshTaskSaveInput,
  SshTaskStep,
  SshTaskStepInput,
  SshTestResult,
} from "../records/generated";

export type SshAuthKind = "password" | "private-key" | "none";

export type SshSessionStatus = "connected" | "degraded" | "reconnecting" | "failed" | "disconnected";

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

export type SftpTransferDirection = "upload" | "download";
export type SftpTransferStatus = "pending" | "running" | "success" | "failed" | "cancelled";

export type SshTaskStepType = "command" | "upload" | "download";

export interface SshTaskTransferConfig {
  localPath: string;
  remotePath: string;
  overwrite?: boolean;
}

export type SshTaskRunStatus = "running" | "success" | "failed" | "cancelled";

export interface SshTaskRunInput {
  workspaceId: string;
  taskId: string;
  connectionId?: string | null;
  inputs?: Record<string, string>;
  secretInputNames?: string[];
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
