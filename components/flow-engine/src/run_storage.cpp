// FlowService: stored runs, their lease and the recovery of runs whose task is gone.
#include <chrono>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "ostrel/flow/storage.hpp"
#include "runner_internal.hpp"

namespace ostrel::flow {

using core::models::flow::FlowRun;
using core::models::flow::FlowRunSummary;
using core::models::flow::FlowStepRunStatus;

namespace {

// A running row without a write or heartbeat for this long belongs to no live task.
constexpr auto kStaleAfter = std::chrono::seconds(30);
// Upper bound, inclusive, on the rows a caller may ask for in one page; list_runs_page refuses 0
// and 101 rather than clamping them.
constexpr std::uint32_t kMaxPageLimit = 100;

// The placeholders follow the column list, so the Param order in insert_run must change together
// with it.
constexpr std::string_view kInsertSql =
    "INSERT INTO flow_runs (id, workspace_id, flow_id, status, run_json, started_at, updated_at, finished_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// One statement renews the lease and reads the cancel flag. A row that is absent or no longer
// running matches nothing and returns no row, which heartbeat reports as an empty optional.
constexpr std::string_view kHeartbeatSql =
    "UPDATE flow_runs SET updated_at = ? WHERE workspace_id = ? AND id = ? AND status = 'running' "
    "RETURNING cancel_requested";
// The run writes a cancel asked of it in memory into its row as well.
constexpr std::string_view kPersistSql =
    "UPDATE flow_runs SET status = ?, run_json = ?, finished_at = ?, updated_at = ?, "
    "cancel_requested = max(cancel_requested, ?) WHERE workspace_id = ? AND id = ? AND status = 'running'";
// Changes the status column and the same keys inside run_json together, so summaries, which read
// the columns, and get_run, which reads the JSON, agree. The steps in the JSON are left as they
// were; decode_run closes them on reading.
constexpr std::string_view kRecoverSql =
    "UPDATE flow_runs SET finished_at = ?, status = 'interrupted', run_json = json_set(run_json, '$.status', "
    "'interrupted', '$.error', 'FLOW_INTERRUPTED', '$.finishedAt', ?) WHERE workspace_id = ? AND status = 'running' "
    "AND updated_at < ?";
// Has no status condition, so finished and interrupted runs are found as well as running ones.
constexpr std::string_view kGetSql = "SELECT run_json FROM flow_runs WHERE workspace_id = ? AND id = ?";
// Leaves updated_at alone: asking for a cancel must not renew the lease of a run whose task is
// gone.
constexpr std::string_view kCancelSql =
    "UPDATE flow_runs SET cancel_requested = 1 WHERE workspace_id = ? AND id = ? AND status = 'running'";
// The flow id is part of the lookup, so a run of another flow cannot serve as a cursor even within
// the same workspace.
constexpr std::string_view kCursorSql =
    "SELECT started_at FROM flow_runs WHERE workspace_id = ? AND flow_id = ? AND id = ?";
// The first page, and the page after a cursor run. With a cursor, "started_at <= ?" bounds
// the index range so the page starts at the cursor instead of filtering every newer run.
constexpr std::string_view kFirstPageSql =
    "SELECT id, flow_id, status, started_at, finished_at FROM flow_runs WHERE workspace_id = ? AND flow_id = ? "
    "ORDER BY started_at DESC, id DESC LIMIT ?";
// The runs named, each looked up by the primary key.
constexpr std::string_view kRunsOfSql =
    "SELECT id, flow_id, status, started_at, finished_at FROM flow_runs WHERE id IN (SELECT value FROM "
    "json_each(?3)) AND workspace_id = ?1 AND flow_id = ?2 ORDER BY started_at DESC, id DESC";
// Id breaks ties between runs started at the same moment. With a cursor run "m" started at 10:00,
// a run "k" also started at 10:00 comes on this page, while "p" at 10:00 sorted before the cursor
// and is left out. The ORDER BY must stay the same as in the first page's statement, or pages
// would repeat or lose runs.
constexpr std::string_view kNextPageSql =
    "SELECT id, flow_id, status, started_at, finished_at FROM flow_runs WHERE workspace_id = ? AND flow_id = ? "
    "AND started_at <= ? AND (started_at < ? OR (started_at = ? AND id < ?)) ORDER BY started_at DESC, id DESC "
    "LIMIT ?";

// Builds a summary from the columns alone, without parsing run_json. The first column that fails
// to read or convert ends it with that error, so a caller gets no half-filled summary.
Result<FlowRunSummary> summary_of(const core::sqlite::Row& row) {
  FlowRunSummary summary;
  OSTREL_TRY_ASSIGN(summary.id, row.text("id"));
  OSTREL_TRY_ASSIGN(summary.flow_id, row.text("flow_id"));
  OSTREL_TRY_ASSIGN(std::string status, row.text("status"));
  // The status text is wrapped in a JSON value to reuse the model's own conversion from wire names
  // to the enum.
  OSTREL_TRY_ASSIGN(summary.status,
                    core::from_value<core::models::flow::FlowRunStatus>(core::json::Value(std::move(status))));
  OSTREL_TRY_ASSIGN(summary.started_at, row.text("started_at"));
  OSTREL_TRY_ASSIGN(summary.finished_at, row.opt_text("finished_at"));
  return summary;
}

// The runs whose task runs in this process: whether each was asked to stop. Keyed by
// workspace and run id.
class LiveRuns {
 public:
  using Key = std::pair<std::string, std::string>;

