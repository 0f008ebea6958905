// Flow nodes: the five kinds, tagged by "kind", flat in a step or alone.
#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "models/flow/io.hpp"

namespace ostrel::core::models::flow {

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

// The member kinds in declared order, each read through its description (its key list and
// reader name).
using Member = decltype(FlowNode::member);

template <class M>
json::ReadStatus read_member(const Value& body, FlowNode& out) {
  M member{};
  if (auto r = record::read_json(body, member); !r) return r;
  out.member = std::move(member);
  return {};
}

struct MemberForms {
  std::vector<std::string_view> (*keys)();
  json::ReadStatus (*read)(const Value& body, FlowNode& out);
};

template <std::size_t... I>
constexpr std::array<MemberForms, sizeof...(I)> member_forms(std::index_sequence<I...>) {
  return {MemberForms{&record::read_keys<std::variant_alternative_t<I, Member>>,
                      &read_member<std::variant_alternative_t<I, Member>>}...};
}
constexpr auto kMemberForms = member_forms(std::make_index_sequence<std::variant_size_v<Member>>{});

// The member's own keys, from an object holding only them or an array of its fields.
json::ReadStatus read_member_body(std::size_t kind, const Value& body, FlowNode& out) {
  return kMemberForms[kind].read(body, out);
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
  const auto member_keys = kMemberForms[*kind].keys();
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
        Value keys = record::write_json(m);
        for (json::Member& member : keys.as_object()) o.insert(std::string(member.key), std::move(member.value));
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
