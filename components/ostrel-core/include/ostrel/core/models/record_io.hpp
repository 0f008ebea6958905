// Small helpers shared by the record modules: writing records and lists of records as
// compact JSON text, optional values as JSON null, and reading a record from JSON text or
// from a JSON value through a reader.
//
// A record type T provides, next to it (found by argument-dependent lookup):
//   json::Value to_json(const T&)                      // keys in declared field order
//   json::ReadStatus from_json(const json::Value&, T&) // reader, where the record has one
// either written by hand or, for a record described once (ostrel/core/record.hpp), as the
// walks of its description when its forms include them.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::models {

// The writer and reader of a described record.
template <record::Writes T>
json::Value to_json(const T& v) {
  return record::write_json(v);
}
template <record::Reads T>
json::ReadStatus from_json(const json::Value& v, T& out) {
  return record::read_json(v, out);
}

// A present value as written by its own writer, an absent one as null.
template <class T>
json::Value json_or_null(const std::optional<T>& v) {
  if (!v) return json::Value(nullptr);
  if constexpr (requires { to_json(*v); }) {
    return to_json(*v);
  } else {
    return json::Value(*v);
  }
}

// A list of records as a JSON array, in list order.
template <class T>
json::Value to_json_array(const std::vector<T>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(to_json(item));
  return json::Value(std::move(out));
}

// A record placed into an in-memory JSON value: its objects keep their keys in code-point
// order, so the value prints sorted, not in declaration order.
template <class T>
json::Value to_json_value(const T& record) {
  return to_json(record).sorted();
}

// Compact JSON text of one record.
template <class T>
std::string to_json_text(const T& record) {
  return json::to_string(to_json(record));
}

// Compact JSON text of a list of records: an array in list order ("[]" when empty).
template <class T>
std::string to_json_text(const std::vector<T>& records) {
  return json::to_string(to_json_array(records));
}

// Reads a record (or a std::vector / std::optional of records) from JSON text or bytes.
// Keys are checked for repeats within each object, as JSON text allows them.
template <class T>
json::ReadResult<T> from_json_text(std::string_view text) {
  json::ParseOptions options;
  options.keep_source_order = true;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::unexpected(json::Error{parsed.error().to_string()});
  return json::read_as<T>(*parsed);
}

// Ends a record read: the staged record replaces `out` only when the read succeeded.
template <class T>
json::ReadStatus finish_record(json::RecordReader& reader, T& staged, T& out) {
  if (auto s = reader.finish(); !s) return s;
  out = std::move(staged);
  return {};
}

// Reads a record through `fill(staged, reader)` and moves it into `out` only when the
// whole read succeeded, so a failed read never leaves a half-filled record behind.
template <class T, class Fill>
json::ReadStatus read_record(const json::Value& v, std::string_view name,
                             std::initializer_list<std::string_view> fields, T& out, Fill&& fill,
                             json::RecordOptions options = {}) {
  T staged{};
  json::RecordReader reader(v, name, fields, options);
  fill(staged, reader);
  return finish_record(reader, staged, out);
}

}  // namespace ostrel::core::models