  // Registering a key again resets its mark to false, so an earlier cancel does not carry over.
  void add(Key key) {
    core::MutexLock lock(mu_);
    runs_.insert_or_assign(std::move(key), false);
  }
  // Erasing an unknown key does nothing.
  void remove(const Key& key) {
    core::MutexLock lock(mu_);
    runs_.erase(key);
  }
  // The return value tells cancel whether a task here will see the mark; on false nothing is
  // recorded and the request has to go through the row instead.
  bool mark_cancelled(const Key& key) {
    core::MutexLock lock(mu_);
    auto it = runs_.find(key);
    if (it == runs_.end()) return false;
    it->second = true;
    return true;
  }
  // A run that is not registered counts as not cancelled, which is also the answer once its task
  // has removed it.
  bool cancelled(const Key& key) {
    core::MutexLock lock(mu_);
    auto it = runs_.find(key);
    return it != runs_.end() && it->second;
  }

 private:
  core::Mutex mu_;
  // False from registration until a cancel is asked; add is what sets it back.
  std::map<Key, bool> runs_ OSTREL_GUARDED_BY(mu_);
};

// The one registry of the process. Initialisation of a function-local static is thread-safe, so
// the first use may come from a caller or from a run task.
LiveRuns& live_runs() {
  static LiveRuns* runs = new LiveRuns();  // never destroyed: run tasks are detached
  return *runs;
}

// Copies both views, since the registry's keys outlive the call that passed them.
LiveRuns::Key live_key(std::string_view workspace_id, std::string_view run_id) {
  return {std::string(workspace_id), std::string(run_id)};
}

}  // namespace

namespace runner {

// start_run_task calls this before it creates the thread, so a cancel that arrives before the task
// has begun still finds an entry to mark.
void add_live_run(std::string_view workspace_id, std::string_view run_id) {
  live_runs().add(live_key(workspace_id, run_id));
}
// run_to_end calls this after its last persist_run, because that write reads the mark to store
// cancel_requested. Removing the entry earlier would lose the mark.
void remove_live_run(std::string_view workspace_id, std::string_view run_id) {
  live_runs().remove(live_key(workspace_id, run_id));
}
bool mark_live_run_cancelled(std::string_view workspace_id, std::string_view run_id) {
  return live_runs().mark_cancelled(live_key(workspace_id, run_id));
}
bool live_run_cancelled(std::string_view workspace_id, std::string_view run_id) {
  return live_runs().cancelled(live_key(workspace_id, run_id));
}

}  // namespace runner

// Stores a new run, either running or already ended by a failed check. The JSON written is the
// text safe_run makes with the secret values collected in persistence_, so those values must be
// gathered before this call.
Status FlowService::insert_run(const FlowRun& run) const {
  OSTREL_TRY_ASSIGN(std::string safe, storage::safe_run(run, persistence_.values()));
  OSTREL_TRY(pool_.execute(kInsertSql, {Param(run.id), Param(run.workspace_id), Param(run.flow_id),
                                        Param(core::models::flow::wire_name(run.status)), Param(std::move(safe)),
                                        Param(run.started_at), Param(run.started_at), Param(run.finished_at)}));
  return {};
}

// Renews the run's lease and reports what the loop should know: empty when the row is no longer
// running, 1 when a cancel was asked, 0 to go on.
Result<std::optional<std::int64_t>> FlowService::heartbeat(std::string_view workspace_id,
                                                           std::string_view run_id) const {
  // A cancel asked of this process's run: it ends now, without waiting for the write lock.
  if (runner::live_run_cancelled(workspace_id, run_id)) return std::optional<std::int64_t>(1);
  // The lambda limits how long the write turn and the connection are held: both are released
  // before the mark is checked again below.
  auto beat = [&]() -> Result<std::optional<std::int64_t>> {
    const std::string now_text = core::time::format_rfc3339_utc(now());
    // A statement with RETURNING writes: it runs in the process's write turn.
    OSTREL_TRY_ASSIGN(ostrel::storage::WriteTurn turn, pool_.write_turn());
    // Taken after the write turn, so a heartbeat waiting for its turn does not keep a connection
    // from others.
    OSTREL_TRY_ASSIGN(auto conn, pool_.acquire());
    OSTREL_TRY_ASSIGN(auto row, conn->query_one(kHeartbeatSql, {Param(now_text), Param(workspace_id), Param(run_id)}));
    if (!row) return std::optional<std::int64_t>();
    OSTREL_TRY_ASSIGN(std::int64_t flag, row->i64("cancel_requested"));
    return std::optional<std::int64_t>(flag);
  }();
  // A cancel asked while the write waited (or gave up) wins over what the write found.
  if ((!beat || *beat == 0) && runner::live_run_cancelled(workspace_id, run_id)) return std::optional<std::int64_t>(1);
  return beat;
}

// Writes the whole run and renews its lease through updated_at. The statement matches running rows
// only, so once a final status is stored, later writes through here fail instead of replacing it.
Status FlowService::persist_run(const FlowRun& run) const {
  const std::string status(core::models::flow::wire_name(run.status));
  OSTREL_TRY_ASSIGN(std::string safe, storage::safe_run(run, persistence_.values()));
  const std::string now_text = core::time::format_rfc3339_utc(now());
  const std::int64_t cancelled = runner::live_run_cancelled(run.workspace_id, run.id) ? 1 : 0;
  OSTREL_TRY_ASSIGN(
      std::int64_t changed,
      pool_.execute(kPersistSql, {Param(status), Param(std::move(safe)), Param(run.finished_at), Param(now_text),
                                  Param(cancelled), Param(run.workspace_id), Param(run.id)}));
  // No row changed: the run was recovered as interrupted, had already ended, or has no row. The
  // task no longer owns the record and must not count it as written.
  if (changed == 0) return fail(expression::invalid("FLOW_RUN_LEASE_LOST"));
  return {};
}

// Marks the workspace's abandoned running rows as interrupted. The readers call it first, so
// recovery needs no background job; having nothing to recover is a success.
Status FlowService::recover_stale(std::string_view workspace_id) const {
  const auto current = now();
  const std::string now_text = core::time::format_rfc3339_utc(current);
  // The comparison is strict. At 12:01:00 the cutoff is 12:00:30: a row last written at 12:00:29
  // is recovered, one written at exactly 12:00:30 is kept. Both sides are compared as text, so
  // updated_at must keep being written with this same formatter.
  const std::string cutoff = core::time::format_rfc3339_utc(current - kStaleAfter);
  OSTREL_TRY(pool_.execute(kRecoverSql, {Param(now_text), Param(now_text), Param(workspace_id), Param(cutoff)}));
  return {};
}

// Recovers before reading, so a run whose lease has run out is returned as interrupted rather than
// running.
Result<FlowRun> FlowService::get_run(std::string_view workspace_id, std::string_view run_id) const {
  OSTREL_TRY(recover_stale(workspace_id));
  OSTREL_TRY_ASSIGN(auto row, pool_.query_one(kGetSql, {Param(workspace_id), Param(run_id)}));
  if (!row) return fail(AppError::not_found("flow run"));
  OSTREL_TRY_ASSIGN(std::string text, row->text("run_json"));
  return storage::decode_run(text);
}

// Asks a run to stop and returns the record as read here, without waiting for the run to end, so
// its status may still be running. A run that has already ended is returned unchanged.
Result<FlowRun> FlowService::cancel(std::string_view workspace_id, std::string_view run_id) const {
  // Marked before the row is read, so a task in this process can notice the cancel without waiting
  // for any database work.
  const bool live = runner::mark_live_run_cancelled(workspace_id, run_id);
  OSTREL_TRY_ASSIGN(auto row, pool_.query_one(kGetSql, {Param(workspace_id), Param(run_id)}));
  if (!row) return fail(AppError::not_found("flow run"));
  OSTREL_TRY_ASSIGN(std::string text, row->text("run_json"));
  OSTREL_TRY_ASSIGN(FlowRun run, storage::decode_run(text));
  if (!live && run.status == core::models::flow::FlowRunStatus::Running) {
    // The run's task is in another process (or gone): it reads the flag from its row, written
    // here off the caller's thread, since the write may wait for the write lock.
    try {
      // The thread may outlive this call and its service, so it captures its own pool object and
      // string copies rather than the views or this.
      std::thread([pool = pool_, workspace = std::string(workspace_id), id = std::string(run_id)] {
        (void)pool.execute(kCancelSql, {Param(workspace), Param(id)});
      }).detach();
    } catch (const std::system_error& e) {
      return fail(AppError::io(e.what()));
    }
  }
  return run;
}

// Returns one page, newest run first. The cursor is the id of the last run of the page before; one
// that names no run of this flow is an error, not an empty page.
Result<core::models::flow::FlowRunPage> FlowService::list_runs_page(std::string_view workspace_id,
                                                                    std::string_view flow_id,
                                                                    std::optional<std::string_view> cursor,
                                                                    std::uint32_t limit) const {
  if (limit < 1 || limit > kMaxPageLimit) return fail(expression::invalid("FLOW_INVALID_PAGE_LIMIT"));
  OSTREL_TRY(recover_stale(workspace_id));
  // One row more than asked shows whether another page exists without a count query. With limit 20
  // it fetches 21: if 21 come back, 20 are returned and a cursor is set; if 20 or fewer come back,
  // this is the last page. Widened before adding, to bind as a signed 64-bit value.
  const std::int64_t fetch = static_cast<std::int64_t>(limit) + 1;
  std::vector<core::sqlite::Row> rows;
  if (cursor) {
    OSTREL_TRY_ASSIGN(auto found, pool_.query_one(kCursorSql, {Param(workspace_id), Param(flow_id), Param(*cursor)}));
    if (!found) return fail(AppError::not_found("flow run cursor"));
    OSTREL_TRY_ASSIGN(std::string started_at, found->text("started_at"));
    OSTREL_TRY_ASSIGN(
        rows, pool_.query(kNextPageSql, {Param(workspace_id), Param(flow_id), Param(started_at), Param(started_at),
                                         Param(started_at), Param(*cursor), Param(fetch)}));
  } else {
    OSTREL_TRY_ASSIGN(rows, pool_.query(kFirstPageSql, {Param(workspace_id), Param(flow_id), Param(fetch)}));
  }
  core::models::flow::FlowRunPage page;
  const bool more = rows.size() > limit;
  if (more) rows.resize(limit);
  page.runs.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(FlowRunSummary summary, summary_of(row));
    page.runs.push_back(std::move(summary));
  }
  // The extra row is already cut off, so the cursor is the last run actually returned and the next
  // page begins right after it. Since limit is at least 1, back() has an element here.
  if (more) page.next_cursor = page.runs.back().id;
  return page;
}

