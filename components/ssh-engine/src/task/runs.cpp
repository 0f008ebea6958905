// SSH task run rows and log files: reading, clearing, retention, orphans and the final
// status of a run.
#include <cerrno>

#include <fmt/format.h>

#include "engine_names.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/regular_file.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"

namespace ostrel::ssh {

using core::models::SshTaskRun;
namespace fs = std::filesystem;

namespace {

// The column list for reads that go through SshTaskRun::from_row. A field that from_row needs has
// to be named here too.
constexpr std::string_view kRunColumns =
    "id, workspace_id, task_id, connection_id, status, started_at, finished_at, error_message, log_path";
// Counted in bytes: 2 MiB of log text.
constexpr std::size_t kDisplayLimit = 2097152;
// Counts the finished runs of one task; running ones are left out of the count.
constexpr std::size_t kRetainedRuns = 100;
// 30 days of 86400 seconds, measured from the start of the run.
constexpr std::chrono::seconds kRetentionAge{2592000};

// "{statement} WHERE" the runs of the workspace, or of one task in it, that are not running.
struct FinishedRuns {
  // Uses ?1 for the workspace and, when a task is given, ?2 for the task; params holds the values
  // in that order.
  std::string sql;
  std::vector<Param> params;
};
// Builds the filter once for SELECT and DELETE, so clear_task_runs lists logs and deletes rows by
// the same rule. The statement is spliced into the SQL and must be a fixed text from the code; the
// ids are bound as parameters.
FinishedRuns finished_runs(std::string_view statement, std::string_view workspace_id,
                           std::optional<std::string_view> task_id) {
  if (task_id) {
    return {fmt::format("{} WHERE workspace_id = ?1 AND task_id = ?2 AND status <> 'running'", statement),
            {Param(workspace_id), Param(*task_id)}};
  }
  return {fmt::format("{} WHERE workspace_id = ?1 AND status <> 'running'", statement), {Param(workspace_id)}};
}

}  // namespace

namespace task::convert {

Result<SshTaskRun> run_from_row(const core::sqlite::Row& row) { return SshTaskRun::from_row(row); }

// True only if the path, once resolved, lies below the log folder and its name ends in ".log".
// With the folder /data/logs, "/data/logs/../x.log" resolves to /data/x.log and is refused, and
// "/data/logs-old/a.log" is refused because whole path components are compared. Without a folder,
// or when resolving fails, the answer is false.
bool safe_task_log_path(const fs::path& path, const std::optional<fs::path>& dir) {
  if (!dir || path.empty()) return false;
  // Both sides resolved (".." and links alike): a link inside the folder that leads out of
  // it, or a text that only starts like the folder, is outside.
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(*dir, ec);
  if (ec || root.empty()) return false;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // Still a link after resolving: one whose target is missing, which a later file could fill.
  if (fs::is_symlink(fs::symlink_status(resolved, ec))) return false;
  // Walks both paths side by side; the path must match each component of the folder before it runs
  // out.
  auto p = resolved.begin();
  for (const auto& d : root) {
    if (d.empty()) continue;  // a trailing separator
    if (p == resolved.end() || *p != d) return false;
    ++p;
  }
  // Nothing is left after the folder's own components, so the path is the folder itself.
  if (p == resolved.end()) return false;
  const std::string name = resolved.filename().string();
  const auto dot = name.rfind('.');
  // A name without a dot, or with its last dot in front like ".log", has no extension here.
  // "a.b.log" passes, and "a.LOG" doesn't, as the comparison is case-sensitive.
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "log";
}

// Deletes what it can and returns how many files went. A refused path, a missing file or a failed
// removal is skipped without stopping the rest, so the count can be lower than the number of
// paths.
std::size_t remove_task_logs(const std::vector<fs::path>& paths, const fs::path& dir) {
  std::size_t removed = 0;
  for (const auto& path : paths) {
    if (!safe_task_log_path(path, dir)) continue;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link is not taken for the regular file it
    // points to and is left in place.
    if (fs::is_regular_file(fs::symlink_status(path, ec)) && fs::remove(path, ec) && !ec) ++removed;
  }
  return removed;
}

}  // namespace task::convert

// Matches on workspace and id together, so a run of another workspace reads as not found.
Result<SshTaskRun> SshService::get_task_run(std::string_view workspace_id, std::string_view run_id) const {
  OSTREL_TRY_ASSIGN(auto row, db_.query_one(fmt::format("SELECT {} FROM ssh_task_run WHERE workspace_id = ?1 AND id = "
                                                        "?2",
                                                        kRunColumns),
                                            {Param(workspace_id), Param(run_id)}));
  if (!row) return fail(AppError::not_found("SSH task run"));
  return task::convert::run_from_row(*row);
}

// Newest first, with the id settling equal start times. cleanup_task_retention counts runs in this
// order, so changing it would change which runs are kept.
Result<std::vector<SshTaskRun>> SshService::list_task_runs(std::string_view workspace_id,
                                                           std::string_view task_id) const {
  // Called for its error alone: a task that is unknown or deleted gives not found instead of an
  // empty list.
  OSTREL_TRY(get_task(workspace_id, task_id));
  OSTREL_TRY_ASSIGN(auto rows, db_.query(fmt::format("SELECT {} FROM ssh_task_run WHERE workspace_id = ?1 AND task_id "
                                                     "= ?2 ORDER BY started_at DESC, id DESC",
                                                     kRunColumns),
                                         {Param(workspace_id), Param(task_id)}));
  return core::sqlite::from_rows<SshTaskRun>(rows);
}

// Returns those of the given runs that belong to the task, newest first and not in the order
// asked. Unknown ids and runs of other tasks are left out without an error, and a repeated id
// gives one row.
Result<std::vector<SshTaskRun>> SshService::task_runs_of(std::string_view workspace_id, std::string_view task_id,
                                                         const std::vector<std::string>& run_ids) const {
  OSTREL_TRY(get_task(workspace_id, task_id));
  // The ids travel as one JSON array in one parameter, so the SQL text stays the same however many
  // there are. An empty list becomes an empty array and matches no row.
  core::json::Array ids;
  for (const std::string& id : run_ids) ids.push_back(core::json::Value(id));
  // Each id looked up by the primary key: never a pass over the task's runs.
  OSTREL_TRY_ASSIGN(auto rows, db_.query(fmt::format("SELECT {} FROM ssh_task_run WHERE id IN (SELECT value FROM "
                                                     "json_each(?3)) AND workspace_id = ?1 AND task_id = ?2 "
                                                     "ORDER BY started_at DESC, id DESC",
                                                     kRunColumns),
                                         {Param(workspace_id), Param(task_id),
                                          Param(core::json::to_string(core::json::Value(std::move(ids))))}));
  return core::sqlite::from_rows<SshTaskRun>(rows);
}

// Gives the path for a run's log and creates the folder on the way, but not the file.
Result<fs::path> SshService::task_log_path(std::string_view run_id) const {
  const fs::path& dir = *task_log_dir_;
  std::error_code ec;
  const bool created = fs::create_directories(dir, ec);
  if (ec) return fail(AppError::config(fmt::format("failed to create task log directory: {}", ec.message())));
  if (!fs::is_directory(dir, ec)) {
    return fail(AppError::config(fmt::format("failed to create task log directory: {}",
                                             std::make_error_code(std::errc::not_a_directory).message())));
  }
  // Restricted to the owner only when this call made the folder; the permissions of an existing
  // one are left as they are.
  if (created) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir / (std::string(run_id) + ".log");
}

Result<std::string> SshService::read_task_run_log(std::string_view workspace_id, std::string_view run_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  if (core::text::is_blank(run_id)) return fail(AppError::validation("run id is required"));
  OSTREL_TRY_ASSIGN(auto run, get_task_run(workspace_id, run_id));
  const fs::path path(run.log_path);
  // The path comes from the database row, so it must pass the folder check before it is opened.
  if (!task::convert::safe_task_log_path(path, *task_log_dir_)) {
    return fail(AppError::validation("SSH task log path is outside the allowed directory"));
  }
  auto failed = [](std::string_view why) {
    return fail(AppError::config(fmt::format("failed to read SSH task log: {}", why)));
  };
  // The open waits for nothing (a FIFO or a device at the path is refused, not waited on),
  // and no more is read than is shown.
  auto read = core::regular_file::read_up_to(path, kDisplayLimit);
  // A log that doesn't exist reads as empty text; other read errors are reported.
  if (!read) return read.error().error == ENOENT ? Result<std::string>(std::string()) : failed(read.error().text);
  std::string bytes = std::move(*read);
  const bool longer = bytes.size() > kDisplayLimit;
  // Cut by bytes before the UTF-8 conversion, so a character split at the limit still goes through
  // the lossy conversion.
  if (longer) bytes.resize(kDisplayLimit);
  std::string text = core::text::to_utf8_lossy(bytes);
  if (longer) text += "\n[log truncated for display]\n";
  return text;
}

// Lists the log paths of finished runs, for one task or for the whole workspace. The paths are
// returned as stored; remove_task_logs does the checking.
Result<std::vector<fs::path>> SshService::task_log_paths(std::string_view workspace_id,
                                                         std::optional<std::string_view> task_id) const {
  const auto runs = finished_runs("SELECT log_path FROM ssh_task_run", workspace_id, task_id);
  OSTREL_TRY_ASSIGN(auto rows, db_.query(runs.sql, runs.params));
  std::vector<fs::path> out;
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto path, row.text("log_path"));
    out.emplace_back(std::move(path));
  }
  return out;
}

