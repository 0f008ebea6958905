// Environments, their variables, and environment import and export.

export type {
  EnvironmentExportFormat,
  EnvironmentImportPreviewReply,
  ExportResult,
  WorkspaceEnvironment,
  WorkspaceEnvironmentVariable,
  WorkspaceVariableInput,
} from "./types";

export * from "./generated/environments";
