/*
 * Turns API collections, folders and requests into JSON and reads some of them back, with the work
 * left to the record helpers. Snapshots are written through write_json and then sorted; external
 * upserts are read through read_json. The serialize and deserialize members are thin wrappers, so
 * a change to the JSON form belongs in the free functions.
 */
#include "ostrel/core/domain/api.hpp"

#include <utility>

#include "ostrel/core/domain_defaults.hpp"

namespace ostrel::core::domain {

using json::Value;

// ------------------------------------------------------------------ snapshots

// In-memory values: every object in key order.
Value to_json(const ApiCollectionSnapshot& s) { return record::write_json(s).sorted(); }
Value to_json(const ApiFolderSnapshot& s) { return record::write_json(s).sorted(); }
Value to_json(const ApiRequestSnapshot& s) { return record::write_json(s).sorted(); }

Value ApiCollectionSnapshot::serialize() const { return to_json(*this); }
Value ApiFolderSnapshot::serialize() const { return to_json(*this); }
Value ApiRequestSnapshot::serialize() const { return to_json(*this); }

// Requests are the one snapshot here that can also be read back.
json::ReadStatus from_json(const Value& v, ApiRequestSnapshot& out) { return record::read_json(v, out); }

json::ReadResult<ApiRequestSnapshot> ApiRequestSnapshot::deserialize(Value v) {
  return json::read_as<ApiRequestSnapshot>(v);
}

// ------------------------------------------------------------------ upserts

json::ReadStatus from_json(const Value& v, ExternalApiCollectionUpsert& out) { return record::read_json(v, out); }

json::ReadStatus from_json(const Value& v, ExternalApiFolderUpsert& out) { return record::read_json(v, out); }

json::ReadStatus from_json(const Value& v, ExternalApiRequestUpsert& out) {
  ExternalApiRequestUpsert staged{};
  // The default settings are put in place before the read, which starts from this staged value;
  // out is not touched until read_json gets it.
  staged.settings_json = default_api_request_settings_json();
  return record::read_json(v, out, std::move(staged));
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
