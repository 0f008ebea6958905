/*
 * Runs a whole script: it registers the run, splits and classifies the SQL, applies the checks for
 * read-only connections and confirmation to all statements, and only then opens one connection and
 * executes them in order. A failed statement ends the loop but is not an error of the call: its
 * entry is marked failed and later ones stay skipped. stop_script reaches a run from outside
 * through a registry that shares an atomic flag with it. The flag is read before the connection is
 * opened and before each statement, so it does not interrupt one under way.
 */
#include "ostrel/db/script_run.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/db/script_connection.hpp"
#include "ostrel/db/sql.hpp"

namespace ostrel::db::scripts {

namespace {

using script_parser::ScriptStatement;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using RunKey = std::pair<std::string, std::string>;

constexpr std::string_view kAdditionalResults = "database.batch.additionalResults";
constexpr std::string_view kConfirmMessage =
    "This script may modify data, schema or session state. Confirm the entire script before execution.";

// The scripts running in this process, by (workspace id, run id) as their callers gave them.
class RunRegistry {
 public:
  // The new run's stop flag; nullptr when the key is taken.
  StopFlag add(const RunKey& key) {
    core::MutexLock lock(mu_);
    // A taken key is left as it is; for a new one the null placeholder is filled under the same
    // lock, so stop does not see it.
    auto [it, inserted] = runs_.try_emplace(key, nullptr);
    if (!inserted) return nullptr;
    it->second = std::make_shared<std::atomic<bool>>(false);
    return it->second;
  }

  void remove(const RunKey& key) {
    core::MutexLock lock(mu_);
    runs_.erase(key);
  }

  bool stop(const RunKey& key) {
    core::MutexLock lock(mu_);
    auto it = runs_.find(key);
    if (it == runs_.end()) return false;
    it->second->store(true);
    return true;
  }