// Returns summaries in started_at order, not in the order of run_ids. An id that is unknown or
// belongs to another flow or workspace is left out without an error, a repeated id gives one row,
// and an empty list gives an empty result.
Result<std::vector<FlowRunSummary>> FlowService::runs_of(std::string_view workspace_id, std::string_view flow_id,
                                                         const std::vector<std::string>& run_ids) const {
  OSTREL_TRY(recover_stale(workspace_id));
  // The ids travel as one JSON array parameter, so the statement text stays the same however many
  // there are.
  core::json::Array ids;
  for (const std::string& id : run_ids) ids.push_back(core::json::Value(id));
  OSTREL_TRY_ASSIGN(auto rows,
                    pool_.query(kRunsOfSql, {Param(workspace_id), Param(flow_id),
                                             Param(core::json::to_string(core::json::Value(std::move(ids))))}));
  std::vector<FlowRunSummary> runs;
  runs.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(FlowRunSummary summary, summary_of(row));
    runs.push_back(std::move(summary));
  }
  return runs;
}

}  // namespace ostrel::flow

namespace ostrel::flow::storage {

// Parses a stored run. For an interrupted run it also settles the steps in the returned copy; the
// row is not rewritten, so each read does this again.
Result<FlowRun> decode_run(std::string_view run_json) {
  OSTREL_TRY_ASSIGN(FlowRun run, FlowRun::deserialize(run_json));
  if (run.status != core::models::flow::FlowRunStatus::Interrupted) return run;
  // The recovery statement changed only the run's own keys: close its steps here.
  for (auto& step : run.steps) {
    // A run with steps succeeded, running and pending comes back as succeeded, interrupted and
    // skipped: what had ended keeps its result.
    if (step.status == FlowStepRunStatus::Pending) {
      step.status = FlowStepRunStatus::Skipped;
    } else if (step.status == FlowStepRunStatus::Running) {
      step.status = FlowStepRunStatus::Interrupted;
      // No task is left to make the next check, so a time for it would mislead.
      step.next_check_at.reset();
      step.error = "FLOW_INTERRUPTED";
    }
  }
  return run;
}

}  // namespace ostrel::flow::storage
