// The rule shared by the engine's names (workspaces, environments): trimmed, not empty, and
// at most a number of characters, on one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/line_text.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::workspace {

// The trimmed name; `what` names the thing in the error ("workspace", "environment").
inline core::Result<std::string> trimmed_name(std::string_view name, std::string_view what, std::size_t max_chars) {
  std::string_view trimmed = core::text::trim(name);
  if (trimmed.empty()) return core::fail(core::AppError::validation(fmt::format("{} name cannot be empty", what)));
  if (core::text::char_count(trimmed) > max_chars) {
    return core::fail(
        core::AppError::validation(fmt::format("{} name must be {} characters or fewer", what, max_chars)));
  }
  OSTREL_TRY(core::text::single_line(trimmed, fmt::format("{} name", what)));
  return std::string(trimmed);
}

}  // namespace ostrel::workspace
