/*
 * Runs database statements and scripts, stops running scripts, and serves the query history and
 * saved SQL, through bus::DatabaseCommands. Most handlers only forward their arguments and wrap
 * the result. Scripts also share a process-wide table of cancel tokens: the execute command enters
 * its token before the run and removes it afterwards, and the stop command, coming in as a
 * separate call, finds it there by workspace and run id. A mutex guards the table, as the two
 * calls overlap in time.
 */
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/handlers.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/database.hpp"
#include "support.hpp"

namespace ostrel::desktop::db_commands {

using core::models::DatabaseQueryInput;
using core::models::DatabaseScriptInput;
using core::models::DbQueryHistoryRecordInput;
using core::models::SavedSqlInput;

database_query_execute_reply database_query_execute(const CommandCall& call, DatabaseQueryInput input) {
  return reply(traced(
      call.command, [&] { return bus::DatabaseCommands(command_bus(call)).execute_database_query(std::move(input)); }));
}

namespace {

// The cancellation of each running script by (workspace id, run id): a stop sets the run's
// flag, so no further statement starts, and cancels the statement in flight on the server.
class RunningScripts {
 public:
  using Key = std::pair<std::string, std::string>;

  // False when the key is taken (the run itself then refuses to start).
  bool add(const Key& key, const core::CancelToken& token) {
    const std::lock_guard lock(mutex_);
    // emplace leaves an existing entry as it is, so a second run with the same key cannot replace
    // the token of the first.
    return runs_.emplace(key, token).second;
  }
  void remove(const Key& key) {
    const std::lock_guard lock(mutex_);
    runs_.erase(key);
  }
  void cancel(const Key& key) {
    // The token is copied under the lock and cancelled after it is released, so a slow cancel does
    // not hold up other scripts being added or removed. The copy stays usable even if the run
    // removes its entry in between. This relies on copies of a token cancelling together.
    std::optional<core::CancelToken> token;
    {
      const std::lock_guard lock(mutex_);
      // A run that has already ended has no entry; the token then stays empty and the cancel does
      // nothing.
      if (auto it = runs_.find(key); it != runs_.end()) token = it->second;
    }
    if (token) token->cancel();
  }

 private:
  std::mutex mutex_;
  std::map<Key, core::CancelToken> runs_;
};

// One table for the whole process, made on first use; a table for each call would leave a stop
// with nothing to find.
RunningScripts& running_scripts() {
  static RunningScripts runs;
  return runs;
}

}  // namespace

database_script_execute_reply database_script_execute(const CommandCall& call, DatabaseScriptInput input) {
  // The key is copied out before `input` is moved into the run below, and is needed again after it
  // for the removal.
  const RunningScripts::Key key{input.query.workspace_id, input.run_id};
  const core::CancelToken token;
  // Entered before the run starts, so a stop can reach the script from its first statement on.
  const bool registered = running_scripts().add(key, token);
  auto result = traced(call.command, [&] {
    return bus::DatabaseCommands(command_bus(call)).execute_database_script(std::move(input), token);
  });
  // Only the call that made the entry removes it. If ("w1", "r1") is running and a second call
  // comes with the same pair, the second gets false here and leaves the first run's token in
  // place, so that run can still be stopped.
  if (registered) running_scripts().remove(key);
  return reply(std::move(result));
}

database_script_stop_reply database_script_stop(const CommandCall& call, std::string workspace_id, std::string run_id) {
  auto stopped = bus::DatabaseCommands(command_bus(call)).stop_database_script(workspace_id, run_id);
  // The token is cancelled only when the bus answers true; an error or a false goes back to the
  // page with the table untouched.
  if (stopped && *stopped) running_scripts().cancel({workspace_id, run_id});
  return reply(std::move(stopped));
}

// A missing limit is passed on as nullopt; no default or range is applied here.
database_query_history_list_reply database_query_history_list(const CommandCall& call, std::string workspace_id,
                                                              std::optional<std::int64_t> limit) {
  return reply(bus::DatabaseCommands(command_bus(call)).list_database_query_history(workspace_id, limit));
}

database_query_history_of_reply database_query_history_of(const CommandCall& call, std::string workspace_id,
                                                          std::vector<std::string> ids) {
  return reply(bus::DatabaseCommands(command_bus(call)).database_query_history_of(workspace_id, ids));
}

// The entry comes from the page as a whole and is moved on; this handler adds nothing to it.
database_query_history_record_reply database_query_history_record(const CommandCall& call,
                                                                  DbQueryHistoryRecordInput input) {
  return reply(bus::DatabaseCommands(command_bus(call)).record_database_query_history(std::move(input)));
}

database_query_history_clear_reply database_query_history_clear(const CommandCall& call, std::string workspace_id) {
  return reply(bus::DatabaseCommands(command_bus(call)).clear_database_query_history(workspace_id));
}

database_saved_sql_list_reply database_saved_sql_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::DatabaseCommands(command_bus(call)).list_saved_sql(workspace_id));
}

database_saved_sql_of_reply database_saved_sql_of(const CommandCall& call, std::string workspace_id,
                                                  std::vector<std::string> ids) {
  return reply(bus::DatabaseCommands(command_bus(call)).saved_sql_of(workspace_id, ids));
}

database_saved_sql_save_reply database_saved_sql_save(const CommandCall& call, SavedSqlInput input) {
  return reply(bus::DatabaseCommands(command_bus(call)).save_saved_sql(std::move(input)));
}

database_saved_sql_delete_reply database_saved_sql_delete(const CommandCall& call, std::string workspace_id,
                                                          std::string id) {
  return reply(bus::DatabaseCommands(command_bus(call)).delete_saved_sql(workspace_id, id));
}

}  // namespace ostrel::desktop::db_commands
