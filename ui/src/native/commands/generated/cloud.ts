// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { CloudWorkspace, SyncConflict, SyncDiagnostics, SyncStatus } from "../../records/generated-desktop";
import type { AccountSnapshot, AccountState } from "../types";

export const accountBeginSignIn = () =>
  invoke<AccountState>("account_begin_sign_in");

export const accountHandleDeepLink = (url: string) =>
  invoke<AccountSnapshot>("account_handle_deep_link", { url });

export const accountGetState = () =>
  invoke<AccountSnapshot>("account_get_state");

export const accountSignOut = () =>
  invoke<AccountState>("account_sign_out");

export const cloudSyncEnable = (workspaceId: string) =>
  invoke<null>("cloud_sync_enable", { workspaceId });

export const cloudSyncDisable = (workspaceId: string) =>
  invoke<null>("cloud_sync_disable", { workspaceId });

export const cloudSyncSetGlobalEnabled = (enabled: boolean) =>
  invoke<null>("cloud_sync_set_global_enabled", { enabled });

export const cloudSyncGlobalStatus = () =>
  invoke<boolean>("cloud_sync_global_status");

export const cloudSyncStatus = (workspaceId: string) =>
  invoke<SyncStatus>("cloud_sync_status", { workspaceId });

export const cloudSyncDismissSecretNotice = (workspaceId: string, requestId: string) =>
  invoke<null>("cloud_sync_dismiss_secret_notice", { workspaceId, requestId });

export const cloudSyncNow = (workspaceId: string) =>
  invoke<null>("cloud_sync_now", { workspaceId });

export const cloudSyncAll = () =>
  invoke<null>("cloud_sync_all");

export const cloudSyncDiagnostics = (workspaceId: string) =>
  invoke<SyncDiagnostics | null>("cloud_sync_diagnostics", { workspaceId });

export const cloudSyncConflicts = (workspaceId: string) =>
  invoke<SyncConflict[]>("cloud_sync_conflicts", { workspaceId });

export const cloudSyncKeepLocal = (workspaceId: string, entityType: string, entityId: string) =>
  invoke<null>("cloud_sync_keep_local", { workspaceId, entityType, entityId });

export const cloudSyncUseRemote = (workspaceId: string, entityType: string, entityId: string) =>
  invoke<null>("cloud_sync_use_remote", { workspaceId, entityType, entityId });

export const cloudSyncRetryDeadLetter = (workspaceId: string, operationId: string) =>
  invoke<string>("cloud_sync_retry_dead_letter_current_local", { workspaceId, operationId });

export const cloudSyncUseRemoteDeadLetter = (workspaceId: string, operationId: string) =>
  invoke<null>("cloud_sync_use_remote_dead_letter", { workspaceId, operationId });

export const cloudSyncListWorkspaces = () =>
  invoke<CloudWorkspace[]>("cloud_sync_list_workspaces");

export const cloudSyncDownload = (cloudWorkspaceId: string, decision: "cancel" | "downloadToNewWorkspace") =>
  invoke<string>("cloud_sync_download", { cloudWorkspaceId, decision });
