// Pure logic of the settings screens: install progress from the update's events, the words
// for MCP client states, health and sizes.

import type { McpClient, McpClientState, SystemHealth, UpdateEvent } from "../../native/commands/system";

export type InstallPhase = "idle" | "downloading" | "installing" | "done" | "failed";

export interface InstallProgress {
  phase: InstallPhase;
  received: number;
  total: number | null;
}

export const IDLE_INSTALL: InstallProgress = { phase: "idle", received: 0, total: null };

/** The progress after one event of the install channel. */
export function applyUpdateEvent(state: InstallProgress, event: UpdateEvent): InstallProgress {
  switch (event.event) {
    case "started":
      // A length of 0 or none means the server did not say.
      return { phase: "downloading", received: 0, total: event.contentLength ? event.contentLength : null };
    case "progress":
      return { ...state, phase: "downloading", received: state.received + event.chunkLength };
    case "downloaded":
      return { ...state, phase: "downloading", total: state.total ?? state.received, received: state.total ?? state.received };
    case "installing":
      return { ...state, phase: "installing" };
    default:
      return state;
  }
}

/** Whole percent of the download, or null while the size is unknown. */
export function installPercent(state: InstallProgress): number | null {
  if (!state.total) return null;
  return Math.min(100, Math.floor((state.received * 100) / state.total));
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KiB", "MiB", "GiB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

export function installText(state: InstallProgress): string {
  const percent = installPercent(state);
  switch (state.phase) {
    case "idle":
      return "";
    case "downloading":
      return percent === null
        ? `Downloading… ${formatBytes(state.received)}`
        : `Downloading… ${percent}% (${formatBytes(state.received)} of ${formatBytes(state.total!)})`;
    case "installing":
      return "Installing… the new version is switched into place.";
    case "done":
      return "Installed. Restart Ostrel to use the new version.";
    case "failed":
      return "The update was not installed. The running version is unchanged.";
  }
}

export const MCP_CLIENTS: readonly { id: McpClient; name: string }[] = [
  { id: "codex", name: "Codex" },
  { id: "cursor", name: "Cursor" },
];

export function mcpStateText(state: McpClientState): { label: string; detail: string; tone: "ok" | "warn" | "off" | "error" } {
  switch (state) {
    case "configured":
      return { label: "Configured", detail: "The assistant starts the Ostrel MCP server from this installation.", tone: "ok" };
    case "outdated":
      return { label: "Outdated", detail: "The entry points to another Ostrel MCP server program. Configure it again to use this one.", tone: "warn" };
    case "notConfigured":
      return { label: "Not configured", detail: "The assistant has no Ostrel entry.", tone: "off" };
    case "error":
      return { label: "Unreadable", detail: "The assistant's configuration file could not be read. Configuring rewrites only the Ostrel entry if the file can be parsed.", tone: "error" };
  }
}

export interface HealthRow {
  label: string;
  ok: boolean;
  text: string;
}

export function healthRows(health: SystemHealth): HealthRow[] {
  return [
    { label: "Local storage", ok: health.storageReady, text: health.storageReady ? "Ready" : "Not ready" },
    { label: "Command bus", ok: health.commandBusReady, text: health.commandBusReady ? "Ready" : "Not ready" },
  ];
}

/** The About page's build line: the kind of build, and its commit when the build recorded one. */
export function buildText(commit: string | null, kind: "dev" | "release" | null): string {
  const what = kind === "dev" ? "Development build" : kind === "release" ? "Release build" : "Build";
  return commit ? `${what} of commit ${commit.slice(0, 12)}` : `${what} (no commit id was recorded)`;
}

/**
 * A path as shown on screen: `.` segments dropped and each `name/..` folded, by text alone
 * (no look at the disk, so a symbolic link in the path is not followed). A `..` above the
 * root goes; a leading `..` of a relative path stays.
 */
export function foldedPath(path: string): string {
  if (path === "") return path;
  const absolute = path.startsWith("/");
  const kept: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part !== "..") kept.push(part);
    else if (kept.length > 0 && kept[kept.length - 1] !== "..") kept.pop();
    else if (!absolute) kept.push(part);
  }
  const body = kept.join("/");
  return absolute ? `/${body}` : body || ".";
}

export const TELEMETRY_NOTICE =
  "Ostrel sends one anonymous “app active” signal per day: a random installation id, the version, platform, architecture, release channel and distribution. " +
  "It never sends your workspaces, requests, queries, hosts, file names or any content. You can turn it off at any time.";
