// Reading helpers shared by the flow record sources.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/flow.hpp"

namespace ostrel::core::models::flow::detail {

// Reads a unit enumeration: its wire name as a string, or an object whose single key is a
// wire name and whose value is null. Yields the index of the wire name.
// Errors: "unknown variant `x`, expected ...", "invalid type: ..., expected enum <name>",
// "invalid value: map, expected map with a single key", "invalid type: ..., expected unit".
json::ReadResult<std::size_t> read_unit_variant(const json::Value& v, std::string_view enum_name,
                                                std::span<const std::string_view> wires);

template <class E>
json::ReadStatus read_unit_enum(const json::Value& v, std::string_view enum_name,
                                std::span<const std::string_view> wires, E& out) {
  auto index = read_unit_variant(v, enum_name, wires);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

// One member of an object as a reader meets it. For a key given several times in the
// text, every occurrence is listed; only the last one has a value (`last` is set), the
// object holding nothing else.
struct Entry {
  std::string_view key;
  const json::Value* value = nullptr;
  bool last = true;
};

// The members of an object in visiting order: text order (repeats included) when the
// object was parsed with keep_source_order and is unchanged since, else its own order.
std::vector<Entry> visit_entries(const json::Object& object);

// Reads a node from the members of an object ("kind" anywhere among them); the step reader
// hands it the members that are not the step's own.
json::ReadStatus read_node_entries(std::span<const Entry> entries, FlowNode& out);

// A read result as the system's error: a failed read is a Serialization error.
template <class T>
Result<T> as_result(json::ReadResult<T> r) {
  if (!r) return fail(AppError::serialization(std::move(r.error().message)));
  return std::move(*r);
}

}  // namespace ostrel::core::models::flow::detail
