// DatabaseCommands: database connections, statements and scripts, saved SQL and query history, and
// tables. A view of a bus, as cheap to make as a copy of it:
// bus::DatabaseCommands(bus).operation(...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/database_table_list.hpp"

namespace ostrel::bus {

class DatabaseCommands : public CommandBus {
 public:
  explicit DatabaseCommands(const CommandBus& bus) : CommandBus(bus) {}

  // ================================================================ database connections
  //
  // Passwords live in the keychain under the kind "database-password"; rows and results
  // carry only the credential reference.

  // Creates or changes a connection. Under the credential lock: the edited connection's
  // current reference is adopted into the journal, a non-empty secret is staged under a new
  // reference (unless the driver, as sent, is exactly "sqlite"), the save runs as a domain
  // command whose activity "database.connection.save" is recorded even without a mutation,
  // and what the save staged but does not use is collected with the reference it replaced.
  // With `base` (the stored connection as the caller read it), a save over a connection
  // changed since is refused inside the save's transaction (RowConflict).
  Result<core::models::DatabaseConnection> save_database_connection_with_secret(
      core::models::DatabaseConnectionInput input, std::optional<std::string> secret,
      std::optional<core::models::DatabaseConnectionInput> base = std::nullopt) const;
  // The save without a secret: the input's reference is kept.
  Result<core::models::DatabaseConnection> save_database_connection(core::models::DatabaseConnectionInput input) const;
  // Soft-deletes the connection and detaches its saved SQL (activity
  // "database.connection.delete"); returns the workspace's live connections afterwards,
  // latest change first. Under the credential lock: the deleted connection's reference is
  // journaled in the same transaction, so its keychain secret is removed after the commit
  // once nothing uses it, and a removal that fails stays journaled for a later collection.
  Result<std::vector<core::models::DatabaseConnection>> delete_database_connection(
      std::string_view workspace_id, std::string_view connection_id) const;
  // The workspace's live connections, latest change first.
  Result<std::vector<core::models::DatabaseConnection>> list_database_connections(std::string_view workspace_id) const;
  // The workspace's live connections among these ids, in the list's order; an id of none is left out.
  Result<std::vector<core::models::DatabaseConnection>> database_connections_of(
      std::string_view workspace_id, const std::vector<std::string>& connection_ids) const;

  // ================================================================ database scripts and operations
  //
  // Pass-throughs to the database engine: arguments, results and failures are the engine's
  // unless said otherwise. Activities are recorded on their own, outside any transaction,
  // and only after the engine operation succeeded.

  // Runs a script (db::scripts::execute_script) and then records "database.script.execute"
  // (workspace id and connection id as given; details failedCount, statementCount, stopped,
  // successCount) for every run that returned a result, stopped ones included. A failed
  // record only adds the warning "database.batch.activityFailed" and logs
  // "activity_record_failed". Cancelling `cancel` stops the running statement.
  Result<core::models::DatabaseScriptResult> execute_database_script(core::models::DatabaseScriptInput input,
                                                                     const core::CancelToken& cancel = {}) const;
  // Flags the run registered under exactly these texts (true), or finds none (false).
  Result<bool> stop_database_script(std::string_view workspace_id, std::string_view run_id) const;

  Result<core::models::DatabaseTestResult> test_database_connection(std::string_view workspace_id,
                                                                    std::string_view connection_id) const;
  // An unsaved connection; a non-empty secret is the password to try.
  Result<core::models::DatabaseTestResult> test_database_connection_input(core::models::DatabaseConnectionInput input,
                                                                          std::optional<std::string> secret) const;
  Result<std::vector<std::string>> database_catalogs(std::string_view workspace_id,
                                                     std::string_view connection_id) const;
  // One statement (db::queries::execute_query). A statement not classified "read" records
  // "database.query.execute" (workspace id, connection id; details affectedRows,
  // classification, columns, confirmed, rows); a failed record fails the call.
  Result<core::models::DatabaseQueryResult> execute_database_query(core::models::DatabaseQueryInput input,
                                                                   const core::CancelToken& cancel = {}) const;
  // One statement that may only read (db::queries::execute_read_only_query), run in a
  // read-only session whatever the saved connection says. Records no activity.
  Result<core::models::DatabaseQueryResult> execute_database_query_read_only(
      core::models::DatabaseQueryInput input, const core::CancelToken& cancel = {}) const;

