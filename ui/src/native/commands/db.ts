// Databases: connections, statements and scripts, schema and table browsing, row edits,
// exports, query history, saved SQL and keychain credentials.

import { invoke } from "../index";
import type {
  CredentialMetadata,
  DatabaseConnection,
  DatabaseConnectionInput,
  DatabaseTestResult,
  SavedSql,
  SavedSqlInput,
} from "../records/generated";

export type {
  CredentialMetadata,
  DatabaseConnection,
  DatabaseConnectionInput,
  DatabaseTestResult,
  SavedSql,
  SavedSqlInput,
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

export interface TableColumn {
  name: string;
  dataType: string;
  nullable: boolean;
  primaryKey: boolean;
  defaultValue: string | null;
  generated: boolean;
  autoIncrement: boolean;
}

export interface DatabaseTable {
  catalog: string | null;
  schema: string | null;
  name: string;
  kind: "table" | "view";
  columns: TableColumn[];
}

export interface DatabaseSchema {
  connectionId: string;
  tables: DatabaseTable[];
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

// ---------------------------------------------------------------- connections

export const dbConnectionsList = (workspaceId: string) =>
  invoke<DatabaseConnection[]>("database_connections_list", { workspaceId });
/** `secret`: a new password to keep in the keychain; null keeps the stored one. */
export const dbConnectionSave = (input: DatabaseConnectionInput, secret: string | null) =>
  invoke<DatabaseConnection>("database_connection_save", { input, secret });
export const dbConnectionDelete = (workspaceId: string, connectionId: string) =>
  invoke<DatabaseConnection[]>("database_connection_delete", { workspaceId, connectionId });
export const dbConnectionTest = (workspaceId: string, connectionId: string) =>
  invoke<DatabaseTestResult>("database_connection_test", { workspaceId, connectionId });
export const dbConnectionTestInput = (input: DatabaseConnectionInput, secret: string | null) =>
  invoke<DatabaseTestResult>("database_connection_test_input", { input, secret });
export const dbCatalogsList = (workspaceId: string, connectionId: string) =>
  invoke<string[]>("database_catalogs_list", { workspaceId, connectionId });

// ---------------------------------------------------------------- statements

export const dbQueryExecute = (input: QueryInput) => invoke<QueryResult>("database_query_execute", { input });
export const dbScriptExecute = (input: ScriptInput) => invoke<ScriptResult>("database_script_execute", { input });
/** True when a run of that id was found; its statement in flight is cancelled. */
export const dbScriptStop = (workspaceId: string, runId: string) =>
  invoke<boolean>("database_script_stop", { workspaceId, runId });

// ---------------------------------------------------------------- schema and tables

export const dbSchemaGet = (workspaceId: string, connectionId: string, catalog: string | null = null) =>
  invoke<DatabaseSchema>("database_schema_get", { workspaceId, connectionId, catalog });
export const dbTableStructure = (input: TableRef) => invoke<TableStructure>("database_table_structure", { input });
export const dbTableBrowse = (input: BrowseInput) => invoke<BrowseResult>("database_table_browse", { input });
export const dbRowMutate = (input: RowMutationInput) =>
  invoke<{ affectedRows: number; sql: string }>("database_row_mutate", { input });
export const dbExportTable = (input: ExportInput) => invoke<ExportResult>("database_export_table", { input });

// ---------------------------------------------------------------- history and saved SQL

export const dbHistoryList = (workspaceId: string, limit: number | null = 200) =>
  invoke<QueryHistoryEntry[]>("database_query_history_list", { workspaceId, limit });
export const dbHistoryRecord = (input: QueryHistoryInput) =>
  invoke<QueryHistoryEntry | null>("database_query_history_record", { input });
export const dbHistoryClear = (workspaceId: string) => invoke<unknown>("database_query_history_clear", { workspaceId });
export const dbSavedSqlList = (workspaceId: string) => invoke<SavedSql[]>("database_saved_sql_list", { workspaceId });
export const dbSavedSqlSave = (input: SavedSqlInput) => invoke<SavedSql>("database_saved_sql_save", { input });
export const dbSavedSqlDelete = (workspaceId: string, id: string) =>
  invoke<unknown>("database_saved_sql_delete", { workspaceId, id });

// ---------------------------------------------------------------- credentials

export const credentialCreate = (input: { workspaceId: string; kind: string; label: string; secret: string }) =>
  invoke<CredentialMetadata>("credential_create", { input });
export const credentialRotate = (input: { workspaceId: string; credentialRef: string; secret: string }) =>
  invoke<CredentialMetadata>("credential_rotate", { input });
export const credentialDelete = (input: { workspaceId: string; credentialRef: string }) =>
  invoke<null>("credential_delete", { input });
export const credentialInspect = (input: { workspaceId: string; credentialRef: string }) =>
  invoke<CredentialMetadata>("credential_inspect", { input });
export const connectionSecretReveal = (
  workspaceId: string,
  connectionId: string,
  connectionType: "database" | "ssh",
  credentialRef: string,
) => invoke<string>("connection_secret_reveal", { workspaceId, connectionId, connectionType, credentialRef });

// ---------------------------------------------------------------- shell

export const saveDialog = (title: string, defaultPath: string, filters: { name: string; extensions: string[] }[]) =>
  invoke<string | null>("dialog:save", { title, defaultPath, filters });
export const openDialog = (title: string) => invoke<string | null>("dialog:open", { title });
