// Enumerations of the flow records and the reading helpers they share.
#include "models/flow/io.hpp"

#include <array>
#include <unordered_map>

namespace ostrel::core::models::flow {
namespace detail {

using json::Value;

json::ReadResult<std::size_t> read_unit_variant(const Value& v, std::string_view enum_name,
                                                std::span<const std::string_view> wires) {
  auto find = [&](std::string_view name) -> json::ReadResult<std::size_t> {
    for (std::size_t i = 0; i < wires.size(); ++i)
      if (wires[i] == name) return i;
    return std::unexpected(json::unknown_variant(name, std::vector<std::string_view>(wires.begin(), wires.end())));
  };
  if (v.is_string()) return find(v.as_string());
  if (v.is_object()) {
    const json::Object& object = v.as_object();
    const auto* order = object.source_order();
    // A key repeated in the text makes two members even though the object keeps one.
    if (object.size() != 1 || (order != nullptr && order->size() != 1))
      return std::unexpected(json::invalid_value(v, "map with a single key"));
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

std::vector<Entry> visit_entries(const json::Object& object) {
  std::vector<Entry> entries;
  const auto* order = object.source_order();
  if (order != nullptr) {
    // The text order describes the object only while it names exactly its keys.
    std::unordered_map<std::string_view, std::size_t> remaining;
    for (const std::string& key : *order) ++remaining[key];
    bool usable = remaining.size() == object.size();
    for (const auto& [key, count] : remaining)
      if (!object.contains(key)) usable = false;
    if (usable) {
      entries.reserve(order->size());
      for (const std::string& key : *order) {
        const bool last = --remaining[key] == 0;
        entries.push_back(Entry{key, last ? object.find(key) : nullptr, last});
      }
      return entries;
    }
  }
  entries.reserve(object.size());
  for (const json::Member& member : object) entries.push_back(Entry{member.key, &member.value, true});
  return entries;
}

}  // namespace detail

namespace {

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
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view();
}

}  // namespace

std::string_view wire_name(FlowCapability v) noexcept { return name_of(kCapabilities, v); }
std::string_view wire_name(FlowOperator v) noexcept { return name_of(kOperators, v); }
std::string_view wire_name(FlowProbeErrorPolicy v) noexcept { return name_of(kProbeErrorPolicies, v); }
std::string_view wire_name(FlowIntervalStrategy v) noexcept { return name_of(kIntervalStrategies, v); }
std::string_view wire_name(FlowInputType v) noexcept { return name_of(kInputTypes, v); }
std::string_view wire_name(FlowInitiator v) noexcept { return name_of(kInitiators, v); }
std::string_view wire_name(FlowRunStatus v) noexcept { return name_of(kRunStatuses, v); }
std::string_view wire_name(FlowStepRunStatus v) noexcept { return name_of(kStepRunStatuses, v); }

std::optional<FlowRunStatus> flow_run_status_from_wire(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kRunStatuses.size(); ++i)
    if (kRunStatuses[i] == text) return static_cast<FlowRunStatus>(i);
  return std::nullopt;
}

json::Value to_json(FlowCapability v) { return json::Value(wire_name(v)); }
json::Value to_json(FlowOperator v) { return json::Value(wire_name(v)); }
json::Value to_json(FlowProbeErrorPolicy v) { return json::Value(wire_name(v)); }
json::Value to_json(FlowIntervalStrategy v) { return json::Value(wire_name(v)); }
json::Value to_json(FlowInputType v) { return json::Value(wire_name(v)); }
json::Value to_json(FlowInitiator v) { return json::Value(wire_name(v)); }
json::Value to_json(FlowRunStatus v) { return json::Value(wire_name(v)); }
json::Value to_json(FlowStepRunStatus v) { return json::Value(wire_name(v)); }

json::ReadStatus from_json(const json::Value& v, FlowCapability& out) {
  return detail::read_unit_enum(v, "FlowCapability", kCapabilities, out);
}
json::ReadStatus from_json(const json::Value& v, FlowOperator& out) {
  return detail::read_unit_enum(v, "FlowOperator", kOperators, out);
}
json::ReadStatus from_json(const json::Value& v, FlowProbeErrorPolicy& out) {
  return detail::read_unit_enum(v, "FlowProbeErrorPolicy", kProbeErrorPolicies, out);
}
json::ReadStatus from_json(const json::Value& v, FlowIntervalStrategy& out) {
  return detail::read_unit_enum(v, "FlowIntervalStrategy", kIntervalStrategies, out);
}
json::ReadStatus from_json(const json::Value& v, FlowInputType& out) {
  return detail::read_unit_enum(v, "FlowInputType", kInputTypes, out);
}
json::ReadStatus from_json(const json::Value& v, FlowInitiator& out) {
  return detail::read_unit_enum(v, "FlowInitiator", kInitiators, out);
}
json::ReadStatus from_json(const json::Value& v, FlowRunStatus& out) {
  return detail::read_unit_enum(v, "FlowRunStatus", kRunStatuses, out);
}
json::ReadStatus from_json(const json::Value& v, FlowStepRunStatus& out) {
  return detail::read_unit_enum(v, "FlowStepRunStatus", kStepRunStatuses, out);
}

}  // namespace ostrel::core::models::flow
