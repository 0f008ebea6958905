// The two keychain values of the account library: the desktop session of the signed-in user
// and the account installation identifier the sign-in page receives. Every call goes to the
// keychain; the stores keep nothing of their own.
#pragma once

#include <optional>
#include <string>

#include "ostrel/account/records.hpp"
#include "ostrel/secrets/secret_store.hpp"

namespace ostrel::account {

inline constexpr std::string_view kSessionScope = "ostrel-auth";
inline constexpr std::string_view kSessionKey = "login-key";
inline constexpr std::string_view kInstallationScope = "ostrel-installation";
inline constexpr std::string_view kInstallationKey = "installation-id";

class SessionStore {
 public:
  explicit SessionStore(secrets::SecretStore secrets) : secrets_(std::move(secrets)) {}

  // No session when none is stored. Expiry is not looked at here.
  AccountResult<std::optional<StoredSession>> load() const;
  AccountResult<void> save(const StoredSession& session) const;
  // A missing entry counts as removed.
  AccountResult<void> remove() const;

 private:
  secrets::SecretStore secrets_;
};

AccountResult<void> validate_installation_id(std::string_view text);

class InstallationStore {
 public:
  explicit InstallationStore(secrets::SecretStore secrets) : secrets_(std::move(secrets)) {}

  // The stored identifier, created on first use. A stored value of the wrong form is left in
  // place and fails every call until the entry is repaired or removed.
  AccountResult<std::string> get_or_create() const;
  AccountResult<std::string> generate_and_save() const;

 private:
  secrets::SecretStore secrets_;
};

}  // namespace ostrel::account