  Result<std::vector<core::models::SavedSql>> list_saved_sql(std::string_view workspace_id) const;
  Result<std::vector<core::models::SavedSql>> saved_sql_of(std::string_view workspace_id,
                                                           const std::vector<std::string>& saved_sql_ids) const;
  // Saves, then records "database.saved_sql.save" (the row's workspace and id; details
  // {name}); a failed record fails the call and the row stays saved.
  Result<core::models::SavedSql> save_saved_sql(core::models::SavedSqlInput input) const;
  // Deletes, then records "database.saved_sql.delete" (workspace id and saved SQL id as
  // given; details {}); a failed record fails the call and the row stays deleted.
  Result<std::vector<core::models::SavedSql>> delete_saved_sql(std::string_view workspace_id,
                                                               std::string_view saved_sql_id) const;

  Result<std::vector<core::models::DbQueryHistoryEntry>> list_database_query_history(
      std::string_view workspace_id, std::optional<std::int64_t> limit) const;
  Result<std::vector<core::models::DbQueryHistoryEntry>> database_query_history_of(
      std::string_view workspace_id, const std::vector<std::string>& entry_ids) const;
  Status record_database_query_history(core::models::DbQueryHistoryRecordInput input) const;
  Status clear_database_query_history(std::string_view workspace_id) const;

  // ================================================================ database tables
  //
  // Pass-throughs to the database engine for one table or view of a saved connection:
  // arguments, results and failures are the engine's. Cancelling `cancel` stops the engine
  // operation.

  // Every table and view of the connection with its columns (db::schema_listing::schema);
  // the catalog switches the database on PostgreSQL and picks the schema on MySQL.
  Result<core::models::DatabaseSchema> database_schema(std::string_view workspace_id, std::string_view connection_id,
                                                       std::optional<std::string> catalog,
                                                       const core::CancelToken& cancel = {}) const;
  // At most `limit` tables and views with their column counts and the number that matched
  // (db::schema_listing::list_tables).
  Result<core::models::DatabaseTableList> database_list_tables(std::string_view workspace_id,
                                                               std::string_view connection_id,
                                                               std::optional<std::string> catalog,
                                                               std::optional<std::string> schema, std::uint32_t limit,
                                                               const core::CancelToken& cancel = {}) const;
  // The columns, kind, indexes, foreign keys, DDL and capabilities (every detail).
  Result<core::models::DatabaseTableStructure> database_table_structure(core::models::DatabaseTableStructureInput input,
                                                                        const core::CancelToken& cancel = {}) const;
  // One page of rows, under the input's own time limit.
  Result<core::models::DatabaseBrowseResult> browse_database_table(core::models::DatabaseBrowseInput input,
                                                                   const core::CancelToken& cancel = {}) const;
  // One row inserted, updated or deleted; then records "database.row.mutate" (workspace id
  // and connection id as given; details affectedRows, confirmed true, and operation and
  // tableName as given). A failed record fails the call and the row change stays.
  Result<core::models::DatabaseRowMutationResult> mutate_database_row(core::models::DatabaseRowMutationInput input,
                                                                      const core::CancelToken& cancel = {}) const;
  // Writes the table to the input's destination, a path a person chose: it must be
  // absolute and not a folder (the engine's ExportPathCheck::Chosen). No time limit.
  Result<core::models::DatabaseExportTableResult> database_export_table(core::models::DatabaseExportTableInput input,
                                                                        const core::CancelToken& cancel = {}) const;
  // The same for a destination that did not come from a person's choice: the core
  // local-path checks too, and a new file only (ExportPathCheck::Checked); its reads are
  // judged first (ExportReads::Judged).
  Result<core::models::DatabaseExportTableResult> database_export_table_checked(
      core::models::DatabaseExportTableInput input, const core::CancelToken& cancel = {}) const;
};

}  // namespace ostrel::bus
