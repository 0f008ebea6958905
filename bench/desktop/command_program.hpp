// What the desktop command benchmarks share: one program's worth of state over a temporary
// data folder (the unified runtime with an in-memory keychain, the program's logging into the
// folder's log files, the app state, the command pools and the dispatcher over the page's
// command table), and the call of one page command as the window makes it: the page's message
// text read, the command dispatched, and the reply's script written on the worker as the page
// link writes it, handed back to the calling thread.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fakes.hpp"
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/runtime.hpp"
#include "ostrel/app/worker_pool.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/desktop/commands.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "shell/call_message.hpp"
#include "shell/reply_script.hpp"

namespace desktop_bench {

// The text as a JSON string literal, for the arguments of a command.
inline std::string json_text(const std::string& s) {
  return ostrel::core::json::to_string(ostrel::core::json::Value(s));
}

// A new folder under the temporary directory (TMPDIR), removed with everything in it at the
// end; empty when none could be made.
struct TemporaryFolder {
  std::filesystem::path path;
  explicit TemporaryFolder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// What the page link does with the answer of a call whose reply carries no secret: the value
// mended to UTF-8, its long strings put on a shelf beside the script, and the script the page
// evaluates; the calling thread waits for that script.
class PageReply final : public ostrel::app::Responder {
 public:
  explicit PageReply(std::int64_t id) : id_(id) {}
  void resolve(ostrel::core::json::Value value) override { answer(true, std::move(value)); }
  void reject(ostrel::core::json::Value error) override { answer(false, std::move(error)); }

  // Whether the call succeeded and its script; nullopt after the timeout.
  std::optional<std::pair<bool, std::string>> wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    ostrel::core::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!answer_) {
      if (!cv_.wait_until(mu_, deadline)) break;
    }
    return answer_;
  }

 private:
  void answer(bool ok, ostrel::core::json::Value value) {
    using namespace ostrel::desktop;
    std::string script;
    if (!ok) {
      script = reply_script(id_, ok, value);
    } else {
      if (!is_valid_utf8_value(value)) mend_utf8(value);
      auto lifted = lift_long_strings(value, kParcelBytes);
      if (lifted.empty()) {
        script = reply_script(id_, ok, value);
      } else {
        auto parcels = ostrel::core::json::Value::array();
        for (Parcel& p : lifted) {
          auto entry = ostrel::core::json::Value::object();
          entry["path"] = std::move(p.path);
          entry["token"] = shelf_.put(std::move(p.text));
          parcels.push_back(std::move(entry));
        }
        script = reply_script(id_, ok, value, &parcels);
      }
    }
    ostrel::core::MutexLock lock(mu_);
    if (!answer_) answer_.emplace(ok, std::move(script));
    cv_.notify_all();
  }

  const std::int64_t id_;
  ostrel::desktop::ParcelShelf shelf_;
  ostrel::core::Mutex mu_;
  ostrel::core::CondVar cv_;
  std::optional<std::pair<bool, std::string>> answer_ OSTREL_GUARDED_BY(mu_);
};

struct CommandProgram {
  // Declared first: removed after everything that has the database open.
  std::optional<TemporaryFolder> folder;
  ostrel::app::testing::FakeApp shell;
  std::unique_ptr<ostrel::app::AppState> state;
  std::unique_ptr<ostrel::app::CommandPools> pools;
  std::unique_ptr<ostrel::app::Dispatcher> dispatcher;
  std::string workspace_id;  // the active workspace's

  // Opens the program over a new temporary folder named from `prefix`, removed when the
  // program ends, with pools of the sizes given; the reason when it could not, else empty.
  std::string open(std::string_view prefix,
                   ostrel::app::CommandPoolSizes sizes = {.quick = 2, .long_work = 2, .control = 1}) {
    using namespace ostrel;
    folder.emplace(prefix);
    if (folder->path.empty()) return "no temporary folder";
    ::setenv("OSTREL_DATA_DIR", (folder->path / "data").c_str(), 1);
    auto runtime = app::initialize_unified_runtime({.keychain = secrets::memory_keychain()});
    if (!runtime) return runtime.error().message();
    const app::OstrelAppConfig config = app::app_config();
    // As the window does: every command's trace lines go to the log file.
    state = app::make_app_state(std::move(runtime->command_bus), config, app::initialize_logging(config), shell);
    pools = std::make_unique<app::CommandPools>(sizes);
    dispatcher = std::make_unique<app::Dispatcher>(*state, shell, *pools, desktop::command_table());
    auto workspaces = state->command_bus.workspaces().state();
    if (!workspaces) return workspaces.error().message();
    workspace_id = workspaces->active_workspace_id;
    return {};
  }

  // Calls `command` with the arguments `args_json` (a JSON object's text) as the page does,
  // under the next call id, and waits for the reply's script; false when the call failed or
  // gave no answer.
  bool call(std::string_view command, std::string_view args_json) {
    using namespace ostrel;
    const std::int64_t id = ++last_call_id;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + json_text(std::string(command)) +
                          ",\"args\":" + std::string(args_json) + "}";
    desktop::CallMessage read = desktop::read_call_message(message);
    if (!read.id || !read.error.empty()) return false;
    auto responder = std::make_shared<PageReply>(*read.id);
    if (!dispatcher->dispatch({std::move(read.cmd), std::move(read.args), responder})) return false;
    auto answer = responder->wait();
    return answer && answer->first;
  }

 private:
  std::int64_t last_call_id = 0;
};

// Each iteration calls `command` with the arguments `args_json` and waits for its reply; a
// failed reply stops the run.
inline void time_command(benchmark::State& state, CommandProgram& program, std::string_view command,
                         const std::string& args_json) {
  for (auto _ : state) {
    if (!program.call(command, args_json)) return state.SkipWithError("the command failed");
  }
}

}  // namespace desktop_bench
