// Time from starting an SSH task run (one command step, ed25519 key, the OpenSSH server of
// scripts/with-services.sh) to its opening run event, to the first output event of the
// step, and to the end of the run. Report only: the counters give the three means.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/storage/local_db.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset, so value_or defaults apply in both cases.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

void BM_SshTaskRunFirstEvents(benchmark::State& state) {
  auto port = env("OSTREL_TEST_SSH_PORT");
  auto key_dir = env("OSTREL_TEST_SSH_KEY_DIR");
  // Without a server the benchmark reports itself as skipped, before any database or folder is
  // touched.
  if (!port || !key_dir) {
    state.SkipWithError("needs OSTREL_TEST_SSH_PORT (run under scripts/with-services.sh)");
    return;
  }
  using ostrel::core::sqlite::Param;
  auto db = ostrel::storage::LocalDb::connect_ephemeral();
  const std::string key_json = "{\"keyPath\":\"" + *key_dir + "/id_ed25519\"}";
  // The || chain stops at the first failure, so nothing runs on a database that did not open. The
  // order matters: the workspace row comes first, then connection 'c' that names it, then the
  // ssh_connections row that names 'c'.
  if (!db || !db->migrate() ||
      !db->execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w', 'w', 'x', 'x')") ||
      !db->execute("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, created_at, "
                   "updated_at) VALUES ('c', 'w', 'ssh', 'c', ?1, ?2, 'x', 'x')",
                   {Param(env("OSTREL_TEST_SSH_HOST").value_or("127.0.0.1")), Param(std::stoi(*port))}) ||
      !db->execute("INSERT INTO ssh_connections (connection_id, username, auth_method, config_json) VALUES ('c', ?1, "
                   "'private-key', ?2)",
                   {Param(env("OSTREL_TEST_SSH_USER").value_or("")), Param(key_json)})) {
    state.SkipWithError("no database");
    return;
  }
  // The process id in the name keeps benchmark processes running side by side out of each other's
  // logs.
  const auto logs = std::filesystem::temp_directory_path() / ("ostrel-task-bench-" + std::to_string(::getpid()));
  ostrel::ssh::SshService service =
      ostrel::ssh::SshService(*db, ostrel::secrets::SecretStore::in_memory("ostrel")).with_task_log_dir(logs);
  ostrel::core::models::SshTaskSaveInput task;
  task.workspace_id = "w";
  task.name = "bench";
  ostrel::core::models::SshTaskStepInput step;
  step.step_type = "command";
  auto config = ostrel::core::json::Value::object();
  config.insert("command", ostrel::core::json::Value("echo ready"));
  step.config_json = std::move(config);
  task.steps.push_back(std::move(step));
  std::string task_id;
  {
    // The in-memory pool has one connection: the transaction gives it back at the end.
    auto tx = db->begin();
    if (!tx) {
      state.SkipWithError("no transaction");
      return;
    }
    auto saved = ostrel::ssh::SshService::save_task_on(**tx, ostrel::core::domain::CommandContext::local("bench"),
                                                       std::move(task));
    // The id is taken only once the commit has succeeded, so every timed run names a stored task.
    if (!saved || !tx->commit()) {
      state.SkipWithError("no task");
      return;
    }
    task_id = saved->value.task.id;
  }

  // mu guards the three time points below, which the callback writes and the timing loop resets
  // and reads.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> opened, output, finished;
  service.set_task_run_callback([&](const std::string& text) {
    // The clock is read before the lock, so waiting for mu does not add to the measured time.
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    // Whatever event comes first sets this, so opened has a value whenever finished has one.
    if (!opened) opened = now;
    // The match is on the serialized text, including the comma after the kind and no spaces. A
    // change in how events are written would leave output unset.
    if (!output && text.find("\"kind\":\"output\",") != std::string::npos &&
        text.find("\"stream\":\"stdout\"") != std::string::npos) {
      output = now;
    }
    // A run event still marked running only opens the run; one with any other status ends it,
    // failures included.
    if (text.find("\"kind\":\"run\",") != std::string::npos &&
        text.find("\"status\":\"running\"") == std::string::npos) {
      finished = now;
    }
    cv.notify_all();
  });
  ostrel::core::models::SshTaskRunInput input;
  input.workspace_id = "w";
  input.task_id = task_id;
  input.connection_id = "c";
  double to_open = 0, to_output = 0, to_end = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    {
      // Cleared before the start is taken, or the first-event checks would keep the times of the
      // previous run.
      std::lock_guard lock(mu);
      opened.reset();
      output.reset();
      finished.reset();
    }
    const auto start = Clock::now();
    auto run = service.run_task(input, true);
    if (!run) {
      state.SkipWithError(run.error().message().c_str());
      return;
    }
    std::unique_lock lock(mu);
    // The predicate is tested before waiting, so a run that ended before this point is not missed.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished.has_value(); })) {
      state.SkipWithError("run did not finish");
      return;
    }
    // The background run removes itself from the running map right after the closing event.
    while (service.task_run_registered(run->id)) {
      // mu is released while yielding so that a callback can still get in, and is held again for
      // the reads below.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    to_open += std::chrono::duration<double, std::milli>(*opened - start).count();
    // A run without stdout counts its end instead: opened at 3 ms and finished at 40 ms adds 40
    // here.
    to_output += std::chrono::duration<double, std::milli>(output.value_or(*finished) - start).count();
    to_end += std::chrono::duration<double, std::milli>(*finished - start).count();
    ++n;
  }
  state.counters["to_opening_event_ms"] = to_open / static_cast<double>(n);
  state.counters["to_first_output_ms"] = to_output / static_cast<double>(n);
  state.counters["to_run_end_ms"] = to_end / static_cast<double>(n);
  // With the error code overload, a folder that cannot be removed does not throw and the counters
  // stand.
  std::error_code ec;
  std::filesystem::remove_all(logs, ec);
}
BENCHMARK(BM_SshTaskRunFirstEvents)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
