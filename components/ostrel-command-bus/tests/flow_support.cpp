/*
 * Gives flow tests a loopback HTTP server with scripted answers, plus helpers that save requests,
 * variables and SSH tasks through the bus commands. The ids those helpers return go into a
 * FlowAction built by api, sql_action or ssh, which the executor made in SetUp prepares and then
 * executes. HTTP handlers run on the server's own threads, so what they share with the test is
 * atomic or guarded by the mutex. SSH runs also go on in threads of their own, so the waits poll
 * the run's row, the service's registry or both. The save helpers throw on a failed command, which
 * ends a test at its broken set-up.
 */
#include "flow_support.hpp"

#include <cstdlib>
#include <ranges>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::bus::testing {

using namespace std::chrono_literals;

FlowHttpServer::FlowHttpServer() {
  // Echoes what arrived, so a test can see what was really sent: page=2 with X-Flow "a" and no
  // Authorization gives auth "", flow "a", page "2". Only this route counts towards hits().
  http_.server.Get("/items", [this](const httplib::Request& req, httplib::Response& res) {
    ++hits_;
    {
      std::lock_guard lock(mutex_);
      last_auth_ = req.get_header_value("Authorization");
    }
    Value body = Value::object();
    body.insert("auth", Value(req.get_header_value("Authorization")));
    body.insert("flow", Value(req.get_header_value("X-Flow")));
    body.insert("page", Value(req.get_param_value("page")));
    res.set_content(core::json::to_string(body), "application/json");
  });
  http_.server.Get(
      "/text", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain words", "text/plain"); });
  http_.server.Get("/denied", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    // With size=5 and fill=quote the body is five double quotes, each of which needs an escape
    // once put into JSON. Without size the body repeats the Authorization header, so a sent
    // credential comes back inside an error.
    if (req.has_param("size")) {
      const char fill = req.get_param_value("fill") == "quote" ? '"' : 'a';
      res.set_content(std::string(std::stoul(req.get_param_value("size")), fill), "text/plain");
      return;
    }
    res.set_content("denied for " + req.get_header_value("Authorization"), "text/plain");
  });
  http_.server.Get("/flaky", [this](const httplib::Request&, httplib::Response& res) {
    // The post-increment lets just the first call see 0 and get the 503; the second sees 1 and
    // succeeds. The count lasts as long as this server object.
    if (flaky_calls_++ == 0) {
      res.status = 503;
      res.set_content("busy", "text/plain");
      return;
    }
    res.set_content(R"({"ok":true})", "application/json");
  });
  // Counts up: the n-th call answers {"count": n}.
  http_.server.Get("/poll", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"count":)" + std::to_string(++poll_calls_) + "}", "application/json");
  });
  // The empty argument is on_request; the flag is the on_first_byte hook. Once slow_started() is
  // true the response has begun and its body is being held.
  http_.slow_route("/slow", 10s, {}, [this] { slow_started_ = true; });
  http_.server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(11 * 1024 * 1024, 'x'), "text/plain");
  });
  // Starting comes last, so all routes exist before the first request can arrive.
  if (http_.start() <= 0) throw std::runtime_error("cannot bind the test HTTP server");
}

// Stops the server explicitly because the members declared after http_ are destroyed before it.
// Without this a late handler could touch a destroyed mutex or string.
FlowHttpServer::~FlowHttpServer() { http_.stop(); }

std::string FlowHttpServer::last_auth() const {
  std::lock_guard lock(mutex_);
  return last_auth_;
}

void FlowExecutorTest::SetUp() {
  // Task logs go to the fixture's folder, not to the user's data folder.
  ::setenv("OSTREL_DATA_DIR", (data.path() / "data").c_str(), 1);
  // The data folder is set before the base class sets up the bus; the executor and run input below
  // need that bus and main_id.
  DatabaseBusTest::SetUp();
  executor = make_flow_executor(*bus);
  run.workspace_id = main_id;
  run.flow_id = "flow";
  run.inputs = Value::object();
  run.confirm_effects = true;
}