 private:
  core::Mutex mu_;
  std::map<RunKey, StopFlag> runs_ OSTREL_GUARDED_BY(mu_);
};

RunRegistry& registry() {
  static RunRegistry* runs = new RunRegistry();  // never destroyed: runs may end during exit
  return *runs;
}

// Removes its run from the registry when the run ends, however it ends.
class RunGuard {
 public:
  // Create it only after add has accepted the key: a guard for a refused duplicate would remove
  // the entry of the run still active.
  explicit RunGuard(RunKey key) : key_(std::move(key)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() { registry().remove(key_); }

 private:
  RunKey key_;
};

std::optional<std::string_view> optional_view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

core::json::Value confirmation_details(const std::vector<ScriptStatement>& statements,
                                       const std::vector<DatabaseQuerySafety>& safeties) {
  core::json::Value indices = core::json::Value::array();
  core::json::Value ranges = core::json::Value::array();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // Indices name just the statements that need confirmation, ranges cover them all. If the
    // second of three needs it, statementIndices is [2] beside three ranges.
    if (safeties[i].requires_confirmation) indices.push_back(static_cast<unsigned long long>(statements[i].index));
    core::json::Value range = core::json::Value::object();
    range.insert("end", static_cast<unsigned long long>(statements[i].end));
    range.insert("start", static_cast<unsigned long long>(statements[i].start));
    ranges.push_back(std::move(range));
  }
  core::json::Value details = core::json::Value::object();
  details.insert("confirmed", false);
  details.insert("statementCount", static_cast<unsigned long long>(statements.size()));
  details.insert("statementIndices", std::move(indices));
  details.insert("statementRanges", std::move(ranges));
  return details;
}

// The catalog the first statement runs in: none on SQLite, else the input's or the
// connection's, each cleaned.
core::Result<std::optional<std::string>> starting_catalog(const core::models::DatabaseConnection& connection,
                                                          const core::models::DatabaseQueryInput& query) {
  if (connection.driver == "sqlite") return std::optional<std::string>();
  std::optional<std::string_view> requested;
  OSTREL_TRY_ASSIGN(requested, sql::clean_identifier(optional_view(query.catalog)));
  std::optional<std::string_view> stored;
  // Checked even when a requested catalog wins, so a stored name that cannot be cleaned fails the
  // call either way.
  OSTREL_TRY_ASSIGN(stored, sql::clean_identifier(optional_view(connection.database)));
  if (requested) return std::optional<std::string>(*requested);
  if (stored) return std::optional<std::string>(*stored);
  return std::optional<std::string>();
}

}  // namespace

core::Result<std::vector<ScriptStatement>> select_statements(std::string_view sql, DatabaseDialect dialect,
                                                             std::optional<std::uint64_t> cursor_offset) {
  std::vector<ScriptStatement> statements;
  OSTREL_TRY_ASSIGN(statements, script_parser::split_script(sql, dialect));
  if (statements.empty()) return fail(AppError::validation("SQL cannot be empty"));
  if (!cursor_offset) return statements;
  for (auto& statement : statements) {
    // Ends are exclusive UTF-16 offsets, so in "SELECT 1; SELECT 2;" (0 to 9, 10 to 19) cursor 8
    // picks the first statement and 9 the second. A cursor in a gap takes the statement after it;
    // one at or past the last end falls through to the last statement.
    if (statement.end > *cursor_offset) return std::vector<ScriptStatement>{std::move(statement)};
  }
  return std::vector<ScriptStatement>{std::move(statements.back())};
}

core::Result<core::models::DatabaseScriptResult> execute_script(const DatabaseService& service,
                                                                const core::models::DatabaseScriptInput& input,
                                                                const core::CancelToken& cancel) {
  const core::models::DatabaseQueryInput& query = input.query;
  OSTREL_TRY(connection_config::validate_workspace_id(query.workspace_id));
  OSTREL_TRY(connection_config::validate_connection_id(query.connection_id));
  if (core::text::is_blank(input.run_id) || input.run_id.size() > kMaxRunIdBytes) {
    return fail(AppError::validation("invalid SQL run id"));
  }
  RunKey key{query.workspace_id, input.run_id};
  // Registered before the connection is looked up, so a stop can reach the run during its setup.
  const StopFlag stop = registry().add(key);
  if (!stop) return fail(AppError::validation("SQL run is already active"));
  const RunGuard guard(std::move(key));

  core::models::DatabaseConnection connection;
  OSTREL_TRY_ASSIGN(connection, service.get_connection(query.workspace_id, query.connection_id));
  const DatabaseDialect dialect = dialect_for_driver(connection.driver);
  std::vector<ScriptStatement> statements;
  OSTREL_TRY_ASSIGN(statements, select_statements(query.sql, dialect, input.cursor_offset));
  if (input.explain) {
    if (statements.size() != 1) return fail(AppError::validation("EXPLAIN requires one statement"));
    // Done before classification, so the EXPLAIN form is what gets judged. start and end still
    // refer to the caller's text, without the prefix.
    statements.front().sql = "EXPLAIN " + statements.front().sql;
  }
  std::vector<DatabaseQuerySafety> safeties;
  safeties.reserve(statements.size());
  for (const auto& statement : statements) safeties.push_back(sql::classify_query_for_dialect(statement.sql, dialect));

  core::models::DatabaseScriptResult out;
  out.statements.reserve(statements.size());
  for (const auto& statement : statements) {
    core::models::DatabaseStatementResult result;
    result.index = statement.index;
    result.start = statement.start;
    result.end = statement.end;
    result.sql = statement.sql;
    // Entries keep this status unless the loop runs them, so the caller gets one entry for each
    // selected statement.
    result.status = "skipped";
    out.statements.push_back(std::move(result));
  }
  if (stop->load()) {
    out.stopped = true;
    return out;
  }

  // Confirmation does not lift this check, and one refused statement keeps the whole script from
  // starting.
  if (connection.read_only) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (safeties[i].classification == "read") continue;
      return fail(AppError::read_only(
          fmt::format("statement {} is not allowed on this read-only connection", statements[i].index)));
    }
  }
  const bool confirmed = query.confirm_mutation.value_or(false);
  if (!confirmed) {
    for (const auto& safety : safeties) {
      if (!safety.requires_confirmation) continue;
      return fail(
          AppError::confirmation_required(std::string(kConfirmMessage), confirmation_details(statements, safeties)));
    }
  }

  const std::chrono::milliseconds timeout = sql::resolve_timeout(query.timeout_ms);
  // Setup and each statement get the full timeout separately: with 5000 ms and three statements
  // the call may take up to about 20 seconds.
  const core::CancelToken setup = cancel.child(std::chrono::steady_clock::now() + timeout);
  auto pinned = script_connection::open(service, connection, query, setup);
  if (!pinned) {
    // A cancel by the caller is not reported as a timeout; that case keeps its own error.
    if (setup.expired() && !cancel.is_cancelled()) {
      return fail(AppError::timeout("database connection setup timed out"));
    }
    return fail(std::move(pinned.error()));
  }
  // Tested this late because the capabilities come with the opened connection's profile.
  if (input.explain) OSTREL_TRY(require_capability(pinned->profile().capabilities.explain, "explain"));
  std::optional<std::string> catalog;
  OSTREL_TRY_ASSIGN(catalog, starting_catalog(connection, query));

  const std::uint32_t row_limit = sql::resolve_row_limit(query.limit);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (stop->load()) break;
    core::models::DatabaseStatementResult& result = out.statements[i];
    // The catalog in force when the statement starts; a USE shows from the next entry on.
    result.catalog = catalog;
    DatabaseQuerySafety safety = safeties[i];
    safety.confirmed = safety.requires_confirmation ? confirmed : true;

    const auto start = std::chrono::steady_clock::now();
    const core::CancelToken timed = cancel.child(start + timeout);
    // Gathers success, timeout and driver failure in one value, so the log call below records each
    // executed statement once.
    auto outcome = [&]() -> core::Result<core::models::DatabaseQueryResult> {
      auto done = pinned->execute(statements[i].sql, safety, row_limit, timed);
      if (done) {
        if (done->more_results) out.warnings.emplace_back(kAdditionalResults);
        return std::move(done->result);
      }
      if (timed.expired() && !cancel.is_cancelled()) {
        // The deadline ends the wait here, but the server may still have finished the work, hence
        // the wording.
        return fail(AppError::timeout(fmt::format("statement {} exceeded {} ms; completion may be uncertain",
                                                  statements[i].index, timeout.count())));
      }
      return fail(std::move(done.error()));
    }();
    script_connection::log_query_outcome(connection.driver, start, outcome);

    if (!outcome) {
      result.status = "failed";
      result.error = outcome.error().serialize();
      break;
    }
    if (dialect == DatabaseDialect::Mysql) {
      // Follows a USE that succeeded; any other statement yields nothing and leaves the catalog as
      // it is.
      if (auto used = script_parser::mysql_use_catalog(statements[i].sql)) catalog = std::move(used);
    }
    result.status = "success";
    result.result = std::move(*outcome);
  }
  // Read again at the end, so a stop that came in during the last statement is reported although
  // nothing was left to skip.
  out.stopped = stop->load();
  return out;
}

// True means a running script was found and flagged, not that it has ended. An unknown or finished
// run gives false.
core::Result<bool> stop_script(std::string_view workspace_id, std::string_view run_id) {
  OSTREL_TRY(connection_config::validate_workspace_id(workspace_id));
  return registry().stop(RunKey{std::string(workspace_id), std::string(run_id)});
}

}  // namespace ostrel::db::scripts
