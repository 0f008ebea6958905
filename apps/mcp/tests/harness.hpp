// A registry of scripted tools and a transport driven through a pipe, for the core's tests.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/mcp/call_control.hpp"
#include "ostrel/mcp/registry.hpp"
#include "ostrel/mcp/server.hpp"
#include "ostrel/mcp/transport.hpp"

namespace ostrel::mcp::testing {

namespace json = core::json;
using namespace std::chrono_literals;

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A server over a real bus on an in-memory database.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = LocalCommandBusAdapter::from_storage_mode(StorageMode::Ephemeral);
    ASSERT_TRUE(built.has_value());
    adapter = *built;
    server = std::make_shared<McpServer>(adapter);
  }

  std::shared_ptr<LocalCommandBusAdapter> adapter;
  std::shared_ptr<McpServer> server;
};

// A real bus whose saved connection is changed by someone else (the desktop, sync) at the
// worst moment: `edit` runs once, right before a statement or remote command reaches the bus
// (after `runs` others have), after the tool has read the connection for its confirmation.
class EditedBeforeRunAdapter final : public CommandBusAdapter {
 public:
  explicit EditedBeforeRunAdapter(std::shared_ptr<LocalCommandBusAdapter> inner) : inner_(std::move(inner)) {}
  void edit_before_run(std::function<void()> edit, int runs = 0) {
    edit_ = std::move(edit);
    runs_ = runs;
  }

  AdapterResult<ReadCommandResult> execute_read(const ReadCommand& c) override { return inner_->execute_read(c); }
  AdapterResult<core::models::SystemHealth> system_health() override { return inner_->system_health(); }
  AdapterResult<core::models::ApiCollection> create_api_collection(std::string_view ws,
                                                                   std::string_view name) override {
    return inner_->create_api_collection(ws, name);
  }
  AdapterResult<core::models::ApiCollection> update_api_collection(std::string_view ws, std::string_view id,
                                                                   std::string_view name) override {
    return inner_->update_api_collection(ws, id, name);
  }
  AdapterResult<std::vector<core::models::ApiCollection>> delete_api_collection(std::string_view ws,
                                                                                std::string_view id) override {
    return inner_->delete_api_collection(ws, id);
  }
  AdapterResult<std::vector<core::models::DatabaseConnection>> list_db_connections(std::string_view ws) override {
    return inner_->list_db_connections(ws);
  }
  AdapterResult<core::models::DatabaseQueryResult> execute_db_query(core::models::DatabaseQueryInput input) override {
    edited();
    return inner_->execute_db_query(std::move(input));
  }
  AdapterResult<core::models::DatabaseQueryResult> execute_db_query_read_only(
      core::models::DatabaseQueryInput input) override {
    edited();
    return inner_->execute_db_query_read_only(std::move(input));
  }
  AdapterResult<std::vector<core::models::SshConnection>> list_ssh_connections(std::string_view ws) override {
    return inner_->list_ssh_connections(ws);
  }
  AdapterResult<core::models::SshDiagnosticResult> run_ssh_command(
      const core::models::SshDiagnosticInput& input) override {
    edited();
    return inner_->run_ssh_command(input);
  }
  AdapterResult<core::models::SshDiagnosticResult> run_ssh_diagnostic(
      const core::models::SshDiagnosticInput& input) override {
    edited();
    return inner_->run_ssh_diagnostic(input);
  }

 private:
  void edited() {
    if (!edit_ || runs_-- > 0) return;
    std::exchange(edit_, nullptr)();
  }

  std::shared_ptr<LocalCommandBusAdapter> inner_;
  std::function<void()> edit_;
  int runs_ = 0;
};

// A server over EditedBeforeRunAdapter on an in-memory database.
class EditedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = LocalCommandBusAdapter::from_storage_mode(StorageMode::Ephemeral);
    ASSERT_TRUE(built.has_value());
    inner = *built;
    edited = std::make_shared<EditedBeforeRunAdapter>(inner);
    mcp = std::make_shared<McpServer>(edited);
    ws = call("ostrel.workspace.current", json::Value::object())["structuredContent"]["workspaceId"].as_string();
  }
  json::Value call(std::string_view tool, const json::Value& args) {
    auto r = mcp->call_tool(
        &(params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + json::to_string(args) + "}")));
    EXPECT_TRUE(r.has_value()) << tool;
    return r ? *r : json::Value();
  }
  void set_policy(std::string_view policy) {
    ASSERT_TRUE(bus::WorkspaceCommands(inner->bus()).update_workspace_mcp_policy(ws, policy).has_value());
  }
  // The structured error of a failed call (its text item).
  static json::Value body(json::Value result) { return parse(result["content"].as_array()[0]["text"].as_string()); }

  std::shared_ptr<LocalCommandBusAdapter> inner;
  std::shared_ptr<EditedBeforeRunAdapter> edited;
  std::shared_ptr<McpServer> mcp;
  std::string ws;
  json::Value params;
};

// An adapter no scripted tool reaches; a test adapter answers the calls it needs over it.
class NoAdapter : public CommandBusAdapter {
 public:
  AdapterResult<ReadCommandResult> execute_read(const ReadCommand&) override {
    return std::unexpected(CommandBusAdapterError{.code = "INTERNAL_ERROR", .message = "no adapter"});
  }
  AdapterResult<core::models::SystemHealth> system_health() override { return none<core::models::SystemHealth>(); }
  AdapterResult<core::models::ApiCollection> create_api_collection(std::string_view, std::string_view) override {
    return none<core::models::ApiCollection>();
  }
  AdapterResult<core::models::ApiCollection> update_api_collection(std::string_view, std::string_view,
                                                                   std::string_view) override {
    return none<core::models::ApiCollection>();
  }
  AdapterResult<std::vector<core::models::ApiCollection>> delete_api_collection(std::string_view,
                                                                                std::string_view) override {
    return none<std::vector<core::models::ApiCollection>>();
  }