void FlowExecutorTest::TearDown() {
  // A task run's thread still writes and tidies after its run reads as ended; one that outlives
  // the test meets the program's exit halfway. Wait for the runs' threads to be done.
  const auto ids = text("SELECT group_concat(id, ',') FROM ssh_task_run").value_or("");
  // An empty id list splits into nothing, so a test without SSH runs does not wait here.
  for (const auto id : std::views::split(std::string_view(ids), ',')) {
    const std::string run_id(id.begin(), id.end());
    // At most 800 waits of 50 ms, 40 s for one run, after which TearDown goes on regardless.
    for (int i = 0; i < 800 && bus->ssh().task_run_registered(run_id); ++i) std::this_thread::sleep_for(50ms);
  }
  ::unsetenv("OSTREL_DATA_DIR");
}

std::string FlowExecutorTest::url(const std::string& path) const { return server.url(path); }

core::models::ApiRequestInput FlowExecutorTest::request_input(const std::string& method, const std::string& path,
                                                              std::optional<std::string> auth, std::string body_kind,
                                                              std::optional<std::string> pre_script,
                                                              std::string workspace_id) {
  if (workspace_id.empty()) workspace_id = main_id;
  // The lookup inserts an empty id for a new workspace, which the next check takes as "not created
  // yet". Later requests of that workspace share the collection; after a failed create the entry
  // stays empty and the next call tries again.
  auto& collection = collections[workspace_id];
  if (collection.empty()) {
    auto created = bus::ApiCommands(*bus).api_collection_create(workspace_id, "Flows");
    if (!created) throw std::runtime_error(created.error().message());
    collection = created->id;
  }
  core::models::ApiRequestInput in;
  in.workspace_id = workspace_id;
  in.collection_id = collection;
  in.name = method + " " + path;
  in.method = method;
  in.url = url(path);
  in.body_kind = std::move(body_kind);
  in.auth_json = std::move(auth);
  in.pre_request_script = std::move(pre_script);
  return in;
}

std::string FlowExecutorTest::saved_request(const std::string& method, const std::string& path,
                                            std::optional<std::string> auth, std::string body_kind,
                                            std::optional<std::string> pre_script, std::string workspace_id) {
  auto saved = bus::ApiCommands(*bus).save_api_request(request_input(
      method, path, std::move(auth), std::move(body_kind), std::move(pre_script), std::move(workspace_id)));
  if (!saved) throw std::runtime_error(saved.error().message());
  return saved->id;
}

void FlowExecutorTest::add_secret_variable(const std::string& key, const std::string& value) {
  auto variable = input(key, value);
  variable.is_secret = true;
  auto created = bus::WorkspaceCommands(*bus).workspace_variable_create(main_id, variable);
  if (!created) throw std::runtime_error(created.error().message());
}

std::string FlowExecutorTest::ssh_task(const std::string& command) {
  core::models::SshTaskStepInput step;
  step.name = "run";
  step.step_type = "command";
  Value config = Value::object();
  config.insert("command", Value(command));
  step.config_json = std::move(config);
  core::models::SshTaskSaveInput task;
  task.workspace_id = main_id;
  task.name = "Task " + command;
  task.steps = {std::move(step)};
  auto saved = bus::SshCommands(*bus).save_ssh_task(std::move(task));
  if (!saved) throw std::runtime_error(saved.error().message());
  return saved->task.id;
}

std::string FlowExecutorTest::server_connection() {
  // Creates the connection on first use; later calls in the same test get the same id.
  if (ssh_connection) return *ssh_connection;
  ssh_connection = add_server_connection();
  return *ssh_connection;
}

