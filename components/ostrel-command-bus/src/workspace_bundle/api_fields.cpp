#include "workspace_bundle/api_fields.hpp"
#include "bus_names.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "ostrel/core/json_pointer.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/http/local_bundle.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/safety.hpp"

namespace ostrel::bus::workspace_bundle::api_fields {
namespace {

namespace json = core::json;

constexpr std::string_view kMarker = "<redacted>";

json::Value rows_value(const std::vector<KeyValue>& rows) {
  json::Value out = json::Value::array();
  for (const KeyValue& row : rows) out.push_back(to_json(row));
  return out;
}

const std::vector<KeyValue>* rows_of(const schema::ApiRequestRecord& record, std::string_view field) {
  if (field == "headers") return &record.headers;
  if (field == "query") return &record.query;
  return nullptr;
}

bool is_marker(const json::Value* node) { return node != nullptr && node->is_string() && node->as_string() == kMarker; }

void walk(std::string_view request_id, std::string_view field, std::string& pointer, const json::Value& live,
          const json::Value& sanitized, std::vector<schema::BackupSecret>& out) {
  static const json::Value kNull;
  switch (live.type()) {
    case json::Type::String: {
      const std::string& text = live.as_string();
      if (!is_marker(&sanitized) || text.empty() || text == kMarker ||
          http::local_bundle::is_bundle_variable_template(text))
        return;
      schema::BackupSecret secret;
      secret.kind = std::string(schema::kApiSecret);
      secret.targets.emplace_back(request_id);
      secret.field = schema::secret_text(field);
      secret.pointer = schema::secret_text(pointer);
      secret.value = schema::secret_text(text);
      out.push_back(std::move(secret));
      return;
    }
    case json::Type::Array: {
      const json::Array& items = live.as_array();
      const bool paired = sanitized.is_array();
      std::size_t i = 0;
      for (const json::Value& item : items) {
        const std::size_t mark = pointer.size();
        pointer += '/';
        pointer += std::to_string(i);
        const json::Value& other = paired && i < sanitized.as_array().size() ? sanitized.as_array().begin()[i] : kNull;
        walk(request_id, field, pointer, item, other, out);
        pointer.resize(mark);
        ++i;
      }
      return;
    }
    case json::Type::Object: {
      std::vector<const json::Member*> members;
      for (const json::Member& m : live.as_object()) members.push_back(&m);
      if (live.as_object().ordered())
        std::sort(members.begin(), members.end(),
                  [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      for (const json::Member* member : members) {
        const json::Member& m = *member;
        const std::size_t mark = pointer.size();
        pointer += '/';
        pointer += json::escape_pointer_token(m.key);
        const json::Value* other = sanitized.find(m.key);
        walk(request_id, field, pointer, m.value, other != nullptr ? *other : kNull, out);
        pointer.resize(mark);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

void collect_api_secrets(std::string_view request_id, std::string_view field, std::string_view pointer,
                         const json::Value& live, const json::Value& sanitized,
                         std::vector<schema::BackupSecret>& out) {
  std::string path(pointer);
  walk(request_id, field, path, live, sanitized, out);
}

bool slot_holds_marker(const schema::ApiRequestRecord& record, std::string_view field, std::string_view pointer) {
  if (field == "url") return pointer.empty() && safety::shows_redaction_mark(record.url);
  if (field == "auth") {
    auto value = json::parse(record.auth_json);
    return value && is_marker(json::resolve_pointer(*value, pointer));
  }
  if (const auto* rows = rows_of(record, field)) {
    const json::Value value = rows_value(*rows);
    return is_marker(json::resolve_pointer(value, pointer));
  }
  return false;
}

core::Status mark_api_slot_ready(schema::ApiRequestRecord& record, std::string_view field, std::string_view pointer) {
  if (field == "url") {
    record.url = std::string(kRestoredUrl);
    return {};
  }
  json::Value value;
  if (field == "auth") {
    auto parsed = json::parse(record.auth_json);
    if (!parsed) return core::fail(core::AppError::serialization(parsed.error().to_string()));
    value = std::move(*parsed);
  } else if (const auto* rows = rows_of(record, field)) {
    value = rows_value(*rows);
  } else {
    return core::fail(invalid());
  }
  json::Value* node = json::resolve_pointer(value, pointer);
  if (node == nullptr) return core::fail(invalid());
  *node = json::Value(std::string(kRestoredText));
  if (field == "auth") {
    record.auth_json = json::to_string(value);
    return {};
  }
  std::vector<KeyValue>& rows = field == "headers" ? record.headers : record.query;
  OSTREL_TRY_ASSIGN(rows, core::from_value<std::vector<KeyValue>>(value));
  return {};
}

}  // namespace ostrel::bus::workspace_bundle::api_fields
