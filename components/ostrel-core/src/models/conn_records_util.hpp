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

}  // namespace ostrel::core::models::detail
