// Small helpers shared by the database, SSH, SFTP and SSH task record modules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models::detail {

inline json::Value string_list(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(json::Value(s));
  return json::Value(std::move(out));
}

inline AppError decode_error(std::string_view column, std::string_view what) {
  return AppError::database(fmt::format("error occurred while decoding column \"{}\": {}", column, what));
}

// A nullable integer column that must fit a signed 32-bit integer.
inline Result<std::optional<std::int32_t>> opt_i32(const sqlite::Row& row, std::string_view column) {
  auto v = row.opt_i64(column);
  if (!v) return fail(std::move(v.error()));
  if (!*v) return std::optional<std::int32_t>();
  if (**v < INT32_MIN || **v > INT32_MAX)
    return fail(decode_error(column, fmt::format("integer `{}` does not fit in i32", **v)));
  return std::optional<std::int32_t>(static_cast<std::int32_t>(**v));
}

}  // namespace ostrel::core::models::detail
