/*
 * Reads one OpenAPI operation in three separate passes, for parameters, request body and auth,
 * which share no state beyond the References object the caller hands in. Parameter, body and
 * scheme nodes are resolved through it before their shape is checked. A malformed piece ends the
 * pass with a validation failure, so the caller gets a whole result or none. Names and type words
 * go through non_empty_string, which trims them, while parameter and form examples go through
 * parameter_value, which keeps blanks. The auth pass is more lenient: a scheme it cannot find or
 * map becomes the "none" text.
 */
#include "exchange/openapi_values.hpp"

#include <algorithm>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::http::openapi_import::value_parser {

namespace {

// Changes only A to Z and ignores the locale, so the bytes of non-ASCII UTF-8 text pass through as
// they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The text comes back trimmed, so a parameter named " limit " is imported as "limit". An absent,
// non-string or blank member fails with the caller's message.
core::Result<std::string> required_string(const json::Value& object, std::string_view key, std::string_view message) {
  if (auto s = non_empty_string(object.find(key))) return std::move(*s);
  return core::fail(AppError::validation(std::string(message)));
}

// A form body is stored as text: a JSON array of key, value and enabled rows. No pairs give an
// empty array, not an empty string.
std::string pairs_text(const std::vector<KeyValue>& pairs) {
  json::Value out = json::Value::array();
  for (const KeyValue& kv : pairs) {
    json::Value p = json::Value::ordered_object();
    p.insert("key", kv.key);
    p.insert("value", kv.value);
    p.insert("enabled", kv.enabled);
    out.push_back(std::move(p));
  }
  return json::to_string(out);
}

// The scheme tells where the key goes but not the key itself, so "value" is left empty. With "in"
// and "name" both absent the result is a header called X-API-Key.
std::string api_key_auth(const json::Value& scheme) {
  json::Value out = json::Value::object();
  out.insert("addTo", non_empty_string(scheme.find("in")).value_or("header"));
  out.insert("key", non_empty_string(scheme.find("name")).value_or("X-API-Key"));
  out.insert("type", "api-key");
  out.insert("value", "");
  return json::to_string(out);
}

constexpr std::string_view kNoAuth = R"({"type":"none"})";

}  // namespace

std::optional<std::string> non_empty_string(const json::Value* v) {
  // A number or boolean counts as no text here, whereas parameter_value would print it.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = core::text::trim(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string parameter_value(const json::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  if (v->is_number()) return std::string(v->number_text());
  // Returned raw, because the JSON form below would put quotes around the string.
  if (v->is_string()) return v->as_string();
  return json::to_string(*v);
}

void upsert_item(std::vector<KeyValue>& list, KeyValue item) {
  // The new item takes the old position but brings its own spelling: Limit=10 followed by limit=20
  // leaves the single row limit=20 where Limit stood.
  auto it = std::ranges::find_if(list, [&](const KeyValue& kv) { return iequals(kv.key, item.key); });
  if (it != list.end()) {
    *it = std::move(item);
  } else {
    list.push_back(std::move(item));
  }
}

bool import_sensitive_key(std::string_view key) { return core::redaction::is_sensitive_key(key); }