 private:
  template <class T>
  static AdapterResult<T> none() {
    return std::unexpected(CommandBusAdapterError{.code = "INTERNAL_ERROR", .message = "no adapter"});
  }
};

// A gate the slow tool waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until open or the token is cancelled; true when opened.
  bool wait(const core::CancelToken& token) {
    // Registered outside the lock: on a cancelled token the callback runs at once, here.
    auto reg = token.on_cancel([this] {
      std::lock_guard l(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_ || token.is_cancelled(); });
    if (!open_) ++stopped_;
    return open_;
  }
  int entered() const { return entered_.load(); }
  // Waits that ended by cancellation.
  int stopped() const { return stopped_.load(); }
  void enter() { ++entered_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::atomic<int> entered_{0};
  std::atomic<int> stopped_{0};
};

// test.echo returns its arguments; test.slow waits (under call control) until the gate
// opens or the call is cancelled; test.stubborn ignores cancellation until the gate opens;
// test.own_deadline waits like test.slow under a deadline of its own of {"ms": n}.
inline std::shared_ptr<const McpServer> scripted_server(std::shared_ptr<Gate> gate) {
  auto allow = [](CommandBusAdapter&, std::string_view, const json::Value&) -> ToolResult<CallPolicy> {
    return CallPolicy{.environment = "dev", .risk_level = "low", .resolved_policy = "full_access"};
  };
  auto def = [](std::string name) {
    return ToolDefinition{.name = std::move(name),
                          .title = "t",
                          .description = "d",
                          .input_schema = json::Value::object(),
                          .output_schema = json::Value::object(),
                          .annotations = {}};
  };
  std::vector<RegisteredTool> tools;
  tools.push_back(
      {def("test.echo"),
       [](CommandBusAdapter&, const CallPolicy&, json::Value args) -> ToolResult<json::Value> { return args; }});
  tools.push_back(
      {def("test.slow"), [gate](CommandBusAdapter&, const CallPolicy&, json::Value args) -> ToolResult<json::Value> {
         gate->enter();
         auto r = call_control::bounded<bool>([&](const core::CancelToken& t) -> core::Result<bool> {
           if (!gate->wait(t)) return core::fail(core::AppError::api_cancelled("stopped"));
           return true;
         });
         if (!r) return std::unexpected(ToolCallError::coded(std::string(r.error().code()), r.error().text()));
         json::Value v = json::Value::object();
         v.insert("done", args);
         return v;
       }});
  tools.push_back({def("test.own_deadline"),
                   [gate](CommandBusAdapter&, const CallPolicy&, json::Value args) -> ToolResult<json::Value> {
                     gate->enter();
                     const auto ms = std::chrono::milliseconds(args["ms"].as_u64().value_or(0));
                     auto r =
                         call_control::bounded_for<bool>(ms, [&](const core::CancelToken& t) -> core::Result<bool> {
                           if (!gate->wait(t)) return core::fail(core::AppError::api_cancelled("stopped"));
                           return true;
                         });
                     if (!r)
                       return std::unexpected(ToolCallError::coded(std::string(r.error().code()), r.error().text()));
                     return json::Value("done");
                   }});
  tools.push_back(
      {def("test.stubborn"), [gate](CommandBusAdapter&, const CallPolicy&, json::Value) -> ToolResult<json::Value> {
         gate->enter();
         (void)gate->wait(core::CancelToken());
         return json::Value("finally");
       }});
  auto registry = ToolRegistry::build(std::make_shared<NoAdapter>(), std::move(tools), allow);
  EXPECT_TRUE(registry.has_value());
  return std::make_shared<const McpServer>(std::move(*registry));
}

// Collects the lines the transport writes.
class CapturedOutput final : public stdio_transport::Output {
 public:
  std::expected<bool, std::string> write_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
    changed_.notify_all();
    return true;
  }
  // The next line not yet taken, waiting up to `timeout`; empty when none came.
  std::string next(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return taken_ < lines_.size(); })) return {};
    return lines_[taken_++];
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

// The transport on a thread of its own, reading from a pipe the test writes to.
class Session {
 public:
  explicit Session(std::shared_ptr<const McpServer> server,
                   std::optional<std::chrono::steady_clock::duration> idle = {},
                   stdio_transport::Options options = {}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    thread_ = std::thread([this, server = std::move(server), idle, options] {
      auto r = stdio_transport::run(server, read_fd_, output, idle, options);
      std::lock_guard lock(mutex_);
      result_ = std::move(r);
      done_.notify_all();
    });
  }
  ~Session() {
    close_input();
    thread_.join();
    ::close(read_fd_);
  }

  void send(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    send_raw(line);
  }
  void send_raw(std::string_view bytes) {
    ASSERT_EQ(::write(write_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  }
  // The loop's result once it has returned, waiting up to `timeout`.
  std::optional<std::expected<void, std::string>> result(std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, timeout, [&] { return result_.has_value(); });
    return result_;
  }
  json::Value next() { return parse(output.next()); }

  CapturedOutput output;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::expected<void, std::string>> result_;
};

inline std::string call(std::string_view id, std::string_view tool, std::string_view args = "{}") {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
         std::string(tool) + "\",\"arguments\":" + std::string(args) + "}}";
}
inline std::string cancel(std::string_view id) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":" + std::string(id) +
         "}}";
}
inline std::string ping(std::string_view id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"method\":\"ping\"}";
}

}  // namespace ostrel::mcp::testing
