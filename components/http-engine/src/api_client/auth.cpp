/*
 * Turns the auth settings held as JSON on a request input into one concrete header or query row
 * and returns the input. The JSON is parsed once, its type picks a branch, and the branch reads
 * its string members before handing a finished key and value to a shared insert step. That step
 * leaves the rows alone when an enabled row already has the key. Unparsable JSON, a missing string
 * member or an unknown type comes back as an error instead of an input.
 */
#include "ostrel/http/auth.hpp"

#include "core_names.hpp"
#include "ostrel/core/base64.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::http::auth {

namespace {

AppError invalid() { return AppError::validation("API_AUTH_INVALID"); }

// A member that must be a JSON string.
core::Result<std::string_view> string_member(const json::Value& auth, std::string_view name) {
  const json::Value* v = auth.find(name);
  if (v == nullptr || !v->is_string()) return fail(invalid());
  // The view borrows from the parsed document, so it must not outlive it.
  return std::string_view(v->as_string());
}

enum class Target { Headers, Query };

void apply_row(ApiRequestInput& input, Target target, std::string key, std::string value) {
  auto& rows = target == Target::Headers ? input.headers : input.query;
  for (const KeyValue& row : rows) {
    // A disabled row does not hold back the generated one.
    if (!row.enabled) continue;
    // Header names match without regard to ASCII case and with the row's key trimmed, so "
    // authorization " blocks "Authorization". Query keys must match exactly.
    bool same = target == Target::Headers ? text::ascii_iequals(text::trim(row.key), key) : row.key == key;
    if (same) return;
  }
  rows.push_back(KeyValue{std::move(key), std::move(value), true});
}

}  // namespace

core::Result<ApiRequestInput> materialize_auth(ApiRequestInput input) {
  auto parsed = json::parse(input.auth_json ? std::string_view(*input.auth_json) : R"({"type":"none"})");
  if (!parsed) return fail(AppError::serialization(parsed.error().to_string()));
  const json::Value& auth = *parsed;
  const json::Value* type_value = auth.find("type");
  // A missing or non-string type counts as none, so the input passes through unchanged.
  std::string_view type =
      type_value != nullptr && type_value->is_string() ? std::string_view(type_value->as_string()) : "none";

  if (type == "none") return input;
  if (type == "basic") {
    OSTREL_TRY_ASSIGN(std::string_view username, string_member(auth, "username"));
    OSTREL_TRY_ASSIGN(std::string_view password, string_member(auth, "password"));
    // Only two empty members mean no credentials; username "ann" with an empty password still
    // encodes "ann:".
    if (username.empty() && password.empty()) return input;
    std::string credentials(username);
    credentials += ':';
    credentials += password;
    apply_row(input, Target::Headers, "Authorization", "Basic " + core::base64::encode(std::string_view(credentials)));
    return input;
  }
  if (type == "bearer") {
    OSTREL_TRY_ASSIGN(std::string_view token, string_member(auth, "token"));
    if (text::is_blank(token)) return input;
    apply_row(input, Target::Headers, "Authorization", "Bearer " + std::string(token));
    return input;
  }
  if (type == "api-key") {
    OSTREL_TRY_ASSIGN(std::string_view key, string_member(auth, "key"));
    // The key is sent trimmed but the value as it stands, even when empty. A blank key returns
    // before value and addTo are looked at.
    std::string_view trimmed = text::trim(key);
    if (trimmed.empty()) return input;
    const json::Value* add_to_value = auth.find("addTo");
    std::string_view add_to =
        add_to_value != nullptr && add_to_value->is_string() ? std::string_view(add_to_value->as_string()) : "header";
    OSTREL_TRY_ASSIGN(std::string_view value, string_member(auth, "value"));
    Target target;
    if (add_to == "query") {
      target = Target::Query;
    } else if (add_to == "header") {
      target = Target::Headers;
    } else {
      return fail(invalid());
    }
    apply_row(input, target, std::string(trimmed), std::string(value));
    return input;
  }
  return fail(AppError::validation("API_AUTH_UNSUPPORTED"));
}

}  // namespace ostrel::http::auth
