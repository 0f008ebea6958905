// Records of the credential commands: their inputs and the metadata they reply with.
#pragma once

#include <string>

#include "ostrel/core/json.hpp"

namespace ostrel::core::models {

// One credential as described to the caller. Written as a compact object with the keys
// workspaceId, kind, label and credentialRef, in this order.
struct CredentialMetadata {
  std::string workspace_id;
  std::string kind;
  std::string label;
  std::string credential_ref;

  friend bool operator==(const CredentialMetadata&, const CredentialMetadata&) = default;
};

// The input records are read as they come: no value is trimmed or changed. They carry
// secrets, so they have no writers.
struct CredentialCreateInput {
  std::string workspace_id;
  std::string kind;
  std::string label;
  std::string secret;
};

struct CredentialRotateInput {
  std::string workspace_id;
  std::string credential_ref;
  std::string secret;
};

struct CredentialDeleteInput {
  std::string workspace_id;
  std::string credential_ref;
};

struct CredentialInspectInput {
  std::string workspace_id;
  std::string credential_ref;
};

json::Value to_json(const CredentialMetadata& m);
json::ReadStatus from_json(const json::Value& v, CredentialMetadata& out);
json::ReadStatus from_json(const json::Value& v, CredentialCreateInput& out);
json::ReadStatus from_json(const json::Value& v, CredentialRotateInput& out);
json::ReadStatus from_json(const json::Value& v, CredentialDeleteInput& out);
json::ReadStatus from_json(const json::Value& v, CredentialInspectInput& out);

}  // namespace ostrel::core::models
