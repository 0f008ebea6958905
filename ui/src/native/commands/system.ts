// The program's own services: identity and health, updates, MCP client setup, telemetry
// consent and diagnostics.

export type { ChannelRef } from "../bridge";

export * from "./generated/system";
export type { BuildUpdateInfo, TelemetrySendOutcome } from "./types";

export type { SystemHealth } from "../records/generated";
// An UpdateInfo is a release newer than the running one.
export type {
  AppInfo,
  DiagnosticBundle,
  McpBinaryPath,
  McpClient,
  McpClientState,
  McpClientStatus,
  TelemetryPreferences,
  UpdateInfo,
} from "../records/generated-desktop";

/** What the install reports on its channel while it downloads and switches. */
export type UpdateEvent =
  | { event: "started"; contentLength: number | null }
  | { event: "progress"; chunkLength: number }
  | { event: "downloaded" }
  | { event: "installing" };

