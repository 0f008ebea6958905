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

struct ApiCollectionSnapshot {
#define OSTREL_ENTITY_MEMBERS snapshot
#include "ostrel/core/entities/api_collection.def"

  json::Value serialize() const;
  friend bool operator==(const ApiCollectionSnapshot&, const ApiCollectionSnapshot&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION snapshot, ApiCollectionSnapshot, "ApiCollectionSnapshot", record::Forms::Write
#include "ostrel/core/entities/api_collection.def"

struct ApiFolderSnapshot {
#define OSTREL_ENTITY_MEMBERS snapshot
#include "ostrel/core/entities/api_folder.def"

  json::Value serialize() const;
  friend bool operator==(const ApiFolderSnapshot&, const ApiFolderSnapshot&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION snapshot, ApiFolderSnapshot, "ApiFolderSnapshot", record::Forms::Write
#include "ostrel/core/entities/api_folder.def"

struct ApiRequestSnapshot {
#define OSTREL_ENTITY_MEMBERS snapshot
#include "ostrel/core/entities/api_request.def"

  json::Value serialize() const;
  static json::ReadResult<ApiRequestSnapshot> deserialize(json::Value v);
  friend bool operator==(const ApiRequestSnapshot&, const ApiRequestSnapshot&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION snapshot, ApiRequestSnapshot, "ApiRequestSnapshot", record::Forms::Json
#include "ostrel/core/entities/api_request.def"

json::Value to_json(const ApiCollectionSnapshot& s);
json::Value to_json(const ApiFolderSnapshot& s);
json::Value to_json(const ApiRequestSnapshot& s);
json::ReadStatus from_json(const json::Value& v, ApiRequestSnapshot& out);

struct ExternalApiCollectionUpsert {
#define OSTREL_ENTITY_MEMBERS upsert
#include "ostrel/core/entities/api_collection.def"

  static json::ReadResult<ExternalApiCollectionUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalApiCollectionUpsert&, const ExternalApiCollectionUpsert&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION \
  upsert, ExternalApiCollectionUpsert, "ExternalApiCollectionUpsert", record::Forms::Read
#include "ostrel/core/entities/api_collection.def"

struct ExternalApiFolderUpsert {
#define OSTREL_ENTITY_MEMBERS upsert
#include "ostrel/core/entities/api_folder.def"

  static json::ReadResult<ExternalApiFolderUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalApiFolderUpsert&, const ExternalApiFolderUpsert&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION upsert, ExternalApiFolderUpsert, "ExternalApiFolderUpsert", record::Forms::Read
#include "ostrel/core/entities/api_folder.def"

struct ExternalApiRequestUpsert {
#define OSTREL_ENTITY_MEMBERS upsert
#include "ostrel/core/entities/api_request.def"

  static json::ReadResult<ExternalApiRequestUpsert> deserialize(json::Value v);
  friend bool operator==(const ExternalApiRequestUpsert&, const ExternalApiRequestUpsert&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION upsert, ExternalApiRequestUpsert, "ExternalApiRequestUpsert", record::Forms::Read
#include "ostrel/core/entities/api_request.def"

json::ReadStatus from_json(const json::Value& v, ExternalApiCollectionUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalApiFolderUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalApiRequestUpsert& out);

}  // namespace ostrel::core::domain
