// Database script runs and their stop: the engine's run, then the run's activity.
#include "bus_impl.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/db/script_run.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::bus {

using core::models::DatabaseScriptInput;
using core::models::DatabaseScriptResult;

namespace {

// Runs a database script through the engine, records one activity for the whole run and lets a run
// be stopped by its id. The activity is written after the engine returns, with counts taken from
// the statement results. If execute_script itself returns an error, no activity is recorded.
constexpr std::string_view kScriptAction = "database.script.execute";
constexpr std::string_view kActivityFailed = "database.batch.activityFailed";

core::json::Value script_details(const DatabaseScriptResult& result) {
  unsigned long long succeeded = 0, failed = 0;
  for (const auto& statement : result.statements) {
    // Other statuses add to neither count, so the two need not sum to statementCount: two
    // "success", one "failed" and one of another status give 2, 1 and 4.
    if (statement.status == "success") ++succeeded;
    if (statement.status == "failed") ++failed;
  }
  core::json::Value details = core::json::Value::object();
  details.insert("failedCount", failed);
  details.insert("statementCount", static_cast<unsigned long long>(result.statements.size()));
  details.insert("stopped", result.stopped);
  details.insert("successCount", succeeded);
  return details;
}

}  // namespace

Result<DatabaseScriptResult> DatabaseCommands::execute_database_script(DatabaseScriptInput input,
                                                                       const core::CancelToken& cancel) const {
  DatabaseScriptResult result;
  OSTREL_TRY_ASSIGN(result, db::scripts::execute_script(*impl_->database, input, cancel));
  auto recorded = impl_->activity_log.record(input.query.workspace_id, kScriptAction, input.query.connection_id,
                                             script_details(result));
  // The statements have run by now, so a failed activity must not cost the caller their results:
  // it becomes a warning in the result and a diagnostic event.
  if (!recorded) {
    result.warnings.emplace_back(kActivityFailed);
    diag::log_operation_event("activity_record_failed", "database", "execute_script", "error", std::nullopt,
                              diag::app_error_kind(recorded.error()), core::json::Value::object());
  }
  return result;
}

Result<bool> DatabaseCommands::stop_database_script(std::string_view workspace_id, std::string_view run_id) const {
  // Finds the run by workspace and run id alone; the database service is not involved.
  return db::scripts::stop_script(workspace_id, run_id);
}

}  // namespace ostrel::bus
