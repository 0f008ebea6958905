// Databases: connections, statements and scripts, schema and table browsing, row edits,
// exports, query history, saved SQL and keychain credentials.

export * from "./generated/db";

import type { TableColumn } from "../records/generated";
export type {
  CredentialMetadata,
  DatabaseConnection,
  DatabaseConnectionInput,
  DatabaseSchema,
  DatabaseTable,
  DatabaseTestResult,
  SavedSql,
  SavedSqlInput,
  TableColumn,
} from "../records/generated";

export type DbDriver = "postgres" | "mysql" | "sqlite";
export type SslMode = "disable" | "prefer" | "require" | "verify-ca" | "verify-full";

export interface ResultColumn {
  name: string;
  dataType: string;
}
/** A cell is its value as text, or null for SQL NULL. */
export type Cell = string | null;

export interface QuerySafety {
  classification: string;
  requiresConfirmation: boolean;
  confirmed: boolean;
  message?: string | null;
}

export interface QueryResult {
  columns: ResultColumn[];
  rows: Cell[][];
  affectedRows: number;
  durationMs: number;
  safety: QuerySafety;
}

export interface StatementResult {
  catalog: string | null;
  index: number;
  start: number;
  end: number;
  sql: string;
  status: "success" | "failed" | "skipped";
  result: QueryResult | null;
  error: { code: string; message: string } | null;
}

export interface ScriptResult {
  statements: StatementResult[];
  stopped: boolean;
  warnings: string[];
}

export interface QueryInput {
  workspaceId: string;
  connectionId: string;
  sql: string;
  limit?: number;
  confirmMutation?: boolean;
  catalog?: string | null;
  schema?: string | null;
  timeoutMs?: number;
}

export interface ScriptInput extends QueryInput {
  runId: string;
  cursorOffset?: number;
  explain?: boolean;
}

export interface TableStructure {
  catalog: string | null;
  schema: string | null;
  name: string;
  kind: string;
  columns: TableColumn[];
  indexes: { name: string; columns: string[]; unique: boolean; primary: boolean }[];
  foreignKeys: { name: string; columns: string[]; referencedTable: string; referencedColumns: string[] }[];
  ddl: string | null;
  capabilities: { indexes: boolean; foreignKeys: boolean; ddl: boolean };
}

export interface TableRef {
  workspaceId: string;
  connectionId: string;
  catalog?: string | null;
  schema?: string | null;
  tableName: string;
}

export interface BrowseInput extends TableRef {
  includeTotal?: boolean;
  limit?: number;
  offset?: number;
  orderBy?: string | null;
  orderDescending: boolean;
  filter?: string | null;
}

export interface BrowseResult {
  totalRowsExact: boolean;
  hasMore: boolean;
  tableName: string;
  sql: string;
  limit: number;
  offset: number;
  totalRows: number;
  readOnly: boolean;
  result: QueryResult;
}

export type CellMode = "value" | "null" | "default";
export interface CellValue {
  column: string;
  mode: CellMode;
  value?: string | null;
}

export interface RowMutationInput extends TableRef {
  operation: "insert" | "update" | "delete";
  values: CellValue[];
  primaryKey: CellValue[];
  originalValues: CellValue[];
  confirmMutation: boolean;
}

export type ExportFormat = "sql" | "csv" | "json";
export type ExportContent = "structure" | "data" | "structure-and-data";
export interface ExportFilter {
  column: string;
  op: "eq" | "in";
  values: Cell[];
}
export interface ExportInput extends TableRef {
  content: ExportContent;
  format: ExportFormat;
  destinationPath: string;
  columns?: string[] | null;
  filters: ExportFilter[];
  limit?: number | null;
}
export interface ExportResult {
  path: string;
  rowCount: number;
  bytesWritten: number;
  format: ExportFormat;
}

export interface QueryHistoryEntry {
  id: string;
  workspaceId: string;
  connectionId: string | null;
  catalog: string | null;
  schema: string | null;
  connectionName: string;
  sql: string;
  status: "success" | "failed";
  classification: string | null;
  rowCount: number | null;
  affectedRows: number | null;
  durationMs: number | null;
  error: string | null;
  executedAt: string;
}
export type QueryHistoryInput = QueryHistoryEntry;
