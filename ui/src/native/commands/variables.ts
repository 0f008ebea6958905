// Workspace variables.

export type { WorkspaceVariable, WorkspaceVariableInput } from "./types";

export * from "./generated/variables";
