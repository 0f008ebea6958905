/*
 * Connects the credential records to JSON through the shared record templates. Metadata goes both
 * ways, while the create, rotate, delete and inspect inputs are read here; a read failure comes
 * back to the caller as the status.
 */
#include "ostrel/core/models/credentials.hpp"

namespace ostrel::core::models {

json::Value to_json(const CredentialMetadata& m) { return record::write_json(m); }

json::ReadStatus from_json(const json::Value& v, CredentialMetadata& out) { return record::read_json(v, out); }
json::ReadStatus from_json(const json::Value& v, CredentialCreateInput& out) { return record::read_json(v, out); }
json::ReadStatus from_json(const json::Value& v, CredentialRotateInput& out) { return record::read_json(v, out); }
json::ReadStatus from_json(const json::Value& v, CredentialDeleteInput& out) { return record::read_json(v, out); }
json::ReadStatus from_json(const json::Value& v, CredentialInspectInput& out) { return record::read_json(v, out); }

}  // namespace ostrel::core::models
