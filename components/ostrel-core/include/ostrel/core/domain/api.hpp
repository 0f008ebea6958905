// Snapshots and external upserts of API collections, folders and saved requests, with
// their JSON forms. The records neither redact nor inspect values; the API collection
// store masks secrets before it fills a request snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/shared_fields.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::domain {

// The fields a snapshot and an upsert of one kind share, in their order. A snapshot is
// written (its objects in key order) and carries the revision; an upsert is only read.
template <class R>
constexpr auto api_collection_fields() {
  using record::field;
  return record::fields(field("id", &R::id), field("workspaceId", &R::workspace_id), field("name", &R::name),
                        field("description", &R::description), field("createdAt", &R::created_at),
                        field("updatedAt", &R::updated_at));
}
template <class R>
constexpr auto api_folder_fields() {
  using record::field;
  return record::fields(field("id", &R::id), field("workspaceId", &R::workspace_id),
                        field("collectionId", &R::collection_id), field("parentFolderId", &R::parent_folder_id),
                        field("name", &R::name), field("sortOrder", &R::sort_order), field("createdAt", &R::created_at),
                        field("updatedAt", &R::updated_at));
}
// A snapshot requires settingsJson; an upsert defaults it. The sync payload has no ids and
// reads its rows with a reader of its own.
using KeyValuesReader = json::ReadStatus (*)(const json::Value&, std::vector<models::KeyValue>&);
// The fields of a request that mean the same on every computer (the bundle's request record
// has these after its id).
template <class R>
constexpr auto api_request_portable_fields(bool settings_required, KeyValuesReader read_rows = nullptr) {
  using record::field;
  const auto settings = field("settingsJson", &R::settings_json);
  return record::fields(
      field("collectionId", &R::collection_id), field("parentFolderId", &R::parent_folder_id), field("name", &R::name),
      field("sortOrder", &R::sort_order), field("authJson", &R::auth_json), field("method", &R::method),
      field("url", &R::url), field("headers", &R::headers).reader(read_rows),
      field("query", &R::query).reader(read_rows), field("body", &R::body), core::models::shared_fields::body_kind<R>(),
      settings_required ? settings : settings.defaulted(), core::models::shared_fields::pre_request_script<R>(),
      field("postResponseScript", &R::post_response_script), field("scriptSchemaVersion", &R::script_schema_version));
}
template <class R, bool with_ids = true>
constexpr auto api_request_fields(bool settings_required, KeyValuesReader read_rows = nullptr) {
  using record::field;
  auto rest = record::fields(api_request_portable_fields<R>(settings_required, read_rows),
                             record::fields(field("createdAt", &R::created_at), field("updatedAt", &R::updated_at)));
  if constexpr (with_ids) {
    return record::fields(record::fields(field("id", &R::id), field("workspaceId", &R::workspace_id)), rest);
  } else {
    return rest;
  }
}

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
constexpr auto record_description(std::type_identity<ApiCollectionSnapshot>) {
  using R = ApiCollectionSnapshot;
  return record::describe<R>("ApiCollectionSnapshot", record::Forms::Write, api_collection_fields<R>(),
                             record::field("revision", &R::revision));
}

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
constexpr auto record_description(std::type_identity<ApiFolderSnapshot>) {
  using R = ApiFolderSnapshot;
  return record::describe<R>("ApiFolderSnapshot", record::Forms::Write, api_folder_fields<R>(),
                             record::field("revision", &R::revision));
}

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
constexpr auto record_description(std::type_identity<ApiRequestSnapshot>) {
  using R = ApiRequestSnapshot;
  return record::describe<R>("ApiRequestSnapshot", record::Forms::Json, api_request_fields<R>(true),
                             record::field("revision", &R::revision));
}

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
constexpr auto record_description(std::type_identity<ExternalApiCollectionUpsert>) {
  using R = ExternalApiCollectionUpsert;
  return record::describe<R>("ExternalApiCollectionUpsert", record::Forms::Read, api_collection_fields<R>());
}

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
constexpr auto record_description(std::type_identity<ExternalApiFolderUpsert>) {
  using R = ExternalApiFolderUpsert;
  return record::describe<R>("ExternalApiFolderUpsert", record::Forms::Read, api_folder_fields<R>());
}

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
constexpr auto record_description(std::type_identity<ExternalApiRequestUpsert>) {
  using R = ExternalApiRequestUpsert;
  return record::describe<R>("ExternalApiRequestUpsert", record::Forms::Read, api_request_fields<R>(false));
}

json::ReadStatus from_json(const json::Value& v, ExternalApiCollectionUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalApiFolderUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalApiRequestUpsert& out);

}  // namespace ostrel::core::domain