std::optional<std::string> FlowExecutorTest::wait_running_task_run(const std::string& task_id) {
  std::optional<std::string> run_id;
  for (int i = 0; i < 400 && !run_id; ++i) {
    // Asks for 'running' only, so a run that ends between two polls is missed. The command has to
    // last longer than the 25 ms step.
    run_id = text("SELECT id FROM ssh_task_run WHERE task_id = ?1 AND status = 'running'", {Param(task_id)});
    if (!run_id) std::this_thread::sleep_for(25ms);
  }
  return run_id;
}

FlowExecutorTest::SleepingTaskRun FlowExecutorTest::start_sleeping_task(const core::CancelToken& token) {
  const std::string conn = server_connection();
  const std::string task = ssh_task("sleep 30");
  const FlowAction action = ssh(task, conn, Value::object());
  auto prepared = executor->prepare(action, run, false);
  EXPECT_TRUE(prepared) << (prepared ? std::string() : prepared.error().message());
  // EXPECT_TRUE does not leave the function, so this return does; the caller then gets a future
  // that is not valid and no run id.
  if (!prepared) return {};
  SleepingTaskRun started;
  // The action and snapshot are locals, so the thread owns its copies; the token and the fixture's
  // `run` are used in place. A future from std::async blocks in its destructor until the thread
  // ends, so cancel the token before dropping it.
  started.pending = std::async(std::launch::async, [this, action, snapshot = std::move(*prepared), &token] {
    return executor->execute(action, snapshot, run, token, flow::FlowPersistenceContext());
  });
  started.run_id = wait_running_task_run(task);
  return started;
}

std::string FlowExecutorTest::wait_task_status(const std::string& run_id) {
  for (int i = 0; i < 400; ++i) {
    auto status = text("SELECT status FROM ssh_task_run WHERE id = ?1", {Param(run_id)});
    // A row can read as ended while its thread still writes the log, so the run must also have
    // left the registry.
    if (status && *status != "running" && !bus->ssh().task_run_registered(run_id)) return *status;
    std::this_thread::sleep_for(50ms);
  }
  // Not a stored status: after at least 20 s of polling it makes the caller's comparison fail with
  // a readable value.
  return "still running";
}

FlowAction FlowExecutorTest::api(const std::string& id, Value arguments) {
  FlowAction action;
  action.capability = FlowCapability::Api;
  action.resource_id = id;
  action.arguments = std::move(arguments);
  return action;
}

FlowAction FlowExecutorTest::sql_action(const std::string& id, const std::string& sql) {
  FlowAction action;
  action.capability = FlowCapability::Database;
  action.resource_id = id;
  action.arguments = Value::object();
  action.arguments.insert("sql", Value(sql));
  return action;
}

FlowAction FlowExecutorTest::ssh(const std::string& task, const std::string& connection, Value arguments) {
  FlowAction action;
  action.capability = FlowCapability::Ssh;
  action.resource_id = task;
  action.connection_id = connection;
  action.arguments = std::move(arguments);
  return action;
}

std::string FlowExecutorTest::error_code(const core::AppError& error) {
  // Walks down to the innermost cause, stopping early at a wrapper without a source. The pointer
  // stays within the chain that `error` holds.
  const core::AppError* e = &error;
  while (e->kind() == core::ErrorKind::FlowActionFailed && e->source() != nullptr) e = e->source();
  // A 404 becomes FLOW_HTTP_STATUS_404.
  if (e->kind() == core::ErrorKind::HttpStatus) return "FLOW_HTTP_STATUS_" + std::to_string(e->http_status());
  // Such validation errors carry their code as the text, so the text is returned instead of the
  // general validation code.
  if (e->kind() == core::ErrorKind::Validation && e->text().starts_with("FLOW_")) return e->text();
  return std::string(e->code());
}

Value FlowExecutorTest::parse(std::string_view text) {
  auto v = core::json::parse(text);
  if (!v) throw std::runtime_error("bad JSON in a test: " + std::string(text));
  return std::move(*v);
}

}  // namespace ostrel::bus::testing
