/*
 * Turns the loosely typed JSON arguments of tool calls into checked C++ values, and turns stored
 * API requests into forms fit to show. The argument parsers share one pattern: look the key up,
 * settle what absence means, check the JSON type, and report a mismatch as an invalid-arguments
 * error instead of throwing. Helpers that need stored data go through the command-bus adapter and
 * translate its errors into tool errors. On the output side, names, values and bodies pass through
 * redaction before they are placed in a result. No state is kept between calls.
 */
#include "tools/api_support.hpp"

#include <algorithm>

#include "ostrel/core/secret_rules.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/mcp/confirmation.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/read_model.hpp"

namespace ostrel::mcp::tools::api_support {

namespace json = core::json;

namespace {

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

}  // namespace

// An empty string counts as absent, so callers see either nullopt or a non-empty string. The text
// isn't trimmed: "  " comes back as given. An explicit JSON null is not a string and is rejected.
ToolResult<std::optional<std::string>> parse_optional_string(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string())
    return std::unexpected(ToolCallError::invalid_arguments("argument " + quoted(key) + " must be a string"));
  if (v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

// Unlike the optional variant, this trims, so " abc " yields "abc" and a blank argument fails. A
// missing key and a wrong type share one message, which names the tool.
ToolResult<std::string> parse_required_string(const json::Value& arguments, std::string_view key,
                                              std::string_view tool) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr || !v->is_string())
    return std::unexpected(ToolCallError::invalid_arguments(std::string(tool) + " requires argument " + quoted(key)));
  const std::string_view trimmed = core::text::trim(v->as_string());
  if (trimmed.empty())
    return std::unexpected(
        ToolCallError::invalid_arguments(std::string(tool) + " argument " + quoted(key) + " cannot be empty"));
  return std::string(trimmed);
}

ToolResult<std::optional<bool>> parse_optional_bool(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool())
    return std::unexpected(ToolCallError::invalid_arguments("argument " + quoted(key) + " must be a boolean"));
  return v->as_bool();
}

// An explicit workspaceId wins and costs no read. When it is absent or empty, the adapter is asked
// for the current workspace.
ToolResult<std::string> resolve_workspace_id(CommandBusAdapter& adapter, const json::Value& arguments) {
  OSTREL_TRY_ASSIGN(auto given, parse_optional_string(arguments, "workspaceId"));
  if (given) return std::move(*given);
  auto read = adapter.execute_read(read::CurrentWorkspace{});
  if (!read) return std::unexpected(ToolCallError::from_adapter(read.error()));
  // The read returns a variant, so the alternative has to be checked before use; another result
  // type becomes an error rather than a bad access.
  const auto* current = std::get_if<CurrentWorkspaceResult>(&*read);
  if (current == nullptr)
    return std::unexpected(
        ToolCallError::coded("COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result."));
  return current->workspace_id;
}

// Call this before performing the action: an error return means the confirmation is still
// outstanding and the caller must stop. Any policy other than "guarded" passes straight through,
// without looking at the arguments. The error carries the confirmation details as JSON.
ToolResult<void> confirm_if_guarded(const CallPolicy& policy, const json::Value& arguments, std::string_view action,
                                    std::string_view reason, json::Value payload) {
  if (policy.resolved_policy != "guarded") return {};
  auto confirmed = confirmation::ensure_confirmed(arguments, action, reason, std::move(payload));
  if (!confirmed)
    return std::unexpected(ToolCallError::confirmation_required(confirmation::to_json(confirmed.error())));
  return {};
}

ToolCallError target_changed_error() {
  return ToolCallError::coded("CONFIRMATION_TARGET_CHANGED",
                              "The connection was changed after this call was confirmed and no longer reaches the "
                              "database or host the confirmation was given for; nothing ran. Repeat the call to be "
                              "asked again.");
}

// Translates only ROW_CONFLICT; nullopt tells the caller that the error has another cause and
// still needs its own handling.
std::optional<ToolCallError> target_changed(const CommandBusAdapterError& error) {
  if (error.code != "ROW_CONFLICT") return std::nullopt;
  return target_changed_error();
}

ToolCallError result_mismatch() {
  return ToolCallError::coded("COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result.");
}

ToolCallError serialization_failed() {
  return ToolCallError::coded("TOOL_RESULT_SERIALIZATION_FAILED", "The tool result could not be serialized.");
}

// Keeps three cases apart: an absent body returns the fallback, null clears it, and a string
// replaces it. An empty string is kept as an empty body, which is why parse_optional_string can't
// be used here.
ToolResult<std::optional<std::string>> parse_optional_body(const json::Value& arguments,
                                                           std::optional<std::string> fallback) {
  const json::Value* v = arguments.find("body");
  if (v == nullptr) return fallback;
  if (v->is_null()) return std::nullopt;
  if (!v->is_string())
    return std::unexpected(ToolCallError::invalid_arguments("argument `body` must be a string or null"));
  return v->as_string();
}

