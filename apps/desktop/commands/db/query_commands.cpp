#include <cstdint>

#include "db/handlers.hpp"
#include "ostrel/core/models/database.hpp"
#include "support.hpp"

namespace ostrel::desktop::db_commands {

using core::models::DatabaseQueryInput;
using core::models::DatabaseScriptInput;
using core::models::DbQueryHistoryRecordInput;
using core::models::SavedSqlInput;

Reply database_query_execute(const CommandCall& call) {
  OSTREL_ARG(DatabaseQueryInput, input, call, "input");
  return reply(traced(call.command, [&] { return command_bus(call).execute_database_query(std::move(input)); }));
}

Reply database_script_execute(const CommandCall& call) {
  OSTREL_ARG(DatabaseScriptInput, input, call, "input");
  return reply(traced(call.command, [&] { return command_bus(call).execute_database_script(std::move(input)); }));
}

Reply database_script_stop(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, run_id, call, "runId");
  return reply(command_bus(call).stop_database_script(workspace_id, run_id));
}

Reply database_query_history_list(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::optional<std::int64_t>, limit, call, "limit");
  return reply(command_bus(call).list_database_query_history(workspace_id, limit));
}

Reply database_query_history_record(const CommandCall& call) {
  OSTREL_ARG(DbQueryHistoryRecordInput, input, call, "input");
  return reply(command_bus(call).record_database_query_history(std::move(input)));
}

Reply database_query_history_clear(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  return reply(command_bus(call).clear_database_query_history(workspace_id));
}

Reply database_saved_sql_list(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  return reply(command_bus(call).list_saved_sql(workspace_id));
}

Reply database_saved_sql_save(const CommandCall& call) {
  OSTREL_ARG(SavedSqlInput, input, call, "input");
  return reply(command_bus(call).save_saved_sql(std::move(input)));
}

Reply database_saved_sql_delete(const CommandCall& call) {
  OSTREL_ARG(std::string, workspace_id, call, "workspaceId");
  OSTREL_ARG(std::string, id, call, "id");
  return reply(command_bus(call).delete_saved_sql(workspace_id, id));
}

}  // namespace ostrel::desktop::db_commands
