// Databases: connections, statements and scripts, schema and table browsing, row edits,
// exports, query history, saved SQL and keychain credentials.

export * from "./generated/db";
export type { QueryHistoryInput } from "./types";

export type {
  BrowseInput,
  BrowseResult,
  Cell,
  CellMode,
  CellValue,
  CredentialMetadata,
  DatabaseConnection,
  DatabaseConnectionInput,
  DatabaseSchema,
  DatabaseTable,
  DatabaseTestResult,
  DbDriver,
  ExportContent,
  ExportFilter,
  ExportFormat,
  ExportInput,
  ExportResult,
  QueryHistoryEntry,
  QueryInput,
  QueryResult,
  QuerySafety,
  ResultColumn,
  RowMutationInput,
  SavedSql,
  SavedSqlInput,
  SslMode,
  ScriptInput,
  ScriptResult,
  StatementResult,
  TableColumn,
  TableRef,
  TableStructure,
} from "../records/generated";

