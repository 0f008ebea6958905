// Snapshots and external upserts of API collections, folders and saved requests, with
// their JSON forms. The records neither redact nor inspect values; the API collection
// store masks secrets before it fills a request snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"

namespace ostrel::core::domain {

struct ApiCollectionSnapshot {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;

  json::Value serialize() const;
  friend bool operator==(const ApiCollectionSnapshot&, const ApiCollectionSnapshot&) = default;
};

struct ApiFolderSnapshot {
  std::string id;
  std::string workspace_id;
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;

  json::Value serialize() const;
  friend bool operator==(const ApiFolderSnapshot&, const ApiFolderSnapshot&) = default;
};

struct ApiRequestSnapshot {
  std::string id;
  std::string workspace_id;
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string auth_json;
  std::string method;
  std::string url;
  std::vector<models::KeyValue> headers;
  std::vector<models::KeyValue> query;
  std::optional<std::string> body;
  std::string body_kind;
  std::string settings_json;
  std::optional<std::string> pre_request_script;
  std::optional<std::string> post_response_script;
  std::int64_t script_schema_version = 0;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;

  json::Value serialize() const;
  static json::ReadResult<ApiRequestSnapshot> deserialize(json::Value v);
  friend bool operator==(const ApiRequestSnapshot&, const ApiRequestSnapshot&) = default;
};

json::Value to_json(const ApiCollectionSnapshot& s);
json::Value to_json(const ApiFolderSnapshot& s);
json::Value to_json(const ApiRequestSnapshot& s);
json::ReadStatus from_json(const json::Value& v, ApiRequestSnapshot& out);

struct ExternalApiCollectionUpsert {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;

  static json::ReadResult<ExternalApiCollectionUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalApiCollectionUpsert&, const ExternalApiCollectionUpsert&) = default;
};

struct ExternalApiFolderUpsert {
  std::string id;
  std::string workspace_id;
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  static json::ReadResult<ExternalApiFolderUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalApiFolderUpsert&, const ExternalApiFolderUpsert&) = default;
};

struct ExternalApiRequestUpsert {
  std::string id;
  std::string workspace_id;
  std::string collection_id;
  std::optional<std::string> parent_folder_id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string auth_json;
  std::string method;
  std::string url;
  std::vector<models::KeyValue> headers;
  std::vector<models::KeyValue> query;
  std::optional<std::string> body;
  std::string body_kind;
  // The default settings text when the source has no settingsJson.
  std::string settings_json;
  std::optional<std::string> pre_request_script;
  std::optional<std::string> post_response_script;
  std::int64_t script_schema_version = 0;
  std::string created_at;
  std::string updated_at;

  static json::ReadResult<ExternalApiRequestUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalApiRequestUpsert&, const ExternalApiRequestUpsert&) = default;
};

json::ReadStatus from_json(const json::Value& v, ExternalApiCollectionUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalApiFolderUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalApiRequestUpsert& out);

}  // namespace ostrel::core::domain
