// Table operations that pass through to the database engine: the schema and table
// listings, structure, browsing, single row edits with their activity, and table export.
#include "bus_impl.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/schema_listing.hpp"

namespace ostrel::bus {

namespace {

// Passes schema listings, table structure, browsing, row edits and exports to the database engine,
// with the caller's cancel token handed to each call. Only a row edit adds an activity here,
// written after the engine reports success. The two export methods share one engine call and
// differ in the checks they ask for.
constexpr std::string_view kRowMutateAction = "database.row.mutate";

}  // namespace

Result<core::models::DatabaseSchema> DatabaseCommands::database_schema(std::string_view workspace_id,
                                                                       std::string_view connection_id,
                                                                       std::optional<std::string> catalog,
                                                                       const core::CancelToken& cancel) const {
  return db::schema_listing::schema(*impl_->database, workspace_id, connection_id, catalog, cancel);
}

Result<core::models::DatabaseTableList> DatabaseCommands::database_list_tables(
    std::string_view workspace_id, std::string_view connection_id, std::optional<std::string> catalog,
    std::optional<std::string> schema, std::uint32_t limit, const core::CancelToken& cancel) const {
  // The filters and the limit go on unchanged: a null catalog or schema, or a limit of 0, gets its
  // meaning in list_tables, not here.
  return db::schema_listing::list_tables(*impl_->database, workspace_id, connection_id, catalog, schema, limit, cancel);
}

Result<core::models::DatabaseTableStructure> DatabaseCommands::database_table_structure(
    core::models::DatabaseTableStructureInput input, const core::CancelToken& cancel) const {
  return impl_->database->table_structure(std::move(input), cancel);
}

Result<core::models::DatabaseBrowseResult> DatabaseCommands::browse_database_table(
    core::models::DatabaseBrowseInput input, const core::CancelToken& cancel) const {
  return impl_->database->browse_table(std::move(input), cancel);
}

Result<core::models::DatabaseRowMutationResult> DatabaseCommands::mutate_database_row(
    core::models::DatabaseRowMutationInput input, const core::CancelToken& cancel) const {
  // The activity names the edit as the caller sent it; the engine trims its own copy.
  std::string workspace_id = input.workspace_id;
  std::string connection_id = input.connection_id;
  std::string operation = input.operation;
  std::string table_name = input.table_name;
  core::models::DatabaseRowMutationResult result;
  // The input is moved away here, so the activity below may use only the copies taken above. A
  // failed or cancelled edit that comes back as an error returns from this line and leaves no
  // activity.
  OSTREL_TRY_ASSIGN(result, impl_->database->mutate_table_row(std::move(input), cancel));
  core::json::Value details = core::json::Value::object();
  details.insert("affectedRows", static_cast<unsigned long long>(result.affected_rows));
  // A constant, read neither from the input nor from the result, so it must stay true for each
  // edit that gets this far.
  details.insert("confirmed", true);
  details.insert("operation", std::move(operation));
  details.insert("tableName", std::move(table_name));
  // The row has been edited by now, so an error from here speaks of the activity alone; a caller
  // that repeats the call would send the edit a second time.
  OSTREL_TRY(impl_->activity_log.record(workspace_id, kRowMutateAction, connection_id, details));
  return result;
}

Result<core::models::DatabaseExportTableResult> DatabaseCommands::database_export_table(
    core::models::DatabaseExportTableInput input, const core::CancelToken& cancel) const {
  // Asks for the Chosen path check and leaves the engine's export reads at their default.
  return impl_->database->export_table(std::move(input), db::DatabaseService::ExportPathCheck::Chosen, cancel);
}

Result<core::models::DatabaseExportTableResult> DatabaseCommands::database_export_table_checked(
    core::models::DatabaseExportTableInput input, const core::CancelToken& cancel) const {
  // Takes the same input as database_export_table but asks for the Checked path check and Judged
  // reads. Callers pick the level of checking by the method they call, as nothing in the input
  // selects it.
  return impl_->database->export_table(std::move(input), db::DatabaseService::ExportPathCheck::Checked, cancel,
                                       db::DatabaseService::ExportReads::Judged);
}

}  // namespace ostrel::bus
