// The data directory's logs folder, resolved the way both programs resolve their data
// paths: OSTREL_DATA_DIR, else the storage profile's folder in the home directory.
#pragma once

#include <filesystem>
#include <string>

#include "ostrel/core/app_error.hpp"

namespace ostrel::bus::detail {

// Creates nothing. The error text is the resolver's own message.
std::expected<std::filesystem::path, std::string> resolve_logs_dir();

}  // namespace ostrel::bus::detail