// Deletes the finished runs of a workspace, or of one task, with their logs. Running ones stay.
// The two counts can differ, for example when a log file is already gone.
Result<core::models::SshTaskCleanupResult> SshService::clear_task_runs(std::string_view workspace_id,
                                                                       std::optional<std::string_view> task_id) const {
  OSTREL_TRY(validation::validate_workspace_id(workspace_id));
  if (task_id) OSTREL_TRY(get_task(workspace_id, *task_id));
  // Read before the DELETE, because the rows are where the log paths are kept.
  OSTREL_TRY_ASSIGN(auto paths, task_log_paths(workspace_id, task_id));
  const auto runs = finished_runs("DELETE FROM ssh_task_run", workspace_id, task_id);
  OSTREL_TRY_ASSIGN(auto deleted, db_.execute(runs.sql, runs.params));
  core::models::SshTaskCleanupResult result;
  result.deleted_runs = static_cast<std::uint64_t>(deleted);
  result.deleted_logs = task::convert::remove_task_logs(paths, *task_log_dir_);
  return result;
}

// For callers that hold paths whose rows are already deleted, such as those returned by
// delete_task_on.
void SshService::remove_task_log_paths(const std::vector<fs::path>& paths) const {
  (void)task::convert::remove_task_logs(paths, *task_log_dir_);
}

