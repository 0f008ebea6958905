// The fixture of SSH task run tests: a task saved in workspace w1, runs on the loopback
// OpenSSH server through connection c1, and the run events the callback received.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "ostrel/core/id.hpp"
#include "ostrel/core/mutex.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"
#include "ssh_test_support.hpp"

namespace ostrel::ssh::task_testing {

using namespace std::chrono_literals;
using core::json::Value;
namespace fs = std::filesystem;

// Builds a step whose configuration holds just the keys in use: an empty dir leaves
// workingDirectory out and a false cont leaves continueOnError out, while timeoutSeconds is always
// written. The step's name, id and position keep their defaults.
inline SshTaskStepInput command(std::string cmd, std::string dir = {}, std::uint64_t timeout = 300, bool cont = false) {
  SshTaskStepInput s;
  s.step_type = "command";
  auto config = Value::object();
  config.insert("command", Value(std::move(cmd)));
  if (!dir.empty()) config.insert("workingDirectory", Value(std::move(dir)));
  config.insert("timeoutSeconds", Value(timeout));
  if (cont) config.insert("continueOnError", Value(true));
  s.config_json = std::move(config);
  return s;
}

// A test saves a task with save, starts it with run and polls with wait_finished. Meanwhile the
// callback set in SetUp collects the events that event_summary turns into comparable text.
class TaskRunTest : public testing::SshDbTest {
 protected:
  void SetUp() override {
    SshDbTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    service_.emplace(SshService(*db_, secret_store_).with_task_log_dir(logs_.path() / "logs" / "tasks"));
    service().set_task_run_callback([this](const std::string& text) {
      core::MutexLock lock(mu_);
      events_.push_back(core::json::parse(text).value());
    });
    // Without the environment variables the rows below still go in with placeholder values, so
    // tests that never connect run without a server. Those that connect begin with
    // OSTREL_REQUIRE_ENV.
    const std::string key = env("OSTREL_TEST_SSH_KEY_DIR").value_or("/nonexistent") + "/id_ed25519";
    ASSERT_TRUE(db_->execute("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, "
                             "created_at, updated_at) VALUES ('c1', 'w1', 'ssh', 'c1', ?1, ?2, "
                             "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
                             {Param(env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1")),
                              Param(std::stoi(env("OSTREL_TEST_SSH_PORT").value_or("22")))}));
    ASSERT_TRUE(db_->execute(
        "INSERT INTO ssh_connections (connection_id, username, auth_method, config_json) VALUES "
        "('c1', ?1, 'private-key', ?2)",
        {Param(env("OSTREL_TEST_SSH_USER").value_or("u")), Param(std::string("{\"keyPath\":\"" + key + "\"}"))}));
  }

  // Commits its own transaction, so the task is stored before run looks it up. A refused save
  // fails the test and gives an empty id.
  std::string save(std::vector<SshTaskStepInput> steps, std::string name = "Deploy") {
    SshTaskSaveInput input;
    input.workspace_id = "w1";
    input.name = std::move(name);
    input.default_connection_id = "c1";
    input.steps = std::move(steps);
    auto tx = db_->begin().value();
    auto saved = SshService::save_task_on(*tx, core::domain::CommandContext::local("test"), std::move(input));
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(tx.commit());
    return saved ? saved->value.task.id : std::string();
  }

  // Returns once the run has started, not when it has ended. The secrets are names of inputs, not
  // their values.
  SshTaskRun run(const std::string& task_id, std::map<std::string, std::string> inputs = {}, bool by_person = true,
                 std::vector<std::string> secrets = {}) {
    core::models::SshTaskRunInput input;
    input.workspace_id = "w1";
    input.task_id = task_id;
    input.inputs = std::move(inputs);
    input.secret_input_names = std::move(secrets);
    auto started = service().run_task(input, by_person);
    EXPECT_TRUE(started) << started.error().message();
    return started ? *started : SshTaskRun{};
  }

  // Waits about 30 s at most (600 rounds of 50 ms). Both conditions count: the row must hold a
  // final status and the run must have left the service's register, since tests then expect a
  // cancel to find nothing. On giving up it returns the row it was handed.
  SshTaskRun wait_finished(const SshTaskRun& run) {
    for (int i = 0; i < 600; ++i) {
      auto row = service().get_task_run("w1", run.id);
      if (row && row->status != "running" && !service().task_run_registered(run.id)) return *row;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "run did not finish";
    return run;
  }

  // (kind, status or stream, data or error) of the callback's events.
  std::vector<std::string> event_summary() {
    core::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      const auto& o = e.as_object();
      // An absent key or a value that is not a string reads as "-", so a step event without an
      // error becomes "step running -".
      auto text = [&](const char* key) {
        const Value* v = o.find(key);
        return v && v->is_string() ? v->as_string() : std::string("-");
      };
      out.push_back(
          text("kind") + " " +
          (text("kind") == "output" ? text("stream") + " " + text("data") : text("status") + " " + text("error")));
    }
    return out;
  }

  // A command run on the test server by OpenSSH's own client, apart from the runs under test.
  storage::testing::CommandResult remote(const std::string& command) {
    return remote_as(env("OSTREL_TEST_SSH_USER").value_or("u"), env("OSTREL_TEST_SSH_PORT").value_or("22"), command);
  }
  // The same as another account, on a server of that port on the test host.
  storage::testing::CommandResult remote_as(const std::string& user, const std::string& port,
                                            const std::string& command) {
    const std::string key = env("OSTREL_TEST_SSH_KEY_DIR").value_or("/nonexistent") + "/id_ed25519";
    // The local shell takes the quoted command as one word, and the remote login shell then
    // interprets it. BatchMode makes ssh fail rather than ask, and -F /dev/null keeps the user's
    // own settings out.
    return storage::testing::run_command(
        "ssh -F /dev/null -n -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o LogLevel=ERROR -i " +
        storage::testing::quote(key) + " -p " + port + " " +
        storage::testing::quote(user + "@" + env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1")) + " " +
        storage::testing::quote(command) + " 2>&1");
  }

  // Whether a process whose command line holds `pattern` runs on the server. "[s]leep"
  // keeps pgrep from matching the shell that runs it, whose command line holds the
  // pattern too.
  bool remote_process_alive(const std::string& pattern) {
    // The pattern must not be empty, as substr(1) would throw. "123" is sent as "[1]23", which
    // matches the text 123 but not itself.
    const auto found =
        remote("pgrep -f " + storage::testing::quote("[" + pattern.substr(0, 1) + "]" + pattern.substr(1)));
    // pgrep exits with 0 for a match and 1 for none. Any other status, such as ssh's 255 when it
    // cannot connect, must not pass for "no process".
    EXPECT_TRUE(found.exit_code == 0 || found.exit_code == 1) << found.output;
    return found.exit_code == 0;
  }

  // Run logs go to logs/tasks below it; tests put their working directories and marker files
  // directly inside.
  storage::testing::TempDir logs_;
  core::Mutex mu_;
  // Kept in order of arrival over all runs of a test, so a test with several runs clears it before
  // each.
  std::vector<Value> events_ OSTREL_GUARDED_BY(mu_);
};

}  // namespace ostrel::ssh::task_testing
