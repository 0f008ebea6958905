// Databases: connections, statements and scripts, schema and table browsing, row edits,
// exports, query history, saved SQL and keychain credentials.

export * from "./generated/db";

import type { QueryHistoryEntry } from "../records/generated";
export type {
  BrowseInput,
  BrowseResult,
  CellValue,
  CredentialMetadata,
  DatabaseConnection,
  DatabaseConnectionInput,
  DatabaseSchema,
  DatabaseTable,
  DatabaseTestResult,
  ExportFilter,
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
  ScriptInput,
  ScriptResult,
  StatementResult,
  TableColumn,
  TableRef,
  TableStructure,
} from "../records/generated";

export type DbDriver = "postgres" | "mysql" | "sqlite";
export type SslMode = "disable" | "prefer" | "require" | "verify-ca" | "verify-full";

/** A cell is its value as text, or null for SQL NULL. */
export type Cell = string | null;

export type CellMode = "value" | "null" | "default";

export type ExportFormat = "sql" | "csv" | "json";
export type ExportContent = "structure" | "data" | "structure-and-data";
// Not generated: the environment export's ExportResult (types.ts) has the same name.
export type QueryHistoryInput = QueryHistoryEntry;