// Marks as failed the "running" rows that no live process stands behind, and returns how many
// changed. It works on the caller's connection, so it can be part of a larger transaction. A task
// id needs a workspace id with it; without a task id the workspace id is not used and the rows of
// every workspace are looked at.
Result<std::size_t> SshService::fail_orphaned_task_runs_on(core::sqlite::Connection& conn,
                                                           std::optional<std::string_view> workspace_id,
                                                           std::optional<std::string_view> task_id) const {
  auto listed = task_id ? conn.query("SELECT id, workspace_id, log_path FROM ssh_task_run WHERE workspace_id = ?1 AND "
                                     "task_id = ?2 AND status = 'running'",
                                     {Param(*workspace_id), Param(*task_id)})
                        : conn.query("SELECT id, workspace_id, log_path FROM ssh_task_run WHERE status = 'running'");
  OSTREL_TRY_ASSIGN(auto rows, std::move(listed));
  std::size_t marked = 0;
  const std::string now = core::time::now_rfc3339();
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto id, row.text("id"));
    OSTREL_TRY_ASSIGN(auto ws, row.text("workspace_id"));
    OSTREL_TRY_ASSIGN(auto path, row.text("log_path"));
    // The registry covers the runs of this process and needs no file access, so it is asked first.
    if (task_run_registered(id)) continue;
    // A run of another process (the desktop program or the MCP server) holds its log locked.
    if (task::convert::safe_task_log_path(path, *task_log_dir_) && task::task_log_is_held(path)) continue;
    // The status is tested again in the UPDATE, so a row that got its final status after the
    // listing is not overwritten and adds 0 to the count.
    OSTREL_TRY_ASSIGN(auto changed,
                      conn.execute("UPDATE ssh_task_run SET status = 'failed', finished_at = ?1, error_message = ?2 "
                                   "WHERE workspace_id = ?3 AND id = ?4 AND status = 'running'",
                                   {Param(now), Param(kOrphanedRunMessage), Param(ws), Param(id)}));
    marked += static_cast<std::size_t>(changed);
  }
  return marked;
}

