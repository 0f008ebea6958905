// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { ChannelRef } from "../../bridge";
import type { SystemHealth } from "../../records/generated";
import type { AppInfo, DiagnosticBundle, McpBinaryPath, McpClient, McpClientStatus, TelemetryPreferences, UpdateInfo } from "../../records/generated-desktop";
import type { BuildUpdateInfo, TelemetrySendOutcome } from "../types";

export const getAppInfo = () =>
  invoke<AppInfo>("get_app_info");

export const systemHealth = () =>
  invoke<SystemHealth>("system_health");

export const getUpdateInfo = () =>
  invoke<BuildUpdateInfo>("get_update_info");

/** Null when the running version is the newest. */
export const checkForUpdate = () =>
  invoke<UpdateInfo | null>("check_for_update");

export const installUpdate = (onEvent: ChannelRef) =>
  invoke<null>("install_update", { onEvent });

export const mcpBinaryPath = () =>
  invoke<McpBinaryPath>("mcp_binary_path");

export const mcpClientStatus = (client: McpClient) =>
  invoke<McpClientStatus>("mcp_client_status", { client });

export const mcpClientConfigure = (client: McpClient) =>
  invoke<McpClientStatus>("mcp_client_configure", { client });

export const telemetryGetPreferences = () =>
  invoke<TelemetryPreferences>("telemetry_get_preferences");

export const telemetrySetEnabled = (enabled: boolean) =>
  invoke<TelemetryPreferences>("telemetry_set_enabled", { enabled });

export const telemetryMarkNoticeShown = () =>
  invoke<TelemetryPreferences>("telemetry_mark_notice_shown");

export const telemetryRecordActive = () =>
  invoke<TelemetrySendOutcome>("telemetry_record_active");

export const exportDiagnosticsBundle = () =>
  invoke<DiagnosticBundle>("export_diagnostics_bundle");

export const openLogDir = () =>
  invoke<null>("open_log_dir");

export const openDiagnosticsDir = () =>
  invoke<null>("open_diagnostics_dir");
