// Keychain secrets of an export read before its write lock, by credential reference.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/bus/command_bus.hpp"
#include "workspace_bundle/backup_payload.hpp"

namespace ostrel::bus {

class BundleCredentialSecrets {
 public:
  // Null when the reference was not read ahead; an empty optional when its read failed.
  const std::optional<workspace_bundle::schema::SecretText>* find(std::string_view credential_ref) const {
    auto it = items_.find(credential_ref);
    return it == items_.end() ? nullptr : &it->second;
  }
  bool contains(std::string_view credential_ref) const { return find(credential_ref) != nullptr; }
  void put(std::string credential_ref, std::optional<workspace_bundle::schema::SecretText> secret) {
    items_.insert_or_assign(std::move(credential_ref), std::move(secret));
  }

 private:
  std::map<std::string, std::optional<workspace_bundle::schema::SecretText>, std::less<>> items_;
};

namespace bundle_export {

// The secret kind of a connection's credential: "ssh-key-passphrase", "ssh-password",
// "database-password", or empty when its configuration needs none.
std::string_view credential_kind(const workspace_bundle::schema::ConnectionRecord& connection);

// The keychain secret behind a reference of the workspace; none when it cannot be read.
std::optional<workspace_bundle::schema::SecretText> read_credential(const secrets::SecretStore& store,
                                                                    std::string_view workspace_id,
                                                                    std::string_view credential_ref);

}  // namespace bundle_export

}  // namespace ostrel::bus
