// Flow nodes: the five kinds, tagged by "kind", flat in a step or alone.
#include <algorithm>
#include <array>

#include "models/flow/io.hpp"

namespace ostrel::core::models::flow {

using json::RecordReader;
using json::Value;

namespace {

constexpr std::array<std::string_view, 5> kNodeKinds{"action", "condition", "poll", "waitUntil", "wait"};
constexpr std::string_view kKind = "kind";

// The tag: a wire name, or the member's position in declared order.
json::ReadResult<std::size_t> read_kind_tag(const Value& tag) {
  if (tag.is_string()) {
    for (std::size_t i = 0; i < kNodeKinds.size(); ++i)
      if (kNodeKinds[i] == tag.as_string()) return i;
    return std::unexpected(
        json::unknown_variant(tag.as_string(), std::vector<std::string_view>(kNodeKinds.begin(), kNodeKinds.end())));
  }
  if (tag.is_number()) {
    if (auto index = tag.as_u64()) {
      if (*index < kNodeKinds.size()) return static_cast<std::size_t>(*index);
      return std::unexpected(json::invalid_value(tag, "variant index 0 <= i < 5"));
    }
  }
  return std::unexpected(json::invalid_type(tag, "variant identifier"));
}

// The member's keys, in declared order, by kind.
constexpr std::string_view kActionKeys[] = {"action"};
constexpr std::string_view kConditionKeys[] = {"predicate", "ifTrue", "ifFalse"};
constexpr std::string_view kPollKeys[] = {"probe", "predicate", "intervalMs", "maxAttempts"};
constexpr std::string_view kWaitUntilKeys[] = {"probe",       "successWhen",      "failureWhen",     "intervalMs",
                                               "maxAttempts", "probeErrorPolicy", "intervalStrategy"};
constexpr std::string_view kWaitKeys[] = {"durationMs"};
constexpr std::span<const std::string_view> kMemberKeys[] = {kActionKeys, kConditionKeys, kPollKeys, kWaitUntilKeys,
                                                             kWaitKeys};
constexpr std::string_view kMemberNames[] = {"variant FlowNode::Action", "variant FlowNode::Condition",
                                             "variant FlowNode::Poll", "variant FlowNode::WaitUntil",
                                             "variant FlowNode::Wait"};

template <class M, class Fill>
json::ReadStatus read_member(std::size_t kind, const Value& body, FlowNode& out, Fill&& fill) {
  M member{};
  const auto keys = kMemberKeys[kind];
  json::RecordReader reader(body, kMemberNames[kind], std::vector<std::string_view>(keys.begin(), keys.end()),
                            detail::kLenient);
  fill(member, reader);
  if (auto r = reader.finish(); !r) return r;
  out.member = std::move(member);
  return {};
}

// The member's own keys, from an object holding only them or an array of its fields.
json::ReadStatus read_member_body(std::size_t kind, const Value& body, FlowNode& out) {
  using Node = FlowNode;
  switch (static_cast<FlowNodeKind>(kind)) {
    case FlowNodeKind::Action:
      return read_member<Node::Action>(kind, body, out,
                                       [](Node::Action& m, RecordReader& r) { r.required("action", m.action); });
    case FlowNodeKind::Condition:
      return read_member<Node::Condition>(kind, body, out, [](Node::Condition& m, RecordReader& r) {
        r.required("predicate", m.predicate);
        r.required("ifTrue", m.if_true);
        r.required("ifFalse", m.if_false);
      });
    case FlowNodeKind::Poll:
      return read_member<Node::Poll>(kind, body, out, [](Node::Poll& m, RecordReader& r) {
        r.required("probe", m.probe);
        r.required("predicate", m.predicate);
        r.required("intervalMs", m.interval_ms);
        r.required("maxAttempts", m.max_attempts);
      });
    case FlowNodeKind::WaitUntil:
      return read_member<Node::WaitUntil>(kind, body, out, [](Node::WaitUntil& m, RecordReader& r) {
        r.required("probe", m.probe);
        r.required("successWhen", m.success_when);
        r.optional("failureWhen", m.failure_when);
        r.required("intervalMs", m.interval_ms);
        r.optional("maxAttempts", m.max_attempts);
        r.defaulted("probeErrorPolicy", m.probe_error_policy);
        r.defaulted("intervalStrategy", m.interval_strategy);
      });
    case FlowNodeKind::Wait:
      return read_member<Node::Wait>(kind, body, out,
                                     [](Node::Wait& m, RecordReader& r) { r.required("durationMs", m.duration_ms); });
  }
  return std::unexpected(json::Error{"invalid node kind"});
}

}  // namespace

std::string_view wire_name(FlowNodeKind v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < kNodeKinds.size() ? kNodeKinds[i] : std::string_view();
}

namespace detail {

json::ReadStatus read_node_entries(std::span<const Entry> entries, FlowNode& out) {
  // First pass: the tag, read where it is met.
  std::optional<std::size_t> kind;
  bool tagged = false;
  for (const Entry& e : entries) {
    if (e.key != kKind) continue;
    if (tagged) return std::unexpected(json::duplicate_field(kKind));
    tagged = true;
    if (!e.last) continue;  // repeated in the text: reported at the repeat
    auto index = read_kind_tag(*e.value);
    if (!index) return std::unexpected(std::move(index.error()));
    kind = *index;
  }
  if (!tagged) return std::unexpected(json::missing_field(kKind));

  // The member's keys, in the order met, form its object; every other key is skipped
  // unread, so a key of another member may even be repeated.
  const auto member_keys = kMemberKeys[*kind];
  Value body = Value::object();
  std::vector<std::string> order;
  order.reserve(entries.size());
  for (const Entry& e : entries) {
    if (std::find(member_keys.begin(), member_keys.end(), e.key) == member_keys.end()) continue;
    order.emplace_back(e.key);
    if (e.value != nullptr) body.insert(std::string(e.key), *e.value);
  }
  body.as_object().set_source_order(std::move(order));
  return read_member_body(*kind, body, out);
}

}  // namespace detail

void append_node_keys(json::Object& o, const FlowNode& node) {
  o.insert(std::string(kKind), Value(wire_name(node.kind())));
  std::visit(
      [&o](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, FlowNode::Action>) {
          o.insert("action", to_json(m.action));
        } else if constexpr (std::is_same_v<M, FlowNode::Condition>) {
          o.insert("predicate", to_json(m.predicate));
          o.insert("ifTrue", m.if_true);
          o.insert("ifFalse", m.if_false);
        } else if constexpr (std::is_same_v<M, FlowNode::Poll>) {
          o.insert("probe", to_json(m.probe));
          o.insert("predicate", to_json(m.predicate));
          o.insert("intervalMs", m.interval_ms);
          o.insert("maxAttempts", m.max_attempts);
        } else if constexpr (std::is_same_v<M, FlowNode::WaitUntil>) {
          o.insert("probe", to_json(m.probe));
          o.insert("successWhen", to_json(m.success_when));
          o.insert("failureWhen", json_or_null(m.failure_when));
          o.insert("intervalMs", m.interval_ms);
          o.insert("maxAttempts", json_or_null(m.max_attempts));
          o.insert("probeErrorPolicy", to_json(m.probe_error_policy));
          o.insert("intervalStrategy", to_json(m.interval_strategy));
        } else {
          o.insert("durationMs", m.duration_ms);
        }
      },
      node.member);
}

Value to_json(const FlowNode& v) {
  Value o = Value::ordered_object();
  append_node_keys(o.as_object(), v);
  return o;
}

json::ReadStatus from_json(const Value& v, FlowNode& out) {
  if (v.is_object()) return detail::read_node_entries(detail::visit_entries(v.as_object()), out);
  if (v.is_array()) {
    const json::Array& items = v.as_array();
    if (items.empty()) return std::unexpected(json::missing_field(kKind));
    auto kind = read_kind_tag(items[0]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    Value body = Value::array();
    body.as_array().reserve(items.size() - 1);
    for (std::size_t i = 1; i < items.size(); ++i) body.push_back(items[i]);
    return read_member_body(*kind, body, out);
  }
  return std::unexpected(json::invalid_type(v, "internally tagged enum FlowNode"));
}

}  // namespace ostrel::core::models::flow
