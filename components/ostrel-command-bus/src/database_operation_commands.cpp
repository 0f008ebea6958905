// Database operations that pass through to the engine: connection tests, catalogs, single
// queries, saved SQL and the query history, with the activities of queries that may write
// and of saved SQL changes.
#include "bus_impl.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/queries.hpp"

namespace ostrel::bus {

using core::models::DatabaseQueryInput;
using core::models::DatabaseQueryResult;
using core::models::DatabaseTestResult;
using core::models::SavedSql;

namespace {

// Hands connection tests, catalogs, queries, saved SQL and query history to the database engine,
// and adds an activity row where something may have changed. The engine runs first and the
// activity follows, so a failed operation leaves no activity from here. Activities are written for
// queries not classified as "read" and for saving or deleting saved SQL; the remaining methods
// return the engine's answer as it comes. No method here takes the credential lock.
constexpr std::string_view kQueryAction = "database.query.execute";
constexpr std::string_view kSavedSqlSaveAction = "database.saved_sql.save";
constexpr std::string_view kSavedSqlDeleteAction = "database.saved_sql.delete";

// Describes a query by its classification, its confirmed flag and three counts. The SQL text and
// the row values stay out of the activity; a result of 3 rows with 2 columns is logged as rows 3
// and columns 2.
core::json::Value query_details(const DatabaseQueryResult& result) {
  core::json::Value details = core::json::Value::object();
  details.insert("affectedRows", static_cast<unsigned long long>(result.affected_rows));
  details.insert("classification", result.safety.classification);
  details.insert("columns", static_cast<unsigned long long>(result.columns.size()));
  details.insert("confirmed", result.safety.confirmed);
  details.insert("rows", static_cast<unsigned long long>(result.rows.size()));
  return details;
}

}  // namespace

Result<DatabaseTestResult> DatabaseCommands::test_database_connection(std::string_view workspace_id,
                                                                      std::string_view connection_id) const {
  return impl_->database->test_connection(workspace_id, connection_id);
}

Result<DatabaseTestResult> DatabaseCommands::test_database_connection_input(core::models::DatabaseConnectionInput input,
                                                                            std::optional<std::string> secret) const {
  // Tests the settings as passed in instead of naming a connection by its id. A null secret is
  // handed on as null, so what to do without one is left to the engine.
  return impl_->database->test_connection_input(input, std::move(secret));
}

Result<std::vector<std::string>> DatabaseCommands::database_catalogs(std::string_view workspace_id,
                                                                     std::string_view connection_id) const {
  return impl_->database->list_catalogs(workspace_id, connection_id);
}

Result<DatabaseQueryResult> DatabaseCommands::execute_database_query(DatabaseQueryInput input,
                                                                     const core::CancelToken& cancel) const {
  DatabaseQueryResult result;
  OSTREL_TRY_ASSIGN(result, db::queries::execute_query(*impl_->database, input, cancel));
  // Only the exact class "read" goes unrecorded. Whatever other value the engine reports is
  // recorded, so a class added later is logged without a change here.
  if (result.safety.classification != "read") {
    // The query has already run at this point: an error returned from here means that the activity
    // was not recorded, not that the query was not executed.
    OSTREL_TRY(
        impl_->activity_log.record(input.workspace_id, kQueryAction, input.connection_id, query_details(result)));
  }
  return result;
}

Result<DatabaseQueryResult> DatabaseCommands::execute_database_query_read_only(DatabaseQueryInput input,
                                                                               const core::CancelToken& cancel) const {
  // Records no activity, whatever classification the result carries; the restriction to reads
  // rests on execute_read_only_query.
  return db::queries::execute_read_only_query(*impl_->database, input, cancel);
}

Result<std::vector<SavedSql>> DatabaseCommands::list_saved_sql(std::string_view workspace_id) const {
  return impl_->database->list_saved_sql(std::string(workspace_id));
}

Result<std::vector<SavedSql>> DatabaseCommands::saved_sql_of(std::string_view workspace_id,
                                                             const std::vector<std::string>& saved_sql_ids) const {
  return impl_->database->saved_sql_of(workspace_id, saved_sql_ids);
}

Result<SavedSql> DatabaseCommands::save_saved_sql(core::models::SavedSqlInput input) const {
  SavedSql saved;
  OSTREL_TRY_ASSIGN(saved, impl_->database->save_sql(input));
  core::json::Value details = core::json::Value::object();
  details.insert("name", saved.name);
  // Workspace, id and name come from the saved entry, not from the input, so the activity names
  // what the engine returned. The SQL text is not logged.
  OSTREL_TRY(impl_->activity_log.record(saved.workspace_id, kSavedSqlSaveAction, saved.id, details));
  return saved;
}

Result<std::vector<SavedSql>> DatabaseCommands::delete_saved_sql(std::string_view workspace_id,
                                                                 std::string_view saved_sql_id) const {
  std::vector<SavedSql> remaining;
  OSTREL_TRY_ASSIGN(remaining, impl_->database->delete_saved_sql(workspace_id, saved_sql_id));
  // The details are an empty object: the deleted entry is named by the activity's target id alone.
  // The list returned below was read before this row is written.
  OSTREL_TRY(
      impl_->activity_log.record(workspace_id, kSavedSqlDeleteAction, saved_sql_id, core::json::Value::object()));
  return remaining;
}

Result<std::vector<core::models::DbQueryHistoryEntry>> DatabaseCommands::list_database_query_history(
    std::string_view workspace_id, std::optional<std::int64_t> limit) const {
  // A missing limit is passed on as it is; no default or upper bound is applied here.
  return impl_->database->list_query_history(workspace_id, limit);
}

Result<std::vector<core::models::DbQueryHistoryEntry>> DatabaseCommands::database_query_history_of(
    std::string_view workspace_id, const std::vector<std::string>& entry_ids) const {
  return impl_->database->query_history_of(workspace_id, entry_ids);
}

Status DatabaseCommands::record_database_query_history(core::models::DbQueryHistoryRecordInput input) const {
  // Recording and clearing the history write no activity row, unlike changes to saved SQL.
  return impl_->database->record_query_history(input);
}

Status DatabaseCommands::clear_database_query_history(std::string_view workspace_id) const {
  return impl_->database->clear_query_history(workspace_id);
}

}  // namespace ostrel::bus