// Absent and null both mean 60000 ms. Zero is accepted and passed on as it is, and no upper bound
// is applied here.
ToolResult<std::uint64_t> parse_optional_timeout(const json::Value& arguments) {
  const json::Value* v = arguments.find("timeoutMs");
  if (v == nullptr || v->is_null()) return std::uint64_t{60000};
  if (!v->is_number())
    return std::unexpected(ToolCallError::invalid_arguments("argument `timeoutMs` must be a number"));
  auto n = v->as_u64();
  if (!n)
    return std::unexpected(ToolCallError::invalid_arguments("argument `timeoutMs` must be a non-negative integer"));
  return *n;
}

ToolResult<std::int64_t> parse_optional_history_limit(const json::Value& arguments) {
  const json::Value* v = arguments.find("limit");
  if (v == nullptr) return std::int64_t{50};
  if (!v->is_number()) return std::unexpected(ToolCallError::invalid_arguments("argument `limit` must be a number"));
  auto n = v->as_i64();
  if (!n) return std::unexpected(ToolCallError::invalid_arguments("argument `limit` must be a positive integer"));
  // Out-of-range integers are pulled into 1..200 rather than rejected: 0 and -5 become 1, 500
  // becomes 200.
  return std::clamp<std::int64_t>(*n, 1, 200);
}

// Both spellings are parsed before one is chosen, so a parentId of the wrong type fails the call
// even when parentFolderId is valid. If both are given, parentFolderId wins; an empty one falls
// through to parentId.
ToolResult<std::optional<std::string>> parse_parent_folder_id(const json::Value& arguments) {
  OSTREL_TRY_ASSIGN(auto folder, parse_optional_string(arguments, "parentFolderId"));
  OSTREL_TRY_ASSIGN(auto parent, parse_optional_string(arguments, "parentId"));
  return folder ? std::move(folder) : std::move(parent);
}

// Non-empty authJson text is returned without being parsed here and takes precedence; otherwise
// the structured auth value is serialized to text.
ToolResult<std::optional<std::string>> parse_auth_json(const json::Value& arguments) {
  OSTREL_TRY_ASSIGN(auto text, parse_optional_string(arguments, "authJson"));
  if (text) return text;
  const json::Value* auth = arguments.find("auth");
  if (auth == nullptr || auth->is_null()) return std::nullopt;
  return json::to_string(*auth);
}

// Accepts an object or an array of rows. Missing or null input gives an empty list.
ToolResult<std::vector<core::models::KeyValue>> parse_key_values(const json::Value* value) {
  std::vector<core::models::KeyValue> out;
  if (value == nullptr || value->is_null()) return out;
  if (value->is_object()) {
    std::vector<const json::Member*> members;
    for (const auto& m : value->as_object()) members.push_back(&m);
    // Sorting by key makes the result independent of member order. {"b": 2, "a": "x"} becomes a=x,
    // b=2, both enabled; strings are copied directly because serializing them would add JSON
    // quotes.
    std::ranges::sort(members,
                      [](const json::Member* a, const json::Member* b) { return a->key.view() < b->key.view(); });
    for (const json::Member* m : members)
      out.push_back({.key = std::string(m->key.view()),
                     .value = m->value.is_string() ? m->value.as_string() : json::to_string(m->value),
                     .enabled = true});
    return out;
  }
  if (!value->is_array())
    return std::unexpected(ToolCallError::invalid_arguments("headers/query must be an object or array"));
  // Rows keep their order and duplicate keys survive, which the object form is less suited to
  // express. Each row is either an object or a [key, value, enabled] triple, and values must
  // already be strings.
  for (const auto& item : value->as_array()) {
    const json::Value *key = nullptr, *val = nullptr, *enabled = nullptr;
    if (item.is_object()) {
      key = item.find("key");
      val = item.find("value");
      enabled = item.find("enabled");
    } else if (item.is_array() && item.size() == 3) {
      key = &item.as_array()[0];
      val = &item.as_array()[1];
      enabled = &item.as_array()[2];
    }
    // Any other row shape leaves the pointers null and ends here, so one bad row rejects the whole
    // list.
    if (!key || !val || !enabled || !key->is_string() || !val->is_string() || !enabled->is_bool())
      return std::unexpected(
          ToolCallError::invalid_arguments("headers/query arrays must contain { key, value, enabled } objects"));
    out.push_back({.key = key->as_string(), .value = val->as_string(), .enabled = enabled->as_bool()});
  }
  return out;
}

