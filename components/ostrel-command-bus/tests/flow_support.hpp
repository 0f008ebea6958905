// Fixture of the flow executor and end-to-end flow tests: a loopback HTTP server with the
// answers flow actions meet (JSON, text, 404, 503 then 200, slow and oversized bodies), saved
// requests, database connections, the loopback OpenSSH server's connection and SSH tasks.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "database_support.hpp"
#include "flow/flow_executor.hpp"
#include "http_support.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::bus::testing {

inline constexpr std::string_view kCanary = "canary-5ecret-7731";

class FlowHttpServer {
 public:
  FlowHttpServer();
  ~FlowHttpServer();
  int port() const { return http_.port(); }
  std::string url(const std::string& path) const { return http_.url(path); }
  int hits() const { return hits_; }
  bool slow_started() const { return slow_started_; }
  std::string last_auth() const;

 private:
  LoopbackHttpServer http_;
  std::atomic<int> hits_{0};
  std::atomic<int> flaky_calls_{0};
  std::atomic<int> poll_calls_{0};
  std::atomic<bool> slow_started_{false};
  mutable std::mutex mutex_;
  std::string last_auth_;
};

class FlowExecutorTest : public DatabaseBusTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string url(const std::string& path) const;
  core::models::ApiRequestInput request_input(const std::string& method, const std::string& path,
                                              std::optional<std::string> auth = {}, std::string body_kind = "json",
                                              std::optional<std::string> pre_script = {},
                                              std::string workspace_id = {});
  std::string saved_request(const std::string& method, const std::string& path, std::optional<std::string> auth = {},
                            std::string body_kind = "json", std::optional<std::string> pre_script = {},
                            std::string workspace_id = {});
  void add_secret_variable(const std::string& key, const std::string& value);
  std::string ssh_task(const std::string& command);
  // The loopback OpenSSH server's connection, authenticated with the test key.
  std::string server_connection();
  std::string wait_task_status(const std::string& run_id);
  // The id of the task's running run, waited for up to 10 s; none when it did not start.
  std::optional<std::string> wait_running_task_run(const std::string& task_id);
  // The action of a `sleep 30` SSH task on the loopback server, executed on another thread
  // under `token` (which outlives it), and the id of its run once that runs.
  struct SleepingTaskRun {
    std::future<core::Result<core::json::Value>> pending;
    std::optional<std::string> run_id;
  };
  SleepingTaskRun start_sleeping_task(const core::CancelToken& token);

  static core::models::flow::FlowAction api(const std::string& id, core::json::Value arguments);
  static core::models::flow::FlowAction sql_action(const std::string& id, const std::string& sql);
  static core::models::flow::FlowAction ssh(const std::string& task, const std::string& connection,
                                            core::json::Value arguments);
  // The code a run stores for an error.
  static std::string error_code(const core::AppError& error);
  static core::json::Value parse(std::string_view text);

  TempDir data;
  FlowHttpServer server;
  flow::FlowExecutorHandle executor;
  core::models::flow::FlowRunInput run;
  std::map<std::string, std::string> collections;
  std::optional<std::string> ssh_connection;
};

}  // namespace ostrel::bus::testing
