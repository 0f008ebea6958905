// Value helpers shared by the domain records' JSON writers.
#pragma once

#include <optional>
#include <string>

#include "ostrel/core/json.hpp"

namespace ostrel::core::domain {

// The text, or null when there is none.
inline json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace ostrel::core::domain
