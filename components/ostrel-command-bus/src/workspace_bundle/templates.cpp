/*
 * Finds variable templates in JSON values and writes them back into a bundle's requests. collect
 * walks a value and records each matching string with its JSON pointer; apply later resolves that
 * pointer in the request's auth text, headers or query and replaces the string found there. Both
 * directions rely on the same JSON shape, so rows are turned into an array before a pointer is
 * resolved in them.
 */
#include "workspace_bundle/templates.hpp"
#include "bus_names.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "ostrel/core/json_pointer.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/http/local_bundle.hpp"
#include "workspace_bundle/invalid.hpp"

namespace ostrel::bus::workspace_bundle::templates {

namespace json = core::json;

namespace {

// Uses one pointer buffer for the whole recursion: each level appends its token, descends and cuts
// the buffer back to its own length. For {"token":["x","{{name}}"]} and an empty prefix, the
// buffer grows to "/token/1" and one entry with that pointer is added.
void walk(std::string_view entity_id, std::string_view field, std::string& pointer, const json::Value& value,
          std::vector<schema::ApiTemplate>& out) {
  switch (value.type()) {
    case json::Type::String:
      if (http::local_bundle::is_bundle_variable_template(value.as_string())) {
        out.push_back({std::string(entity_id), std::string(field), pointer, value.as_string()});
      }
      return;
    case json::Type::Array: {
      const std::size_t base = pointer.size();
      const auto& items = value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        pointer += '/';
        pointer += std::to_string(i);
        walk(entity_id, field, pointer, items[i], out);
        pointer.resize(base);
      }
      return;
    }
    case json::Type::Object: {
      // In-memory objects may keep insertion order; the walk is always by key bytes.
      std::vector<const json::Member*> members;
      for (const auto& member : value.as_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      const std::size_t base = pointer.size();
      for (const json::Member* member : members) {
        pointer += '/';
        // Escaping keeps a key with a slash as one token: "a/b" becomes "a~1b", which
        // resolve_pointer can follow back.
        pointer += json::escape_pointer_token(member->key);
        walk(entity_id, field, pointer, member->value, out);
        pointer.resize(base);
      }
      return;
    }
    default:
      return;
  }
}

struct TripleHash {
  std::size_t operator()(const std::tuple<std::string, std::string, std::string>& t) const noexcept {
    std::hash<std::string> h;
    std::size_t seed = h(std::get<0>(t));
    // Mixing in the shifted seed makes the order of the parts count, so swapping field and pointer
    // normally gives another hash.
    seed ^= h(std::get<1>(t)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(std::get<2>(t)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// Puts the value at the pointer; the target must be a string.
core::Status replace_string(json::Value& document, std::string_view pointer, const std::string& value) {
  json::Value* target = json::resolve_pointer(document, pointer);
  if (target == nullptr || !target->is_string()) return fail(invalid());
  *target = json::Value(value);
  return {};
}

// Goes through JSON and back because the pointer addresses the rows as an array, such as "/0/..."
// for the first row. Reading the result back also rejects a list that no longer forms valid rows.
core::Status apply_to_rows(std::vector<core::models::KeyValue>& rows, const schema::ApiTemplate& t) {
  json::Value document = core::models::to_json_array(rows);
  OSTREL_TRY(replace_string(document, t.pointer, t.value));
  OSTREL_TRY_ASSIGN(rows, core::from_value<std::vector<core::models::KeyValue>>(document));
  return {};
}

}  // namespace

void collect(std::string_view entity_id, std::string_view field, std::string_view prefix, const json::Value& value,
             std::vector<schema::ApiTemplate>& out) {
  std::string pointer(prefix);
  walk(entity_id, field, pointer, value, out);
}

core::Status apply(schema::WorkspaceBundle& bundle) {
  // With no templates the requests stay untouched, so authJson is not even reparsed and keeps its
  // exact text.
  if (bundle.api_templates.empty()) return {};
  std::unordered_set<std::tuple<std::string, std::string, std::string>, TripleHash> seen;
  for (const auto& t : bundle.api_templates) {
    if (!http::local_bundle::is_bundle_variable_template(t.value)) return fail(invalid());
    // Checked before the write, so a repeated triple fails instead of silently replacing the
    // earlier value.
    if (!seen.emplace(t.entity_id, t.field, t.pointer).second) return fail(invalid());
    auto request = std::find_if(bundle.requests.begin(), bundle.requests.end(),
                                [&](const schema::ApiRequestRecord& r) { return r.id == t.entity_id; });
    if (request == bundle.requests.end()) return fail(invalid());
    if (t.field == "auth") {
      auto document = json::parse(request->auth_json);
      if (!document) return fail(AppError::serialization(document.error().to_string()));
      OSTREL_TRY(replace_string(*document, t.pointer, t.value));
      // Stored after each template, since the next one for the same request parses this text again
      // and must see the earlier replacement.
      request->auth_json = json::to_string(*document);
    } else if (t.field == "headers") {
      OSTREL_TRY(apply_to_rows(request->headers, t));
    } else if (t.field == "query") {
      OSTREL_TRY(apply_to_rows(request->query, t));
    } else {
      return fail(invalid());
    }
  }
  return {};
}

}  // namespace ostrel::bus::workspace_bundle::templates
