// What the desktop command benchmarks share: one program's worth of state over a temporary
// data folder (the unified runtime with an in-memory keychain, the app state, a worker pool
// of two and the dispatcher over the page's command table), and the loop that sends one page
// command through it and waits for the reply.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fakes.hpp"
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/runtime.hpp"
#include "ostrel/app/worker_pool.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/desktop/commands.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/workspace/workspace.hpp"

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

struct CommandProgram {
  // Declared first: removed after everything that has the database open.
  std::optional<TemporaryFolder> folder;
  ostrel::app::testing::FakeApp shell;
  std::unique_ptr<ostrel::app::AppState> state;
  std::unique_ptr<ostrel::app::CommandPools> pools;
  std::unique_ptr<ostrel::app::Dispatcher> dispatcher;
  std::string workspace_id;  // the active workspace's

  // Opens the program over a new temporary folder named from `prefix`, removed when the
  // program ends; the reason when it could not, else empty.
  std::string open(std::string_view prefix) {
    using namespace ostrel;
    folder.emplace(prefix);
    if (folder->path.empty()) return "no temporary folder";
    ::setenv("OSTREL_DATA_DIR", (folder->path / "data").c_str(), 1);
    auto runtime = app::initialize_unified_runtime({.keychain = secrets::memory_keychain()});
    if (!runtime) return runtime.error().message();
    state = app::make_app_state(std::move(runtime->command_bus), app::app_config(), std::nullopt, shell);
    pools = std::make_unique<app::CommandPools>(app::CommandPoolSizes{.quick = 2, .long_work = 2, .control = 1});
    dispatcher = std::make_unique<app::Dispatcher>(*state, shell, *pools, desktop::command_table());
    auto workspaces = state->command_bus.workspaces().state();
    if (!workspaces) return workspaces.error().message();
    workspace_id = workspaces->active_workspace_id;
    return {};
  }
};

// Each iteration dispatches `command` with the arguments `args_json` and waits for its reply;
// a failed reply stops the run.
inline void time_command(benchmark::State& state, const CommandProgram& program, std::string_view command,
                         const std::string& args_json) {
  using namespace ostrel;
  const core::json::Value args = *core::json::parse(args_json);
  for (auto _ : state) {
    auto responder = std::make_shared<app::testing::RecordingResponder>();
    program.dispatcher->dispatch({std::string(command), args, responder});
    auto answer = responder->wait();
    if (!answer || !answer->first) return state.SkipWithError("the command failed");
    benchmark::DoNotOptimize(answer);
  }
}

}  // namespace desktop_bench
