// The folder of SSH task run logs.
#pragma once

#include <filesystem>

#include "ostrel/core/app_error.hpp"

namespace ostrel::bus::core_commands {

// The data directory's logs folder joined with "tasks". Creates nothing. Config "failed to
// resolve SSH task log path: {}" when the data paths cannot be resolved.
core::Result<std::filesystem::path> task_log_dir();

}  // namespace ostrel::bus::core_commands
