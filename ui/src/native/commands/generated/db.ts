// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { BrowseInput, BrowseResult, CredentialMetadata, DatabaseConnection, DatabaseConnectionInput, DatabaseSchema, DatabaseTestResult, ExportInput, ExportResult, QueryHistoryEntry, QueryInput, QueryResult, RowMutationInput, SavedSql, SavedSqlInput, ScriptInput, ScriptResult, TableRef, TableStructure } from "../../records/generated";
import type { QueryHistoryInput } from "../types";

export const dbConnectionsList = (workspaceId: string) =>
  invoke<DatabaseConnection[]>("database_connections_list", { workspaceId });

/** The live connections among these ids, in the list's order; an id of none is left out. */
export const dbConnectionsOf = (workspaceId: string, connectionIds: string[]) =>
  invoke<DatabaseConnection[]>("database_connections_of", { workspaceId, connectionIds });

/** `secret`: a new password to keep in the keychain; null keeps the stored one. With `base`, the stored connection as the screen read it, a save over a connection changed since is refused with ROW_CONFLICT and writes nothing. */
export const dbConnectionSave = (input: DatabaseConnectionInput, secret: string | null, base: DatabaseConnectionInput | null = null) =>
  invoke<DatabaseConnection>("database_connection_save", { input, secret, base });

export const dbConnectionDelete = (workspaceId: string, connectionId: string) =>
  invoke<DatabaseConnection[]>("database_connection_delete", { workspaceId, connectionId });

export const dbConnectionTest = (workspaceId: string, connectionId: string) =>
  invoke<DatabaseTestResult>("database_connection_test", { workspaceId, connectionId });

export const dbConnectionTestInput = (input: DatabaseConnectionInput, secret: string | null) =>
  invoke<DatabaseTestResult>("database_connection_test_input", { input, secret });

export const dbCatalogsList = (workspaceId: string, connectionId: string) =>
  invoke<string[]>("database_catalogs_list", { workspaceId, connectionId });

export const dbQueryExecute = (input: QueryInput) =>
  invoke<QueryResult>("database_query_execute", { input });

export const dbScriptExecute = (input: ScriptInput) =>
  invoke<ScriptResult>("database_script_execute", { input });

/** True when a run of that id was found; its statement in flight is cancelled. */
export const dbScriptStop = (workspaceId: string, runId: string) =>
  invoke<boolean>("database_script_stop", { workspaceId, runId });

export const dbSchemaGet = (workspaceId: string, connectionId: string, catalog: string | null = null) =>
  invoke<DatabaseSchema>("database_schema_get", { workspaceId, connectionId, catalog });

export const dbTableStructure = (input: TableRef) =>
  invoke<TableStructure>("database_table_structure", { input });

export const dbTableBrowse = (input: BrowseInput) =>
  invoke<BrowseResult>("database_table_browse", { input });

export const dbRowMutate = (input: RowMutationInput) =>
  invoke<{ affectedRows: number; sql: string }>("database_row_mutate", { input });

export const dbExportTable = (input: ExportInput) =>
  invoke<ExportResult>("database_export_table", { input });

export const dbHistoryList = (workspaceId: string, limit: number | null = 200) =>
  invoke<QueryHistoryEntry[]>("database_query_history_list", { workspaceId, limit });

/** The entries among these ids, newest first; an id of none is left out. */
export const dbHistoryOf = (workspaceId: string, ids: string[]) =>
  invoke<QueryHistoryEntry[]>("database_query_history_of", { workspaceId, ids });

export const dbHistoryRecord = (input: QueryHistoryInput) =>
  invoke<null>("database_query_history_record", { input });

export const dbHistoryClear = (workspaceId: string) =>
  invoke<unknown>("database_query_history_clear", { workspaceId });

export const dbSavedSqlList = (workspaceId: string) =>
  invoke<SavedSql[]>("database_saved_sql_list", { workspaceId });

/** The live saved SQL among these ids, in the list's order; an id of none is left out. */
export const dbSavedSqlOf = (workspaceId: string, ids: string[]) =>
  invoke<SavedSql[]>("database_saved_sql_of", { workspaceId, ids });

export const dbSavedSqlSave = (input: SavedSqlInput) =>
  invoke<SavedSql>("database_saved_sql_save", { input });

export const dbSavedSqlDelete = (workspaceId: string, id: string) =>
  invoke<unknown>("database_saved_sql_delete", { workspaceId, id });

export const credentialCreate = (input: { workspaceId: string; kind: string; label: string; secret: string }) =>
  invoke<CredentialMetadata>("credential_create", { input });

export const credentialRotate = (input: { workspaceId: string; credentialRef: string; secret: string }) =>
  invoke<CredentialMetadata>("credential_rotate", { input });

export const credentialDelete = (input: { workspaceId: string; credentialRef: string }) =>
  invoke<null>("credential_delete", { input });

export const credentialInspect = (input: { workspaceId: string; credentialRef: string }) =>
  invoke<CredentialMetadata>("credential_inspect", { input });

export const connectionSecretReveal = (workspaceId: string, connectionId: string, connectionType: "database" | "ssh", credentialRef: string) =>
  invoke<string>("connection_secret_reveal", { workspaceId, connectionId, connectionType, credentialRef });

export const saveDialog = (title: string, defaultPath: string, filters: { name: string; extensions: string[] }[]) =>
  invoke<string | null>("dialog:save", { title, defaultPath, filters });

export const openDialog = (title: string) =>
  invoke<string | null>("dialog:open", { title });
