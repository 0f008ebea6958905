#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bus_names.hpp"
#include "workspace_bundle/schema.hpp"
#include "workspace_bundle/schema_io.hpp"

namespace ostrel::bus::workspace_bundle::schema {
namespace {

void newline(std::string& out, Layout layout, std::size_t depth) {
  if (layout != Layout::Pretty) return;
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void key(std::string& out, Layout layout, std::size_t depth, bool& first, std::string_view name) {
  if (!first) out.push_back(',');
  first = false;
  newline(out, layout, depth + 1);
  json::write_string(out, name);
  out.push_back(':');
  if (layout == Layout::Pretty) out.push_back(' ');
}

// A list member: "[]" when empty, else one element per line, each written on its own.
template <class T, class WriteOne>
void list(std::string& out, Layout layout, std::size_t depth, bool& first, std::string_view name,
          const std::vector<T>& items, WriteOne&& write_one) {
  key(out, layout, depth, first, name);
  out.push_back('[');
  if (items.empty()) {
    out.push_back(']');
    return;
  }
  bool first_item = true;
  for (const T& item : items) {
    if (!first_item) out.push_back(',');
    first_item = false;
    newline(out, layout, depth + 2);
    write_one(item, depth + 2);
  }
  newline(out, layout, depth + 1);
  out.push_back(']');
}

template <class T>
void record_list(std::string& out, Layout layout, std::size_t depth, bool& first, std::string_view name,
                 const std::vector<T>& items) {
  list(out, layout, depth, first, name, items,
       [&](const T& item, std::size_t d) { write_record(out, item, layout, d); });
}

}  // namespace

// The pretty text of a nested value is its own pretty text with every line after the first
// indented by its depth; strings never hold a raw line feed, so every one is a line break.
void write_value(std::string& out, const Value& v, Layout layout, std::size_t depth) {
  if (layout != Layout::Pretty) {
    json::write(out, v);
    return;
  }
  const std::string text = json::to_pretty_string(v);
  if (depth == 0) {
    out += text;
    return;
  }
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.append(text, start, nl + 1 - start);
    out.append(depth * 2, ' ');
    start = nl + 1;
  }
  out.append(text, start);
}

// The bundle's fields in their described order: a list is "[]" when empty, one element per
// line otherwise, and a list left out when absent is written only when it is not empty.
void write_bundle(std::string& out, const WorkspaceBundle& b, Layout layout, std::size_t depth) {
  out.push_back('{');
  bool first = true;
  core::record::for_each_field(core::record::description_of<WorkspaceBundle>(), [&](const auto& f) {
    const auto& m = b.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, std::string>) {
      key(out, layout, depth, first, f.key);
      json::write_string(out, m);
    } else if constexpr (std::is_integral_v<M>) {
      key(out, layout, depth, first, f.key);
      out += std::to_string(m);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      if (f.write == core::record::Write::WhenPresent && m.empty()) return;
      list(out, layout, depth, first, f.key, m, [&](const std::string& s, std::size_t) { json::write_string(out, s); });
    } else if constexpr (requires { typename M::value_type; }) {
      if (f.write == core::record::Write::WhenPresent && m.empty()) return;
      record_list(out, layout, depth, first, f.key, m);
    } else {
      key(out, layout, depth, first, f.key);
      write_record(out, m, layout, depth + 1);
    }
  });
  newline(out, layout, depth);
  out.push_back('}');
}

std::string to_pretty_text(const WorkspaceBundle& bundle) {
  std::string out;
  write_bundle(out, bundle, Layout::Pretty);
  return out;
}

std::string to_compact_text(const WorkspaceBundle& bundle) {
  std::string out;
  write_bundle(out, bundle, Layout::Compact);
  return out;
}

void write_flow_compact(std::string& out, const FlowRecord& record) { json::write(out, to_json(record)); }

json::ParseOptions document_options() {
  json::ParseOptions options;
  options.max_depth = 127;
  options.keep_source_order = true;
  return options;
}

json::ReadResult<Value> parse_document(std::string_view text) {
  auto parsed = json::parse(text, document_options());
  if (!parsed) return std::unexpected(json::Error{parsed.error().to_string()});
  return std::move(*parsed);
}

}  // namespace ostrel::bus::workspace_bundle::schema
