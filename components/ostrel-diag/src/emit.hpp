// Formatting and emission of one event through the installed logger.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "ostrel/diag/diag.hpp"

namespace ostrel::diag::detail {

struct Field {
  std::string_view key;
  std::variant<std::string_view, std::uint64_t> value;
};

// Whether an event at `level` would be written (logging set up and the filter passes).
bool enabled(LogLevel level) noexcept;
// Writes one event line with the fields in order; nothing when not enabled.
void emit(LogLevel level, std::initializer_list<Field> fields);
// The written distribution of the logging identity ("standard" before set-up).
std::string_view current_distribution() noexcept;

}  // namespace ostrel::diag::detail
