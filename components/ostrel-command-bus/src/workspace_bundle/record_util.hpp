// Helpers shared by the bundle record sources.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"

namespace ostrel::bus::workspace_bundle::schema::detail {

namespace json = core::json;

// Every bundle record: unknown keys refused, the array form accepted.
inline constexpr json::RecordOptions kStrict{.allow_array = true, .deny_unknown = true};

template <class T, class Fill>
json::ReadStatus read_strict(const json::Value& v, std::string_view name,
                             std::initializer_list<std::string_view> fields, T& out, Fill&& fill) {
  return core::models::read_record(v, name, fields, out, std::forward<Fill>(fill), kStrict);
}

}  // namespace ostrel::bus::workspace_bundle::schema::detail
