// Environments, their variables, and environment import and export.

export type {
  EnvironmentExportFormat,
  EnvironmentImportPreviewReply,
  WorkspaceEnvironment,
  WorkspaceEnvironmentVariable,
  WorkspaceVariableInput,
} from "./types";
export type { FileExportResult } from "../records/generated";

export * from "./generated/environments";
