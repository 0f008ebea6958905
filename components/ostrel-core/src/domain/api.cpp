#include "ostrel/core/domain/api.hpp"

#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/values.hpp"
#include "ostrel/core/domain_defaults.hpp"

namespace ostrel::core::domain {
namespace {

using json::Value;

// Rows as they stand inside an in-memory value: every object in key order.
Value key_values(const std::vector<models::KeyValue>& rows) {
  Value out = Value::array();
  out.as_array().reserve(rows.size());
  for (const auto& row : rows) out.push_back(models::to_json(row).sorted());
  return out;
}

// The fields shared by the request snapshot and the request upsert, in declaration order.
template <class R>
void read_request_fields(json::RecordReader& reader, R& r, bool settings_required) {
  reader.required("id", r.id);
  reader.required("workspaceId", r.workspace_id);
  reader.required("collectionId", r.collection_id);
  reader.optional("parentFolderId", r.parent_folder_id);
  reader.required("name", r.name);
  reader.required("sortOrder", r.sort_order);
  reader.required("authJson", r.auth_json);
  reader.required("method", r.method);
  reader.required("url", r.url);
  reader.required("headers", r.headers);
  reader.required("query", r.query);
  reader.optional("body", r.body);
  reader.required("bodyKind", r.body_kind);
  if (settings_required) {
    reader.required("settingsJson", r.settings_json);
  } else {
    reader.defaulted("settingsJson", r.settings_json);
  }
  reader.optional("preRequestScript", r.pre_request_script);
  reader.optional("postResponseScript", r.post_response_script);
  reader.required("scriptSchemaVersion", r.script_schema_version);
  reader.required("createdAt", r.created_at);
  reader.required("updatedAt", r.updated_at);
}

constexpr std::string_view kRequestKeys[] = {"id",
                                             "workspaceId",
                                             "collectionId",
                                             "parentFolderId",
                                             "name",
                                             "sortOrder",
                                             "authJson",
                                             "method",
                                             "url",
                                             "headers",
                                             "query",
                                             "body",
                                             "bodyKind",
                                             "settingsJson",
                                             "preRequestScript",
                                             "postResponseScript",
                                             "scriptSchemaVersion",
                                             "createdAt",
                                             "updatedAt"};

std::vector<std::string_view> request_keys(bool with_revision) {
  std::vector<std::string_view> keys(std::begin(kRequestKeys), std::end(kRequestKeys));
  if (with_revision) keys.push_back("revision");
  return keys;
}

}  // namespace

// ------------------------------------------------------------------ snapshots

Value to_json(const ApiCollectionSnapshot& s) {
  Value out = Value::object();
  out.insert("id", Value(s.id));
  out.insert("workspaceId", Value(s.workspace_id));
  out.insert("name", Value(s.name));
  out.insert("description", text_or_null(s.description));
  out.insert("createdAt", Value(s.created_at));
  out.insert("updatedAt", Value(s.updated_at));
  out.insert("revision", Value(s.revision));
  return out;
}

Value to_json(const ApiFolderSnapshot& s) {
  Value out = Value::object();
  out.insert("id", Value(s.id));
  out.insert("workspaceId", Value(s.workspace_id));
  out.insert("collectionId", Value(s.collection_id));
  out.insert("parentFolderId", text_or_null(s.parent_folder_id));
  out.insert("name", Value(s.name));
  out.insert("sortOrder", Value(s.sort_order));
  out.insert("createdAt", Value(s.created_at));
  out.insert("updatedAt", Value(s.updated_at));
  out.insert("revision", Value(s.revision));
  return out;
}

Value to_json(const ApiRequestSnapshot& s) {
  Value out = Value::object();
  out.insert("id", Value(s.id));
  out.insert("workspaceId", Value(s.workspace_id));
  out.insert("collectionId", Value(s.collection_id));
  out.insert("parentFolderId", text_or_null(s.parent_folder_id));
  out.insert("name", Value(s.name));
  out.insert("sortOrder", Value(s.sort_order));
  out.insert("authJson", Value(s.auth_json));
  out.insert("method", Value(s.method));
  out.insert("url", Value(s.url));
  out.insert("headers", key_values(s.headers));
  out.insert("query", key_values(s.query));
  out.insert("body", text_or_null(s.body));
  out.insert("bodyKind", Value(s.body_kind));
  out.insert("settingsJson", Value(s.settings_json));
  out.insert("preRequestScript", text_or_null(s.pre_request_script));
  out.insert("postResponseScript", text_or_null(s.post_response_script));
  out.insert("scriptSchemaVersion", Value(s.script_schema_version));
  out.insert("createdAt", Value(s.created_at));
  out.insert("updatedAt", Value(s.updated_at));
  out.insert("revision", Value(s.revision));
  return out;
}

Value ApiCollectionSnapshot::serialize() const { return to_json(*this); }
Value ApiFolderSnapshot::serialize() const { return to_json(*this); }
Value ApiRequestSnapshot::serialize() const { return to_json(*this); }

json::ReadStatus from_json(const Value& v, ApiRequestSnapshot& out) {
  ApiRequestSnapshot r{};
  json::RecordReader reader(v, "ApiRequestSnapshot", request_keys(true));
  read_request_fields(reader, r, true);
  reader.required("revision", r.revision);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

json::ReadResult<ApiRequestSnapshot> ApiRequestSnapshot::deserialize(Value v) {
  return json::read_as<ApiRequestSnapshot>(v);
}

// ------------------------------------------------------------------ upserts

json::ReadStatus from_json(const Value& v, ExternalApiCollectionUpsert& out) {
  ExternalApiCollectionUpsert r{};
  json::RecordReader reader(v, "ExternalApiCollectionUpsert",
                            {"id", "workspaceId", "name", "description", "createdAt", "updatedAt"});
  reader.required("id", r.id);
  reader.required("workspaceId", r.workspace_id);
  reader.required("name", r.name);
  reader.optional("description", r.description);
  reader.required("createdAt", r.created_at);
  reader.required("updatedAt", r.updated_at);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

json::ReadStatus from_json(const Value& v, ExternalApiFolderUpsert& out) {
  ExternalApiFolderUpsert r{};
  json::RecordReader reader(
      v, "ExternalApiFolderUpsert",
      {"id", "workspaceId", "collectionId", "parentFolderId", "name", "sortOrder", "createdAt", "updatedAt"});
  reader.required("id", r.id);
  reader.required("workspaceId", r.workspace_id);
  reader.required("collectionId", r.collection_id);
  reader.optional("parentFolderId", r.parent_folder_id);
  reader.required("name", r.name);
  reader.required("sortOrder", r.sort_order);
  reader.required("createdAt", r.created_at);
  reader.required("updatedAt", r.updated_at);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

json::ReadStatus from_json(const Value& v, ExternalApiRequestUpsert& out) {
  ExternalApiRequestUpsert r{};
  r.settings_json = default_api_request_settings_json();
  json::RecordReader reader(v, "ExternalApiRequestUpsert", request_keys(false));
  read_request_fields(reader, r, false);
  if (auto status = reader.finish(); !status) return status;
  out = std::move(r);
  return {};
}

json::ReadResult<ExternalApiCollectionUpsert> ExternalApiCollectionUpsert::deserialize(Value v) {
  return json::read_as<ExternalApiCollectionUpsert>(v);
}
json::ReadResult<ExternalApiFolderUpsert> ExternalApiFolderUpsert::deserialize(Value v) {
  return json::read_as<ExternalApiFolderUpsert>(v);
}
json::ReadResult<ExternalApiRequestUpsert> ExternalApiRequestUpsert::deserialize(Value v) {
  return json::read_as<ExternalApiRequestUpsert>(v);
}

}  // namespace ostrel::core::domain
