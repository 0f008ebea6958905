// JSON records read into a Result.
#pragma once

#include <utility>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"

namespace ostrel::core {

// Reads a record with the JSON module's readers; a failure becomes Serialization.
template <class T>
Result<T> from_value(const json::Value& v) {
  auto r = json::read_as<T>(v);
  if (!r) return fail(AppError::serialization(std::move(r.error().message)));
  return std::move(*r);
}

}  // namespace ostrel::core
