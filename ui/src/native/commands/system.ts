// The program's own services: identity and health, updates, MCP client setup, telemetry
// consent and diagnostics.

export type { ChannelRef } from "../bridge";

export * from "./generated/system";

export type { SystemHealth } from "../records/generated";
// An UpdateInfo is a release newer than the running one.
export type {
  AppInfo,
  DiagnosticBundle,
  McpBinaryPath,
  McpClientStatus,
  TelemetryPreferences,
  UpdateInfo,
} from "../records/generated-desktop";

export interface BuildUpdateInfo {
  name: string;
  version: string;
  distribution: string;
  channel: string;
  commit: string | null;
  updaterEnabled: boolean;
  endpoint: string | null;
}

/** What the install reports on its channel while it downloads and switches. */
export type UpdateEvent =
  | { event: "started"; contentLength: number | null }
  | { event: "progress"; chunkLength: number }
  | { event: "downloaded" }
  | { event: "installing" };

export type McpClient = "codex" | "cursor";
export type McpClientState = "notConfigured" | "configured" | "outdated" | "error";

export type TelemetrySendOutcome = "sent" | "alreadySentToday" | "disabled" | "networkDisabled" | "failed";
