// Workspace lifecycle, activation and settings.

export type { Workspace, WorkspaceState } from "./types";

export * from "./generated/workspace";
