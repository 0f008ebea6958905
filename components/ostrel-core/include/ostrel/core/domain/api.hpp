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

// Each record is declared by setting two macros and then including entity_record.inc, so the
// defines must come before the include. The same names are set again for the next record with
// other text, which the language allows only once the earlier definitions are gone.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_collection.def", snapshot, ApiCollectionSnapshot, record::Forms::Write
// The trailing const is legal only on a member function, so this text has to land inside the
// record's class body.
#define OSTREL_ENTITY_RECORD_BODY json::Value serialize() const;
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/api_folder.def", snapshot, ApiFolderSnapshot, record::Forms::Write
#define OSTREL_ENTITY_RECORD_BODY json::Value serialize() const;
#include "ostrel/core/entity_record.inc"

// Unlike the collection and folder snapshots, which are only written, this one uses Forms::Json
// and goes both ways, hence the added deserialize.
#define OSTREL_ENTITY_RECORD "ostrel/core/entities/api_request.def", snapshot, ApiRequestSnapshot, record::Forms::Json
#define OSTREL_ENTITY_RECORD_BODY \
  json::Value serialize() const;  \
  static json::ReadResult<ApiRequestSnapshot> deserialize(json::Value v);
#include "ostrel/core/entity_record.inc"

// Free overloads in the records' own namespace, so generic code can find them by
// argument-dependent lookup.
json::Value to_json(const ApiCollectionSnapshot& s);
json::Value to_json(const ApiFolderSnapshot& s);
json::Value to_json(const ApiRequestSnapshot& s);
json::ReadStatus from_json(const json::Value& v, ApiRequestSnapshot& out);

// Upserts are the incoming direction: they use Forms::Read and declare deserialize but no
// serialize or to_json.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_collection.def", upsert, ExternalApiCollectionUpsert, record::Forms::Read
#define OSTREL_ENTITY_RECORD_BODY static json::ReadResult<ExternalApiCollectionUpsert> deserialize(json::Value v);
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD "ostrel/core/entities/api_folder.def", upsert, ExternalApiFolderUpsert, record::Forms::Read
#define OSTREL_ENTITY_RECORD_BODY static json::ReadResult<ExternalApiFolderUpsert> deserialize(json::Value v);
#include "ostrel/core/entity_record.inc"

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_request.def", upsert, ExternalApiRequestUpsert, record::Forms::Read
#define OSTREL_ENTITY_RECORD_BODY static json::ReadResult<ExternalApiRequestUpsert> deserialize(json::Value v);
#include "ostrel/core/entity_record.inc"

// The result arrives through out, so check the returned status before using it.
json::ReadStatus from_json(const json::Value& v, ExternalApiCollectionUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalApiFolderUpsert& out);
json::ReadStatus from_json(const json::Value& v, ExternalApiRequestUpsert& out);

}  // namespace ostrel::core::domain
