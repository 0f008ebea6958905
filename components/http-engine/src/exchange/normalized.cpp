// The normalised tree's JSON forms and the native document writer.
#include <string>
#include <utility>

#include "ostrel/http/exchange.hpp"

namespace ostrel::http::exchange {

namespace json = core::json;

namespace {

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value pairs(const std::vector<KeyValue>& list) {
  json::Value out = json::Value::array();
  for (const KeyValue& kv : list) out.push_back(core::models::to_json(kv).sorted());
  return out;
}

template <class T>
json::Value list(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

constexpr json::RecordOptions kStrict{.allow_array = false, .deny_unknown = true};

}  // namespace

json::Value to_json(const NormalizedFolder& f) {
  json::Value v = json::Value::object();
  v.insert("sourceId", f.source_id);
  v.insert("parentSourceId", optional_text(f.parent_source_id));
  v.insert("name", f.name);
  v.insert("sortOrder", f.sort_order);
  return v;
}

json::Value to_json(const NormalizedRequest& r) {
  json::Value v = json::Value::object();
  v.insert("parentSourceId", optional_text(r.parent_source_id));
  v.insert("name", r.name);
  v.insert("method", r.method);
  v.insert("url", r.url);
  v.insert("headers", pairs(r.headers));
  v.insert("query", pairs(r.query));
  v.insert("body", optional_text(r.body));
  v.insert("bodyKind", r.body_kind);
  v.insert("authJson", r.auth_json);
  v.insert("settingsJson", r.settings_json);
  v.insert("preRequestScript", optional_text(r.pre_request_script));
  v.insert("postResponseScript", optional_text(r.post_response_script));
  v.insert("scriptSchemaVersion", r.script_schema_version);
  v.insert("sortOrder", r.sort_order);
  return v;
}

json::Value to_json(const NormalizedCollection& c) {
  json::Value v = json::Value::object();
  v.insert("name", c.name);
  v.insert("description", optional_text(c.description));
  v.insert("folders", list(c.folders));
  v.insert("requests", list(c.requests));
  return v;
}

json::ReadStatus from_json(const json::Value& v, NormalizedFolder& out) {
  json::RecordReader r(v, "NormalizedFolder", {"sourceId", "parentSourceId", "name", "sortOrder"}, kStrict);
  r.required("sourceId", out.source_id);
  r.optional("parentSourceId", out.parent_source_id);
  r.required("name", out.name);
  r.required("sortOrder", out.sort_order);
  return r.finish();
}

json::ReadStatus from_json(const json::Value& v, NormalizedRequest& out) {
  json::RecordReader r(v, "NormalizedRequest",
                       {"parentSourceId", "name", "method", "url", "headers", "query", "body", "bodyKind", "authJson",
                        "settingsJson", "preRequestScript", "postResponseScript", "scriptSchemaVersion", "sortOrder"},
                       kStrict);
  r.optional("parentSourceId", out.parent_source_id);
  r.required("name", out.name);
  r.required("method", out.method);
  r.required("url", out.url);
  r.required("headers", out.headers);
  r.required("query", out.query);
  r.optional("body", out.body);
  r.required("bodyKind", out.body_kind);
  r.required("authJson", out.auth_json);
  r.required("settingsJson", out.settings_json);
  r.optional("preRequestScript", out.pre_request_script);
  r.optional("postResponseScript", out.post_response_script);
  r.required("scriptSchemaVersion", out.script_schema_version);
  r.required("sortOrder", out.sort_order);
  return r.finish();
}

json::ReadStatus from_json(const json::Value& v, NormalizedCollection& out) {
  json::RecordReader r(v, "NormalizedCollection", {"name", "description", "folders", "requests"}, kStrict);
  r.required("name", out.name);
  r.optional("description", out.description);
  r.required("folders", out.folders);
  r.required("requests", out.requests);
  return r.finish();
}

Result<std::string> write_native_document(const NormalizedCollection& collection) {
  json::Value doc = json::Value::object();
  doc.insert("collection", to_json(collection));
  doc.insert("format", std::string(kNativeFormat));
  doc.insert("version", 1);
  return json::to_pretty_string(doc);
}

}  // namespace ostrel::http::exchange
