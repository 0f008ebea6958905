// What a flow action reads of the workspace while it runs, in a workspace that holds many
// connections and a task with many runs:
//  - BM_FlowResource: the resource check before every attempt (a database connection, or
//    an SSH task with its connection), next to as many other connections;
//  - BM_SshTaskRunPoll: one poll of a running SSH task action (it polls every 100 ms): the
//    read of its own run row, next to the list of every run of the task it replaced.
// Reading the one row keeps both flat as the workspace grows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::bus::CommandBus;
using ostrel::core::models::flow::FlowAction;
using ostrel::core::models::flow::FlowCapability;
using ostrel::core::models::flow::FlowRunInput;
using ostrel::core::sqlite::Param;

constexpr const char* kTime = "2026-01-01T00:00:00+00:00";

template <class T>
void check(const T& result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().message().c_str());
    std::abort();
  }
}

template <class T>
auto must(T result, const char* what) {
  check(result, what);
  return std::move(*result);
}

// A migrated database file whose active workspace holds `others` database and SSH
// connections besides the ones an action names, and a task with `others` finished runs.
struct FlowWorkspace {
  fs::path dir;
  std::optional<ostrel::storage::LocalDb> db;
  std::optional<CommandBus> bus;
  std::string workspace_id;

  explicit FlowWorkspace(int others) {
    std::string pattern = (fs::temp_directory_path() / "ostrel-flowres-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    db.emplace(must(ostrel::storage::LocalDb::connect_path(dir / "ostrel.sqlite"), "open"));
    check(db->migrate(), "migrate");
    bus.emplace(must(CommandBus::from_db_with_extensions(*db, ostrel::bus::CommandBusExtensions()), "bus"));
    workspace_id = must(bus->workspaces().state(), "state").active_workspace_id;
    check(db->execute("INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at, sort_order) VALUES "
                      "('task', ?1, 'task', ?2, ?2, 0)",
                      {Param(workspace_id), Param(kTime)}),
          "task");
    for (int i = 0; i <= others; ++i) {
      const std::string n = std::to_string(i);
      connection("db-" + n, "database");
      connection("ssh-" + n, "ssh");
      check(db->execute("INSERT INTO ssh_task_run (id, workspace_id, task_id, status, started_at, finished_at, "
                        "log_path) VALUES (?1, ?2, 'task', ?3, ?4, ?4, '/tmp/none.log')",
                        {Param("run-" + n), Param(workspace_id), Param(i == 0 ? "running" : "success"), Param(kTime)}),
            "run");
    }
  }
  ~FlowWorkspace() {
    bus.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void connection(const std::string& id, const std::string& type) {
    check(db->execute("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, created_at, "
                      "updated_at) VALUES (?1, ?2, ?3, ?1, 'localhost', 5432, ?4, ?4)",
                      {Param(id), Param(workspace_id), Param(type), Param(kTime)}),
          "connection");
    if (type == "ssh") {
      check(db->execute("INSERT INTO ssh_connections (connection_id, username, auth_method, config_json) VALUES "
                        "(?1, 'deploy', 'password', '{}')",
                        {Param(id)}),
            "ssh connection");
    } else {
      check(db->execute("INSERT INTO database_connections (connection_id, driver, config_json) VALUES (?1, "
                        "'postgres', '{}')",
                        {Param(id)}),
            "database connection");
    }
  }
};

void BM_FlowResource(benchmark::State& state) {
  const bool ssh = state.range(0) == 1;
  FlowWorkspace workspace(static_cast<int>(state.range(1)));
  FlowRunInput input;
  input.workspace_id = workspace.workspace_id;
  FlowAction action;
  action.capability = ssh ? FlowCapability::Ssh : FlowCapability::Database;
  action.resource_id = ssh ? "task" : "db-0";
  if (ssh) action.connection_id = "ssh-0";
  for (auto _ : state)
    benchmark::DoNotOptimize(must(ostrel::bus::FlowCommands(*workspace.bus).flow_resource(input, action), "resource"));
}

void BM_SshTaskRunPoll(benchmark::State& state) {
  const bool whole_list = state.range(0) == 1;
  FlowWorkspace workspace(static_cast<int>(state.range(1)));
  const ostrel::ssh::SshService& ssh = workspace.bus->ssh();
  for (auto _ : state) {
    if (whole_list) {
      benchmark::DoNotOptimize(
          must(ostrel::bus::SshCommands(*workspace.bus).list_ssh_task_runs(workspace.workspace_id, "task"), "list"));
    } else {
      benchmark::DoNotOptimize(must(ssh.get_task_run(workspace.workspace_id, "run-0"), "run"));
    }
  }
}

}  // namespace

BENCHMARK(BM_FlowResource)
    ->ArgNames({"ssh", "others"})
    ->ArgsProduct({{0, 1}, {10, 1000}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SshTaskRunPoll)
    ->ArgNames({"list", "runs"})
    ->ArgsProduct({{0, 1}, {10, 1000}})
    ->Unit(benchmark::kMicrosecond);
