// Enumerations of the flow records and the reading helpers they share.
#include "models/flow/io.hpp"

#include <array>
#include <unordered_map>

namespace ostrel::core::models::flow {
namespace detail {

using json::Value;

// Accepts both spellings of a unit variant. With the operator table, "ge" and {"ge": null} both
// yield index 3, while {"ge": 1} fails because the value is not null.
json::ReadResult<std::size_t> read_unit_variant(const Value& v, std::string_view enum_name,
                                                std::span<const std::string_view> wires) {
  auto find = [&](std::string_view name) -> json::ReadResult<std::size_t> {
    for (std::size_t i = 0; i < wires.size(); ++i)
      if (wires[i] == name) return i;
    // The error carries the full table, so its message can list the accepted names.
    return std::unexpected(json::unknown_variant(name, std::vector<std::string_view>(wires.begin(), wires.end())));
  };
  if (v.is_string()) return find(v.as_string());
  if (v.is_object()) {
    const json::Object& object = v.as_object();
    // The source order may be null; then the object's size alone decides whether there is a single
    // key.
    const auto* order = object.source_order();
    // A key repeated in the text makes two members even though the object keeps one.
    if (object.size() != 1 || (order != nullptr && order->size() != 1))
      return std::unexpected(json::invalid_value(v, "map with a single key"));
    // The size check above guarantees a first member, so dereferencing begin() is valid. The name
    // is looked up before the value is tested, so an unknown name is reported first.
    const json::Member& member = *object.begin();
    auto index = find(member.key);
    if (!index) return index;
    if (!member.value.is_null()) return std::unexpected(json::invalid_type(member.value, "unit"));
    return index;
  }
  std::string expecting = "enum ";
  expecting += enum_name;
  return std::unexpected(json::invalid_type(v, expecting));
}

// The entries hold views and pointers into the object, so it must outlive them and stay unchanged
// while they are used.
std::vector<Entry> visit_entries(const json::Object& object) {
  std::vector<Entry> entries;
  const auto* order = object.source_order();
  if (order != nullptr) {
    // The text order describes the object only while it names exactly its keys.
    std::unordered_map<std::string_view, std::size_t> remaining;
    // Counts occurrences per key. For {"a":1,"b":2,"a":3} the order is a, b, a and the counts are
    // a 2, b 1.
    for (const std::string& key : *order) ++remaining[key];
    // Equal numbers of distinct keys are not enough: with one key removed and another added the
    // sizes still agree, so the loop below also checks that every named key exists.
    bool usable = remaining.size() == object.size();
    for (const auto& [key, count] : remaining)
      if (!object.contains(key)) usable = false;
    if (usable) {
      entries.reserve(order->size());
      for (const std::string& key : *order) {
        // Counting down finds the last occurrence. In the example the entries are a without a
        // value, b with 2, then a with 3.
        const bool last = --remaining[key] == 0;
        entries.push_back(Entry{key, last ? object.find(key) : nullptr, last});
      }
      return entries;
    }
  }
  // Without a usable text order, each member is listed once and marked last, so no repeat can be
  // reported from here.
  entries.reserve(object.size());
  for (const json::Member& member : object) entries.push_back(Entry{member.key, &member.value, true});
  return entries;
}

}  // namespace detail

namespace {

// In these tables a name's position is its enumerator's numeric value: name_of indexes by it and
// the reader casts the index back. Reordering a table or its enumeration alone would silently
// change meanings.
constexpr std::array<std::string_view, 3> kCapabilities{"api", "ssh", "database"};
constexpr std::array<std::string_view, 7> kOperators{"eq", "ne", "gt", "ge", "lt", "le", "in"};
constexpr std::array<std::string_view, 2> kProbeErrorPolicies{"failImmediately", "retryTransientErrors"};
constexpr std::array<std::string_view, 1> kIntervalStrategies{"fixed"};
constexpr std::array<std::string_view, 4> kInputTypes{"string", "number", "boolean", "json"};
constexpr std::array<std::string_view, 2> kInitiators{"human", "mcp"};
constexpr std::array<std::string_view, 7> kRunStatuses{"running",   "succeeded",   "failed",          "timedOut",
                                                       "cancelled", "interrupted", "validationFailed"};
constexpr std::array<std::string_view, 8> kStepRunStatuses{"pending",  "running",   "succeeded",   "failed",
                                                           "timedOut", "cancelled", "interrupted", "skipped"};

template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) noexcept {
  // A value past the end gives an empty view. A negative one becomes a very large index in the
  // cast and takes the same path.
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view();
}

}  // namespace

// A unit enumeration's wire name, writer and reader, all from its table of wire names.
#define OSTREL_FLOW_UNIT_ENUM(E, names)                                  \
  std::string_view wire_name(E v) noexcept { return name_of(names, v); } \
  json::Value to_json(E v) { return json::Value(wire_name(v)); }         \
  json::ReadStatus from_json(const json::Value& v, E& out) { return detail::read_unit_enum(v, #E, names, out); }

// The first argument is also turned into text for error messages, giving for instance "expected
// enum FlowCapability".
OSTREL_FLOW_UNIT_ENUM(FlowCapability, kCapabilities)
OSTREL_FLOW_UNIT_ENUM(FlowOperator, kOperators)
OSTREL_FLOW_UNIT_ENUM(FlowProbeErrorPolicy, kProbeErrorPolicies)
OSTREL_FLOW_UNIT_ENUM(FlowIntervalStrategy, kIntervalStrategies)
OSTREL_FLOW_UNIT_ENUM(FlowInputType, kInputTypes)
OSTREL_FLOW_UNIT_ENUM(FlowInitiator, kInitiators)
OSTREL_FLOW_UNIT_ENUM(FlowRunStatus, kRunStatuses)
OSTREL_FLOW_UNIT_ENUM(FlowStepRunStatus, kStepRunStatuses)

#undef OSTREL_FLOW_UNIT_ENUM

std::optional<FlowRunStatus> flow_run_status_from_wire(std::string_view text) noexcept {
  // The match is exact and case-sensitive: "timedOut" is found at index 3 and cast to that status,
  // while "timedout" gives nullopt. No error text is built, unlike in the JSON reader.
  for (std::size_t i = 0; i < kRunStatuses.size(); ++i)
    if (kRunStatuses[i] == text) return static_cast<FlowRunStatus>(i);
  return std::nullopt;
}

}  // namespace ostrel::core::models::flow
