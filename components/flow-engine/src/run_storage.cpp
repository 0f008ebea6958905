// FlowService: stored runs, their lease and the recovery of runs whose task is gone.
#include <chrono>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/flow/expression.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "ostrel/flow/storage.hpp"

namespace ostrel::flow {

using core::models::flow::FlowRun;
using core::models::flow::FlowRunSummary;
using core::models::flow::FlowStepRunStatus;

namespace {

// A running row without a write or heartbeat for this long belongs to no live task.
constexpr auto kStaleAfter = std::chrono::seconds(30);
constexpr std::uint32_t kMaxPageLimit = 100;

constexpr std::string_view kInsertSql =
    "INSERT INTO flow_runs (id, workspace_id, flow_id, status, run_json, started_at, updated_at, finished_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kHeartbeatSql =
    "UPDATE flow_runs SET updated_at = ? WHERE workspace_id = ? AND id = ? AND status = 'running' "
    "RETURNING cancel_requested";
constexpr std::string_view kPersistSql =
    "UPDATE flow_runs SET status = ?, run_json = ?, finished_at = ?, updated_at = ? WHERE workspace_id = ? AND id = ? "
    "AND status = 'running'";
constexpr std::string_view kRecoverSql =
    "UPDATE flow_runs SET finished_at = ?, status = 'interrupted', run_json = json_set(run_json, '$.status', "
    "'interrupted', '$.error', 'FLOW_INTERRUPTED', '$.finishedAt', ?) WHERE workspace_id = ? AND status = 'running' "
    "AND updated_at < ?";
constexpr std::string_view kGetSql = "SELECT run_json FROM flow_runs WHERE workspace_id = ? AND id = ?";
constexpr std::string_view kCancelSql =
    "UPDATE flow_runs SET cancel_requested = 1 WHERE workspace_id = ? AND id = ? AND status = 'running'";
constexpr std::string_view kCursorSql =
    "SELECT started_at FROM flow_runs WHERE workspace_id = ? AND flow_id = ? AND id = ?";
// The first page, and the page after a cursor run. With a cursor, "started_at <= ?" bounds
// the index range so the page starts at the cursor instead of filtering every newer run.
constexpr std::string_view kFirstPageSql =
    "SELECT id, flow_id, status, started_at, finished_at FROM flow_runs WHERE workspace_id = ? AND flow_id = ? "
    "ORDER BY started_at DESC, id DESC LIMIT ?";
constexpr std::string_view kNextPageSql =
    "SELECT id, flow_id, status, started_at, finished_at FROM flow_runs WHERE workspace_id = ? AND flow_id = ? "
    "AND started_at <= ? AND (started_at < ? OR (started_at = ? AND id < ?)) ORDER BY started_at DESC, id DESC "
    "LIMIT ?";

Result<FlowRunSummary> summary_of(const core::sqlite::Row& row) {
  FlowRunSummary summary;
  OSTREL_TRY_ASSIGN(summary.id, row.text("id"));
  OSTREL_TRY_ASSIGN(summary.flow_id, row.text("flow_id"));
  OSTREL_TRY_ASSIGN(std::string status, row.text("status"));
  OSTREL_TRY_ASSIGN(summary.status,
                    core::from_value<core::models::flow::FlowRunStatus>(core::json::Value(std::move(status))));
  OSTREL_TRY_ASSIGN(summary.started_at, row.text("started_at"));
  OSTREL_TRY_ASSIGN(summary.finished_at, row.opt_text("finished_at"));
  return summary;
}

}  // namespace

Status FlowService::insert_run(const FlowRun& run) const {
  OSTREL_TRY_ASSIGN(std::string safe, storage::safe_run(run, persistence_.values()));
  OSTREL_TRY(pool_.execute(kInsertSql, {Param(run.id), Param(run.workspace_id), Param(run.flow_id),
                                        Param(core::models::flow::wire_name(run.status)), Param(std::move(safe)),
                                        Param(run.started_at), Param(run.started_at), Param(run.finished_at)}));
  return {};
}

Result<std::optional<std::int64_t>> FlowService::heartbeat(std::string_view workspace_id,
                                                           std::string_view run_id) const {
  const std::string now_text = core::time::format_rfc3339_utc(now());
  // A statement with RETURNING writes: it runs in the process's write turn.
  OSTREL_TRY_ASSIGN(ostrel::storage::WriteTurn turn, pool_.write_turn());
  OSTREL_TRY_ASSIGN(auto conn, pool_.acquire());
  OSTREL_TRY_ASSIGN(auto row, conn->query_one(kHeartbeatSql, {Param(now_text), Param(workspace_id), Param(run_id)}));
  if (!row) return std::optional<std::int64_t>();
  OSTREL_TRY_ASSIGN(std::int64_t flag, row->i64("cancel_requested"));
  return std::optional<std::int64_t>(flag);
}

Status FlowService::persist_run(const FlowRun& run) const {
  const std::string status(core::models::flow::wire_name(run.status));
  OSTREL_TRY_ASSIGN(std::string safe, storage::safe_run(run, persistence_.values()));
  const std::string now_text = core::time::format_rfc3339_utc(now());
  OSTREL_TRY_ASSIGN(std::int64_t changed,
                    pool_.execute(kPersistSql, {Param(status), Param(std::move(safe)), Param(run.finished_at),
                                                Param(now_text), Param(run.workspace_id), Param(run.id)}));
  if (changed == 0) return fail(expression::invalid("FLOW_RUN_LEASE_LOST"));
  return {};
}

Status FlowService::recover_stale(std::string_view workspace_id) const {
  const auto current = now();
  const std::string now_text = core::time::format_rfc3339_utc(current);
  const std::string cutoff = core::time::format_rfc3339_utc(current - kStaleAfter);
  OSTREL_TRY(pool_.execute(kRecoverSql, {Param(now_text), Param(now_text), Param(workspace_id), Param(cutoff)}));
  return {};
}

Result<FlowRun> FlowService::get_run(std::string_view workspace_id, std::string_view run_id) const {
  OSTREL_TRY(recover_stale(workspace_id));
  OSTREL_TRY_ASSIGN(auto row, pool_.query_one(kGetSql, {Param(workspace_id), Param(run_id)}));
  if (!row) return fail(AppError::not_found("flow run"));
  OSTREL_TRY_ASSIGN(std::string text, row->text("run_json"));
  return storage::decode_run(text);
}

Result<FlowRun> FlowService::cancel(std::string_view workspace_id, std::string_view run_id) const {
  OSTREL_TRY(pool_.execute(kCancelSql, {Param(workspace_id), Param(run_id)}));
  return get_run(workspace_id, run_id);
}

Result<core::models::flow::FlowRunPage> FlowService::list_runs_page(std::string_view workspace_id,
                                                                    std::string_view flow_id,
                                                                    std::optional<std::string_view> cursor,
                                                                    std::uint32_t limit) const {
  if (limit < 1 || limit > kMaxPageLimit) return fail(expression::invalid("FLOW_INVALID_PAGE_LIMIT"));
  OSTREL_TRY(recover_stale(workspace_id));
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
  if (more) page.next_cursor = page.runs.back().id;
  return page;
}

}  // namespace ostrel::flow

namespace ostrel::flow::storage {

Result<FlowRun> decode_run(std::string_view run_json) {
  OSTREL_TRY_ASSIGN(FlowRun run, FlowRun::deserialize(run_json));
  if (run.status != core::models::flow::FlowRunStatus::Interrupted) return run;
  // The recovery statement changed only the run's own keys: close its steps here.
  for (auto& step : run.steps) {
    if (step.status == FlowStepRunStatus::Pending) {
      step.status = FlowStepRunStatus::Skipped;
    } else if (step.status == FlowStepRunStatus::Running) {
      step.status = FlowStepRunStatus::Interrupted;
      step.next_check_at.reset();
      step.error = "FLOW_INTERRUPTED";
    }
  }
  return run;
}

}  // namespace ostrel::flow::storage