// The sweep over every workspace, in one transaction so the marks are committed together.
Result<std::size_t> SshService::fail_orphaned_task_runs() const {
  OSTREL_TRY_ASSIGN(auto tx, db_.begin());
  OSTREL_TRY_ASSIGN(auto marked, fail_orphaned_task_runs_on(*tx, std::nullopt, std::nullopt));
  OSTREL_TRY(tx.commit());
  return marked;
}

// Writes the final status and returns the stored row. With no error the message column becomes
// NULL. An unknown run changes no row and then fails as not found in get_task_run.
Result<SshTaskRun> SshService::finish_task_run(std::string_view workspace_id, std::string_view run_id,
                                               std::string_view status, const std::optional<std::string>& error) const {
  OSTREL_TRY(
      db_.execute("UPDATE ssh_task_run SET status = ?1, finished_at = ?2, error_message = ?3 WHERE "
                  "workspace_id = ?4 AND id = ?5",
                  {Param(status), Param(core::time::now_rfc3339()), Param(error), Param(workspace_id), Param(run_id)}));
  return get_task_run(workspace_id, run_id);
}

// Removes finished runs of one task that are too old or too many, and returns the number of log
// files removed, not of rows. With 103 finished runs, all recent, the newest 100 stay and the
// oldest 3 go.
Result<std::size_t> SshService::cleanup_task_retention(std::string_view workspace_id, std::string_view task_id) const {
  OSTREL_TRY_ASSIGN(auto runs, list_task_runs(workspace_id, task_id));
  const auto cutoff = core::time::Instant::from_time_point(std::chrono::system_clock::now() - kRetentionAge);
  std::size_t finished = 0;
  std::size_t removed = 0;
  for (const auto& run : runs) {
    if (run.status == "running") continue;
    // Runs come newest first, so `finished` is the number of newer finished runs already seen.
    bool marked = finished >= kRetainedRuns;
    if (!marked) {
      // A start time that can't be parsed doesn't count as old; such a run can go only by the
      // count rule.
      if (auto started = core::time::parse_rfc3339(run.started_at)) marked = *started < cutoff;
    }
    ++finished;
    if (!marked) continue;
    OSTREL_TRY(db_.execute("DELETE FROM ssh_task_run WHERE workspace_id = ?1 AND id = ?2",
                           {Param(workspace_id), Param(run.id)}));
    // The row is deleted before its log, so a failed DELETE returns early and leaves both in
    // place.
    removed += task::convert::remove_task_logs({fs::path(run.log_path)}, *task_log_dir_);
  }
  return removed;
}

}  // namespace ostrel::ssh
