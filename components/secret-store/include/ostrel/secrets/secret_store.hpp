// SecretStore: the one reader and writer of secrets, with credential references and
// named-secret keys.
//
// A credential reference is "{service}:{workspace id}:{kind}:{id}". Its whole text is the
// keychain account of its secret. Named secrets are stored under the account
// "named:{scope}:{key}". Secrets never reach the database, a log line or an error text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/credentials.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/secrets/secure_bytes.hpp"

namespace ostrel::secrets {

// Service of the persistent stores of both programs.
inline constexpr std::string_view kServiceName = "ostrel";
// Service of the in-memory store of the MCP server's ephemeral mode.
inline constexpr std::string_view kTestServiceName = "ostrel-test";

// Labels given by rotation and inspection.
inline constexpr std::string_view kRotatedLabel = "Rotated credential";
inline constexpr std::string_view kInspectedLabel = "Credential reference";

struct ParsedCredentialRef {
  std::string workspace_id;
  std::string kind;

  friend bool operator==(const ParsedCredentialRef&, const ParsedCredentialRef&) = default;
};

// Trims Unicode white space from both ends; fails with "{name} cannot be empty" or
// "{name} cannot contain separators or control characters" (colon, C0, DEL, C1).
core::Result<std::string> normalize_segment(std::string_view value, std::string_view name);
// Trims; 1 to 120 characters (Unicode scalar values). Colons and controls are allowed.
core::Result<std::string> normalize_label(std::string_view label);
// "named:{scope}:{key}" with both parts cleaned, the scope first.
core::Result<std::string> named_secret_storage_key(std::string_view scope, std::string_view key);
// NotFound of any text becomes NotFound "named secret"; other errors pass unchanged.
core::AppError named_secret_error(core::AppError error);

// Copies share the backend: copies of an in-memory store share one map. Thread-safe.
class SecretStore {
 public:
  // A store over the desktop session's Secret Service.
  explicit SecretStore(std::string service);
  // A store over a given keychain backend.
  SecretStore(std::string service, std::shared_ptr<Keychain> keychain);
  // A store over a new, empty in-memory map.
  static SecretStore in_memory(std::string service);

  const std::string& service() const noexcept { return service_; }

  // References and their parsing. make_ref validates nothing.
  std::string make_ref(std::string_view workspace_id, std::string_view kind, std::string_view id) const;
  core::Result<ParsedCredentialRef> parse_ref(std::string_view credential_ref) const;

  // Account level: no validation, no logging.
  core::Result<std::string> load_secret(std::string_view account) const;
  core::Status write_secret(std::string_view account, std::string_view secret) const;
  core::Status remove_secret(std::string_view account) const;

  // Credential level: inputs are cleaned and ownership checked before any secret is
  // touched; all but inspection log keychain events with the credential kind only.
  core::Result<std::string> read_secret(std::string workspace_id, std::string credential_ref) const;
  core::Result<core::models::CredentialMetadata> create_credential(core::models::CredentialCreateInput input) const;
  // The input's own copy of the secret is wiped before the call returns.
  core::Result<core::models::CredentialMetadata> rotate_credential(core::models::CredentialRotateInput input) const;
  // The same with the secret read in place from the caller's wiping buffer.
  core::Result<core::models::CredentialMetadata> rotate_credential(std::string workspace_id, std::string credential_ref,
                                                                   const SecureBytes& secret) const;
  core::Status delete_credential(std::string workspace_id, std::string credential_ref) const;
  core::Result<core::models::CredentialMetadata> inspect_credential(std::string workspace_id,
                                                                    std::string credential_ref) const;

  // Named secrets. A missing one is NotFound "named secret".
  core::Result<std::string> get_named_secret(std::string_view scope, std::string_view key) const;
  core::Status put_named_secret(std::string_view scope, std::string_view key, std::string_view value) const;

 private:
  std::string service_;
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace ostrel::secrets
