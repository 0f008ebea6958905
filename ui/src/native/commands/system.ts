// The program's own services: identity and health, updates, MCP client setup, telemetry
// consent and diagnostics.

import { invoke } from "../index";
import type { ChannelRef } from "../bridge";

export interface AppInfo {
  name: string;
  version: string;
  distribution: string;
  channel: string;
  commit: string | null;
}

export interface SystemHealth {
  appName: string;
  storageReady: boolean;
  commandBusReady: boolean;
  aiReservedCapabilities: string[];
}

export interface BuildUpdateInfo {
  name: string;
  version: string;
  distribution: string;
  channel: string;
  commit: string | null;
  updaterEnabled: boolean;
  endpoint: string | null;
}

/** A release newer than the running one. */
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

/** What the install reports on its channel while it downloads and switches. */
export type UpdateEvent =
  | { event: "started"; contentLength: number | null }
  | { event: "progress"; chunkLength: number }
  | { event: "downloaded" }
  | { event: "installing" };

export type McpClient = "codex" | "cursor";
export type McpClientState = "notConfigured" | "configured" | "outdated" | "error";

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

export interface TelemetryPreferences {
  enabled: boolean;
  noticeShown: boolean;
  networkEnabled: boolean;
}

export type TelemetrySendOutcome = "sent" | "alreadySentToday" | "disabled" | "networkDisabled" | "failed";

export interface DiagnosticBundle {
  bundleDir: string;
  manifestPath: string;
}

export const getAppInfo = () => invoke<AppInfo>("get_app_info");
export const systemHealth = () => invoke<SystemHealth>("system_health");

export const getUpdateInfo = () => invoke<BuildUpdateInfo>("get_update_info");
/** Null when the running version is the newest. */
export const checkForUpdate = () => invoke<UpdateInfo | null>("check_for_update");
export const installUpdate = (onEvent: ChannelRef) => invoke<null>("install_update", { onEvent });

export const mcpBinaryPath = () => invoke<McpBinaryPath>("mcp_binary_path");
export const mcpClientStatus = (client: McpClient) => invoke<McpClientStatus>("mcp_client_status", { client });
export const mcpClientConfigure = (client: McpClient) => invoke<McpClientStatus>("mcp_client_configure", { client });

export const telemetryGetPreferences = () => invoke<TelemetryPreferences>("telemetry_get_preferences");
export const telemetrySetEnabled = (enabled: boolean) => invoke<TelemetryPreferences>("telemetry_set_enabled", { enabled });
export const telemetryMarkNoticeShown = () => invoke<TelemetryPreferences>("telemetry_mark_notice_shown");
export const telemetryRecordActive = () => invoke<TelemetrySendOutcome>("telemetry_record_active");

export const exportDiagnosticsBundle = () => invoke<DiagnosticBundle>("export_diagnostics_bundle");
export const openLogDir = () => invoke<null>("open_log_dir");
export const openDiagnosticsDir = () => invoke<null>("open_diagnostics_dir");
