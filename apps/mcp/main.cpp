// ostrel-mcp: the MCP server a coding assistant starts as a child process. Standard output
// carries protocol messages only; start-up and run failures are one line on standard error
// and exit status 1.
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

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

// Takes SIGINT and SIGTERM: the adapter is shut down and the process ends at once with
// status 0, whatever runs.
void start_signal_thread(std::shared_ptr<LocalCommandBusAdapter> adapter) {
  const sigset_t signals = stop_signals();
  std::promise<void> ready;
  std::future<void> started = ready.get_future();
  std::thread([signals, adapter = std::move(adapter), ready = std::move(ready)]() mutable {
    ready.set_value();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {}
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
  if (mode == ostrel::mcp::StorageMode::Persistent) logging = start_logging();

  // Writing to a client that went away is a broken pipe, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  auto adapter = LocalCommandBusAdapter::from_storage_mode(mode);
  if (!adapter) {
    std::fprintf(stderr, "ostrel-mcp failed to initialize command bus: %s: %s\n", adapter.error().code.c_str(),
                 adapter.error().message.c_str());
    return 1;
  }
  start_signal_thread(*adapter);

  const auto idle_limit = ostrel::mcp::idle_limit_from_env();
  auto server = std::make_shared<const ostrel::mcp::McpServer>(*adapter);
  ostrel::mcp::stdio_transport::FdOutput output(1);
  auto result = ostrel::mcp::stdio_transport::run(std::move(server), 0, output, idle_limit);
  (*adapter)->shutdown();
  if (!result) {
    std::fprintf(stderr, "ostrel-mcp stdio server failed: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
