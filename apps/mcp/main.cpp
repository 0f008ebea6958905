// ostrel-mcp: the MCP server a coding assistant starts as a child process. Standard output
// carries protocol messages only; start-up and run failures are one line on standard error
// and exit status 1.
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "ostrel/core/cancel.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/mcp/adapter.hpp"
#include "ostrel/mcp/server.hpp"
#include "ostrel/mcp/settings.hpp"
#include "ostrel/mcp/transport.hpp"
#include "ostrel/paths/paths.hpp"

namespace {

using ostrel::mcp::LocalCommandBusAdapter;

// Persistent mode only, best effort: no guard (and nothing said) when the data folders or
// the log file cannot be made.
std::optional<ostrel::diag::LoggingGuard> start_logging() {
  auto paths = ostrel::paths::initialize_ostrel_storage();
  if (!paths) return std::nullopt;
  auto config = ostrel::diag::LoggingConfig::unified_dev(std::move(paths->logs_dir));
  config.app_name = "ostrel-mcp";
  config.version = ostrel::mcp::kServerVersion;
  auto guard = ostrel::diag::init_logging(std::move(config));
  if (!guard) return std::nullopt;
  return std::move(*guard);
}

// Persistent mode works on the database that Ostrel made on its first start; before that
// there is nothing to work on, and nothing is created. True when the database is there (or
// the paths do not resolve, which the adapter's start reports).
bool ostrel_has_started() {
  auto paths = ostrel::paths::resolve_ostrel_paths();
  if (!paths) return true;
  std::error_code ec;
  if (std::filesystem::exists(paths->database_path, ec) || ec) return true;
  std::fprintf(stderr,
               "ostrel-mcp: Ostrel has not been started on the data folder %s yet. Start Ostrel once first, or set "
               "OSTREL_MCP_STORAGE_MODE=ephemeral to run without it.\n",
               paths->data_dir.c_str());
  return false;
}

// SIGINT and SIGTERM, blocked before any thread exists so that every thread inherits the
// mask; a signal that comes early stays pending until the signal thread takes it.
sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

void block_stop_signals() {
  const sigset_t signals = stop_signals();
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    std::fputs("install SIGINT handler\n", stderr);
    std::abort();
  }
}

// Takes SIGINT and SIGTERM: cancels `stop`, on which the transport cancels the running call
// (its statements and remote commands) and waits up to 2 s for it to end, writing nothing
// more, and cancels the runs started in the background, which main then waits for up to 2 s
// before it ends the process with status 0. Should main not get there, the process ends with
// status 0 shortly after those waits all the same.
void start_signal_thread(std::shared_ptr<LocalCommandBusAdapter> adapter, ostrel::core::CancelToken stop) {
  const sigset_t signals = stop_signals();
  std::promise<void> ready;
  std::future<void> started = ready.get_future();
  std::thread([signals, adapter = std::move(adapter), stop = std::move(stop), ready = std::move(ready)]() mutable {
    ready.set_value();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {}
    stop.cancel();
    // Runs keep going in the background: cancel them now, main waits for their end.
    (void)adapter->stop_started_runs(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    adapter->shutdown();
    std::_Exit(0);
  }).detach();
  started.wait();
}

}  // namespace

int main() {
  block_stop_signals();
  const ostrel::mcp::StorageMode mode = ostrel::mcp::storage_mode_from_env();
  std::optional<ostrel::diag::LoggingGuard> logging;
  if (mode == ostrel::mcp::StorageMode::Persistent) {
    if (!ostrel_has_started()) return 1;
    logging = start_logging();
  }

  // Writing to a client that went away is a broken pipe, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  auto adapter = LocalCommandBusAdapter::from_storage_mode(mode);
  if (!adapter) {
    std::fprintf(stderr, "ostrel-mcp failed to initialize command bus: %s: %s\n", adapter.error().code.c_str(),
                 adapter.error().message.c_str());
    return 1;
  }
  ostrel::mcp::stdio_transport::Options options;
  start_signal_thread(*adapter, options.stop);

  const auto idle_limit = ostrel::mcp::idle_limit_from_env();
  auto server = std::make_shared<const ostrel::mcp::McpServer>(*adapter);
  ostrel::mcp::stdio_transport::FdOutput output(1);
  auto result = ostrel::mcp::stdio_transport::run(std::move(server), 0, output, idle_limit, options);
  // The SSH task runs and flow runs started here would die with the process mid-way.
  (void)(*adapter)->stop_started_runs(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  (*adapter)->shutdown();
  // Stopped by a signal: the end it asks for, status 0, without waiting for threads that
  // may still run.
  if (options.stop.is_cancelled()) std::_Exit(0);
  if (!result) {
    std::fprintf(stderr, "ostrel-mcp stdio server failed: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
