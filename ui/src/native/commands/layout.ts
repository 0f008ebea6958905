// The per-workspace window layout.

export type { WorkspaceLayout } from "./types";

export * from "./generated/layout";
