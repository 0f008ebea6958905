// Handlers of the API client area: saved requests and their order, sends and their
// cancellation, the timeout preference, collections, folders, history, API environments, the
// multipart file pick and collection files (import and export).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "declarations.hpp"
#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::api_commands {

using app::CommandCall;
using app::Reply;

// An optional argument as the view the bus operations take.
inline std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace ostrel::desktop::api_commands
