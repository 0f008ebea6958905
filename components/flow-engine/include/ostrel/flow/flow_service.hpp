// FlowService: flow definitions and runs in the local database, and the run itself.
//
// Definitions and runs are local to the device: every statement runs on its own on the
// pool (no domain command, no activity, no mutations), except the two bundle operations,
// which run on the caller's connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/flow/executor.hpp"
#include "ostrel/flow/storage.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::flow {

// The wall clock of the run tables (tests replace it).
using FlowClock = std::function<std::chrono::system_clock::time_point()>;

class FlowService {
 public:
  // A service over the pool with a new, empty persistence context.
  explicit FlowService(ostrel::storage::LocalDb pool, FlowClock clock = {});

  const ostrel::storage::LocalDb& pool() const noexcept { return pool_; }
  const FlowPersistenceContext& persistence() const noexcept { return persistence_; }
  // The current time of the clock.
  std::chrono::system_clock::time_point now() const;

  // ---------------------------------------------------------------- definitions

  core::Result<core::models::flow::FlowDefinition> get(std::string_view workspace_id, std::string_view flow_id) const;
  // Most recently saved first.
  core::Result<std::vector<core::models::flow::FlowDefinition>> list(std::string_view workspace_id) const;
  core::Result<std::vector<core::models::flow::FlowSummary>> list_summaries(std::string_view workspace_id) const;
  // Inserts (empty id) or updates at the definition's revision; returns what was stored.
  core::Result<core::models::flow::FlowDefinition> save(core::models::flow::FlowDefinition definition) const;
  core::Status delete_at_revision(std::string_view workspace_id, std::string_view flow_id,
                                  std::int64_t expected_revision) const;
  // Bundle export and import, on the caller's connection or transaction.
  core::Result<std::vector<core::models::flow::FlowDefinition>> export_definitions_on(
      core::sqlite::Connection& conn, std::string_view workspace_id) const;
  core::Status import_definition_on(core::sqlite::Connection& conn,
                                    const core::models::flow::FlowDefinition& definition) const;

  // ---------------------------------------------------------------- runs

  core::Status insert_run(const core::models::flow::FlowRun& run) const;
  // Refreshes the lease; the cancel flag, or nullopt when no running row matched.
  core::Result<std::optional<std::int64_t>> heartbeat(std::string_view workspace_id, std::string_view run_id) const;
  // Writes the run while its row is running; else "FLOW_RUN_LEASE_LOST".
  core::Status persist_run(const core::models::flow::FlowRun& run) const;
  core::Status recover_stale(std::string_view workspace_id) const;
  core::Result<core::models::flow::FlowRun> get_run(std::string_view workspace_id, std::string_view run_id) const;
  // Asks a running run to stop and answers the run as stored, without waiting for anything
  // but a read: a run of this process is marked in memory (its next heartbeat ends it, and it
  // writes its own row); a running row of another process gets its cancel flag written on a
  // thread of its own. Stale rows are left to the next list or read. NOT_FOUND "flow run" for a
  // run the workspace does not have.
  core::Result<core::models::flow::FlowRun> cancel(std::string_view workspace_id, std::string_view run_id) const;
  core::Result<core::models::flow::FlowRunPage> list_runs_page(std::string_view workspace_id, std::string_view flow_id,
                                                               std::optional<std::string_view> cursor,
                                                               std::uint32_t limit) const;
  // The flow's runs among `run_ids`, as list_runs_page gives them and in its order (stale rows
  // recovered first); an id of none is left out.
  core::Result<std::vector<core::models::flow::FlowRunSummary>> runs_of(std::string_view workspace_id,
                                                                        std::string_view flow_id,
                                                                        const std::vector<std::string>& run_ids) const;

  // ---------------------------------------------------------------- running

  // Checks and stores a run, starts its detached run task when it is running and returns
  // the run as stored. No expected revision: the revision check is skipped.
  core::Result<core::models::flow::FlowRun> run_at_revision(core::models::flow::FlowRunInput input,
                                                            std::optional<std::int64_t> expected_revision,
                                                            FlowExecutorHandle executor) const;

  // The run loop over the steps; leaves the run's final status in the run.
  core::Status execute_run(core::models::flow::FlowRun& run, const FlowExecutorHandle& executor) const;

 private:
  ostrel::storage::LocalDb pool_;
  FlowPersistenceContext persistence_;
  FlowClock clock_;
};

}  // namespace ostrel::flow

namespace ostrel::flow::runner {

// The code stored in a run or step for an error: the source of FlowActionFailed,
// "FLOW_HTTP_STATUS_<n>" for an HTTP status, a "FLOW_…" validation message, else the
// error's own code.
std::string error_code(const core::AppError& error);

}  // namespace ostrel::flow::runner
