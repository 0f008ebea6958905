// CredentialCommands: keychain credentials of a workspace, and the reveal of a connection's secret.
// A view of a bus, as cheap to make as a copy of it: bus::CredentialCommands(bus).operation(...).
#pragma once

#include <string>
#include <string_view>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/core/models/credentials.hpp"

namespace ostrel::bus {

class CredentialCommands : public CommandBus {
 public:
  explicit CredentialCommands(const CommandBus& bus) : CommandBus(bus) {}

  // ================================================================ credentials
  //
  // Keychain credentials of a workspace, managed without a connection. Secrets never reach a
  // row, a log event, an error text or an activity record.

  // Stores the secret under a new reference; records "credential.create" with details
  // {kind, label, secretStored: true}. No lock, no transaction.
  Result<core::models::CredentialMetadata> create_credential(core::models::CredentialCreateInput input) const;
  // Under the credential lock, outside any transaction (the keyring may not answer for long,
  // and no writer of the file waits for it): overwrites the secret behind the reference;
  // records "credential.rotate" with details {kind, secretStored: true}. A keyring failure
  // is returned and records nothing.
  Result<core::models::CredentialMetadata> rotate_credential(core::models::CredentialRotateInput input) const;
  // As rotate, removing the keychain entry; records "credential.delete" with details
  // {deleted: true}. Connections that carry the reference keep it.
  Status delete_credential(core::models::CredentialDeleteInput input) const;
  // Checks the reference's form and owner and describes it; reads no keychain item.
  Result<core::models::CredentialMetadata> inspect_credential(core::models::CredentialInspectInput input) const;
  // The secret of a live connection of this type ("ssh" or "database") that still carries
  // exactly this reference, read under the credential lock; the connection's revision is
  // read before the keychain read and again in a BEGIN IMMEDIATE transaction after it, and
  // must not have changed. Every unavailable case is Validation
  // "CONNECTION_CREDENTIAL_UNAVAILABLE". The working copies of the secret are wiped.
  Result<std::string> reveal_connection_secret(std::string_view workspace_id, std::string_view connection_id,
                                               std::string_view connection_type, std::string_view credential_ref) const;
};

}  // namespace ostrel::bus