core::Result<Parameters> parse_parameters(const json::Value& path_item, const json::Value& operation,
                                          References& refs) {
  Parameters out;
  std::vector<std::string> cookies;
  // Our export marks the query parameters that came from the URL's own query string; the
  // original URL, when the operation carries it, brings them already.
  const bool original_url = non_empty_string(operation.find("x-ostrel-original-url")).has_value();
  // The order matters: upsert_item lets the later entry win, so an operation overrides its path
  // item while the row keeps the path item's position.
  for (const json::Value* owner : {&path_item, &operation}) {
    const json::Value* list = owner->find("parameters");
    if (list == nullptr) continue;
    if (!list->is_array()) return core::fail(AppError::validation("collection import parameters must be an array"));
    for (const json::Value& element : list->as_array()) {
      const json::Value& p = refs.resolve(element);
      if (auto why = refs.unresolved(p, "parameter")) return core::fail(AppError::validation(std::move(*why)));
      if (!p.is_object()) return core::fail(AppError::validation("collection import contains an invalid parameter"));
      OSTREL_TRY_ASSIGN(std::string name,
                        required_string(p, "name", "collection import parameter name cannot be empty"));
      OSTREL_TRY_ASSIGN(std::string in,
                        required_string(p, "in", "collection import parameter location cannot be empty"));
      if (const json::Value* from_url = p.find("x-ostrel-url-query");
          original_url && in == "query" && from_url != nullptr && from_url->is_bool() && from_url->as_bool()) {
        continue;
      }
      const json::Value* redacted = p.find("x-ostrel-redacted");
      KeyValue kv{name, "", true};
      // Tested before an example is read, so the value of a sensitive parameter never gets into
      // the row. The row itself stays in the list, empty and switched off.
      if ((redacted != nullptr && redacted->is_bool() && redacted->as_bool()) || import_sensitive_key(name)) {
        kv.enabled = false;
      } else if (const json::Value* example = p.find("example")) {
        kv.value = parameter_value(example);
      } else if (const json::Value* schema = p.find("schema")) {
        const json::Value* example = schema->find("example");
        // An example written beside a reference in the schema wins over the one in the schema it
        // points to, hence the lookup before resolving.
        kv.value = parameter_value(example != nullptr ? example : refs.resolve(*schema).find("example"));
      }
      if (in == "query") {
        // Query and header rows live in separate lists, so an "id" in the query and an "id" header
        // do not replace each other.
        upsert_item(out.query, std::move(kv));
      } else if (in == "header") {
        upsert_item(out.headers, std::move(kv));
      } else if (in == "cookie") {
        // A repeated cookie moves to the end: a, b, then a again gives b, a. Unlike rows, cookie
        // names are compared with case, so "sid" and "SID" both stay.
        std::erase(cookies, name);
        cookies.push_back(name);
      } else if (in != "path") {
        // A path parameter is accepted but leaves no row. Locations are matched exactly, so
        // "Query" ends up here as well.
        return core::fail(AppError::validation("collection import contains an unsupported parameter location"));
      }
    }
  }
  if (!cookies.empty()) {
    std::string value;
    for (const std::string& c : cookies) {
      if (!value.empty()) value += "; ";
      // Only names are written, without their examples: cookies a and b become "a=; b=".
      value += c + "=";
    }
    out.headers.push_back({"Cookie", std::move(value), false});
  }
  return out;
}

