#include "task_log.hpp"

#include <fmt/format.h>

#include "paths.hpp"

namespace ostrel::bus::core_commands {

using core::AppError;

core::Result<std::filesystem::path> task_log_dir() {
  auto logs = detail::resolve_logs_dir();
  if (!logs) return core::fail(AppError::config(fmt::format("failed to resolve SSH task log path: {}", logs.error())));
  return *logs / "tasks";
}

}  // namespace ostrel::bus::core_commands
