#include "task_log.hpp"
#include "bus_names.hpp"

#include <fmt/format.h>

#include "ostrel/paths/paths.hpp"

namespace ostrel::bus::core_commands {

core::Result<std::filesystem::path> task_log_dir() {
  auto paths = paths::resolve_ostrel_paths();
  if (!paths) {
    return core::fail(AppError::config(fmt::format("failed to resolve SSH task log path: {}", paths.error().message)));
  }
  return paths->logs_dir / "tasks";
}

}  // namespace ostrel::bus::core_commands