core::Result<RequestBody> parse_request_body(const json::Value& operation, References& refs) {
  RequestBody out;
  const json::Value* body = refs.resolve(operation.find("requestBody"));
  if (body == nullptr) {
    // The body text and content type stay unset, which differs from a body whose text is empty.
    out.body_kind = "none";
    return out;
  }
  if (auto why = refs.unresolved(*body, "request body")) return core::fail(AppError::validation(std::move(*why)));
  if (!body->is_object()) return core::fail(AppError::validation("collection import request body is invalid"));
  const json::Value* content = body->find("content");
  if (content == nullptr || !content->is_object()) {
    return core::fail(AppError::validation("collection import content must be an object"));
  }
  if (content->as_object().empty()) {
    return core::fail(AppError::validation("collection import request body has no content"));
  }
  // The emptiness check above is what makes begin() valid here.
  const json::Member& first = *content->as_object().begin();
  if (!first.value.is_object()) {
    return core::fail(AppError::validation("collection import request body content is invalid"));
  }
  // Lower-cased for matching only; content_type below keeps the document's spelling.
  const std::string media = ascii_lower(first.key);
  if (auto kind = non_empty_string(body->find("x-ostrel-body-kind"))) {
    // An explicit kind wins over the one derived from the media type, so the same media type can
    // come back as a different kind.
    out.body_kind = std::move(*kind);
  } else if (media.find("application/x-www-form-urlencoded") != std::string::npos) {
    out.body_kind = "form-urlencoded";
  } else if (media.starts_with("text/")) {
    out.body_kind = "text";
  } else {
    // The fallback for the remaining media types, not just those that mention JSON.
    out.body_kind = "json";
  }
  const json::Value* example = first.value.find("example");
  if (example == nullptr) {
    const json::Value* examples = first.value.find("examples");
    if (examples != nullptr && examples->is_object() && !examples->as_object().empty()) {
      const json::Value& e = refs.resolve(examples->as_object().begin()->value);
      // A named example normally wraps its data: {"value":{"id":1}} yields {"id":1}. An entry
      // without "value" is taken as the data itself.
      example = e.is_object() && e.find("value") != nullptr ? e.find("value") : &e;
    }
  }
  const std::string kind = ascii_lower(out.body_kind);
  if (kind == "urlencoded" || kind == "x-www-form-urlencoded" || kind == "form-urlencoded") {
    std::vector<KeyValue> pairs;
    if (example != nullptr && example->is_object()) {
      for (const json::Member& m : example->as_object()) {
        // A field is hidden by its name or by the redaction marker as its value. Either way its
        // key is kept, with an empty value and switched off.
        const bool hidden = import_sensitive_key(m.key) || (m.value.is_string() && m.value.as_string() == "<redacted>");
        pairs.push_back(hidden ? KeyValue{m.key, "", false} : KeyValue{m.key, parameter_value(&m.value), true});
      }
    }
    out.body = pairs_text(pairs);
  } else if (example == nullptr) {
    // With no example, "application/problem+json" starts from "{}" and "text/plain" from empty
    // text.
    out.body = media.find("json") != std::string::npos ? "{}" : "";
  } else if (example->is_string()) {
    out.body = example->as_string();
  } else {
    out.body = json::to_string(*example);
  }
  // Every branch above assigns out.body, so the dereference holds. This kind can only come from
  // x-ostrel-body-kind; the parse result is dropped and just a failure matters.
  if (out.body_kind == "multipart-form-data") OSTREL_TRY(core::models::parse_multipart_definition(*out.body));
  out.content_type = first.key;
  return out;
}

core::Result<std::string> parse_auth_json(const json::Value& document, const json::Value& operation, References& refs) {
  const json::Value* security = operation.find("security");
  // The document's list applies only when the operation has none. An empty list on the operation
  // still counts as its own and ends in no auth.
  if (security == nullptr) security = document.find("security");
  if (security == nullptr) return std::string(kNoAuth);
  if (!security->is_array()) return core::fail(AppError::validation("collection import security must be an array"));
  // An empty requirement ({}) makes auth optional: the next requirement names the scheme;
  // with none after it, there is no auth.
  const json::Value* requirement = nullptr;
  for (const json::Value& candidate : security->as_array()) {
    if (!candidate.is_object()) {
      return core::fail(AppError::validation("collection import security requirement is invalid"));
    }
    // For [{}, {"key":[]}] the loop passes over the empty entry and settles on "key". Entries
    // after the chosen one are not checked.
    if (!candidate.as_object().empty()) {
      requirement = &candidate;
      break;
    }
  }
  if (requirement == nullptr) return std::string(kNoAuth);
  const std::string& name = requirement->as_object().begin()->key;
  const json::Value* components = document.find("components");
  if (components == nullptr || !components->is_object() || components->as_object().empty()) {
    return std::string(kNoAuth);
  }
  const json::Value* schemes = components->find("securitySchemes");
  const json::Value* scheme = schemes != nullptr && schemes->is_object() ? refs.resolve(schemes->find(name)) : nullptr;
  // A requirement naming an undefined scheme gives no auth instead of failing the import.
  if (scheme == nullptr || !scheme->is_object()) return std::string(kNoAuth);
  const std::optional<std::string> type = non_empty_string(scheme->find("type"));
  // An absent type compares unequal to both names and falls through to the final "none", as do
  // types such as oauth2.
  if (type == "http") {
    const std::optional<std::string> s = non_empty_string(scheme->find("scheme"));
    if (s == "bearer") return std::string(R"({"token":"","type":"bearer"})");
    if (s == "basic") return std::string(R"({"password":"","type":"basic","username":""})");
  } else if (type == "apiKey") {
    return api_key_auth(*scheme);
  }
  return std::string(kNoAuth);
}

}  // namespace ostrel::http::openapi_import::value_parser