std::string guess_body_type(std::string_view text) {
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) return "text";
  // A leading bracket isn't enough: the text must also parse, so "{oops" is reported as text. XML
  // is judged by its first character alone.
  if ((trimmed.front() == '{' || trimmed.front() == '[') && json::parse(trimmed)) return "json";
  if (trimmed.front() == '<') return "xml";
  return "text";
}

ToolResult<core::models::ApiSavedRequest> get_saved_request(CommandBusAdapter& adapter, std::string_view request_id) {
  auto read = adapter.execute_read(read::ApiRequest{.request_id = std::string(request_id)});
  if (!read) return std::unexpected(ToolCallError::from_adapter(read.error()));
  auto* found = std::get_if<ApiRequestResult>(&*read);
  if (found == nullptr) return std::unexpected(result_mismatch());
  return std::move(found->request);
}

// The body and headers are reduced to a flag and a count, and the URL goes through
// safe_request_url. Header text that doesn't parse to an array counts as 0.
json::Value safe_request_summary(const core::models::ApiSavedRequest& r) {
  auto headers = json::parse(r.headers_json);
  json::Value v = json::Value::object();
  v.insert("id", r.id);
  v.insert("workspaceId", r.workspace_id);
  v.insert("collectionId", r.collection_id);
  v.insert("parentId", r.parent_folder_id ? json::Value(*r.parent_folder_id) : json::Value(nullptr));
  v.insert("name", r.name);
  v.insert("method", r.method);
  v.insert("url", safe_request_url(r.url));
  v.insert("hasBody", r.body.has_value() && !r.body->empty());
  v.insert("headerCount", static_cast<std::uint64_t>(headers && headers->is_array() ? headers->size() : 0));
  v.insert("updatedAt", r.updated_at);
  return v;
}

json::Value mask_key_value_entry(json::Value entry) {
  if (!entry.is_object()) return entry;
  const json::Value* key = entry.find("key");
  if (key == nullptr || !key->is_string()) return entry;
  const json::Value* value = entry.find("value");
  // By the kernel's one rule: a secret name's value (a weak name's by the value; a reference stays).
  const std::string_view text = value && value->is_string() ? std::string_view(value->as_string()) : "";
  if (!core::redaction::is_secret_name(key->as_string()) && !sanitize::is_sensitive_name(key->as_string()))
    return entry;
  // A non-empty value that the redaction rule leaves unchanged is shown as it is. Empty, missing
  // or non-string values skip this test and get the mask for an empty string.
  if (!text.empty() && core::redaction::redact_named_value(key->as_string(), text) == text) return entry;
  // The mask is built before the slot is overwritten, because the source text lives inside that
  // same entry.
  std::string masked = sanitize::mask_secret(value && value->is_string() ? std::string_view(value->as_string()) : "");
  if (json::Value* slot = entry.find("value"))
    *slot = json::Value(std::move(masked));
  else
    entry.insert("value", std::move(masked));
  return entry;
}

json::Value mask_kv_json_array(std::string_view text) {
  json::Value out = json::Value::array();
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return out;
  for (auto& item : parsed->as_array()) out.push_back(mask_key_value_entry(std::move(item)));
  return out;
}

// Finds the stored row that a displayed row came from, by applying the same display function to
// each stored row and comparing key and value. The first match wins. The pointer refers into
// stored, so it is valid only while stored lives unmodified; nullptr means no match.
const json::Value* shown_row_source(const json::Value& given, const json::Value& stored,
                                    json::Value (*shown)(json::Value)) {
  const json::Value* key = given.find("key");
  const json::Value* value = given.find("value");
  if (key == nullptr || value == nullptr || !stored.is_array()) return nullptr;
  for (const json::Value& row : stored.as_array()) {
    const json::Value* row_key = row.find("key");
    if (row_key == nullptr || *row_key != *key || row.find("value") == nullptr) continue;
    const json::Value seen = shown(row);
    if (const json::Value* v = seen.find("value"); v != nullptr && *v == *value) return &row;
  }
  return nullptr;
}

// Redaction has to come before the cut: JSON chopped in the middle would no longer parse, and
// guess_body_type would call it text. The truncated flag therefore describes the redacted text,
// not the original body.
BodyPreview redact_and_truncate(std::string_view body) {
  const std::string redacted = sanitize::redact_body(body, guess_body_type(body));
  auto cut = sanitize::truncate_body(redacted, kPreviewBytes);
  return BodyPreview{.text = std::move(cut.text), .truncated = cut.truncated};
}

}  // namespace ostrel::mcp::tools::api_support
