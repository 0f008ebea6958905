// Records of the credential commands: their inputs and the metadata they reply with.
#pragma once

#include <string>
#include <tuple>

#include "ostrel/core/entity.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/shared_fields.hpp"
#include "ostrel/core/record.hpp"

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

// The two keys that name a stored credential, shared by the records that name one.
template <class R>
constexpr auto credential_ref_fields() {
  return record::fields(record::field("workspaceId", &R::workspace_id), shared_fields::credential_ref<R>());
}

constexpr auto record_description(std::type_identity<CredentialMetadata>) {
  using R = CredentialMetadata;
  using record::field;
  return record::describe<R>("CredentialMetadata", record::Forms::Json, field("workspaceId", &R::workspace_id),
                             field("kind", &R::kind), field("label", &R::label), shared_fields::credential_ref<R>());
}
constexpr auto record_description(std::type_identity<CredentialCreateInput>) {
  using R = CredentialCreateInput;
  using record::field;
  return record::describe<R>("CredentialCreateInput", record::Forms::Read, field("workspaceId", &R::workspace_id),
                             field("kind", &R::kind), field("label", &R::label),
                             field("secret", &R::secret).as_secret());
}
constexpr auto record_description(std::type_identity<CredentialRotateInput>) {
  using R = CredentialRotateInput;
  return record::describe<R>("CredentialRotateInput", record::Forms::Read, credential_ref_fields<R>(),
                             record::field("secret", &R::secret).as_secret());
}
constexpr auto record_description(std::type_identity<CredentialDeleteInput>) {
  using R = CredentialDeleteInput;
  return record::describe<R>("CredentialDeleteInput", record::Forms::Read, credential_ref_fields<R>());
}
constexpr auto record_description(std::type_identity<CredentialInspectInput>) {
  using R = CredentialInspectInput;
  return record::describe<R>("CredentialInspectInput", record::Forms::Read, credential_ref_fields<R>());
}

json::Value to_json(const CredentialMetadata& m);
OSTREL_ENTITY_READERS((CredentialMetadata)(CredentialCreateInput)(CredentialRotateInput)(CredentialDeleteInput))
OSTREL_ENTITY_READERS((CredentialInspectInput))

}  // namespace ostrel::core::models
