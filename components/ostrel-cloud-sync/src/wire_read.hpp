// Reading helpers shared by the wire records and the payloads.
#pragma once

#include <optional>
#include <utility>

#include "ostrel/core/json.hpp"

namespace ostrel::sync::detail {

namespace json = core::json;

// Records are objects only; unknown keys are skipped.
inline constexpr json::RecordOptions kRecord{.allow_array = false, .deny_unknown = false};

// Ends a record read; `out` changes only when the whole read succeeded.
template <class T>
json::ReadStatus finish(json::RecordReader& r, T& staged, T& out) {
  if (auto s = r.finish(); !s) return s;
  out = std::move(staged);
  return {};
}

// A JSON value kept whole: null is absent; objects are held in key order with no memory of
// their text order (a key repeated in them kept its last value at parse time).
inline json::ReadStatus read_free_value(const json::Value& v, std::optional<json::Value>& out) {
  if (v.is_null())
    out.reset();
  else
    out = v.sorted();
  return {};
}

}  // namespace ostrel::sync::detail
