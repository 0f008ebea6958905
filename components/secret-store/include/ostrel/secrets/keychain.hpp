// The platform keychain: password items named by a service and an account.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"

namespace ostrel::secrets {

// Failures: NotFound "credential" only when no item exists under (service, account); every
// other failure is Config with a message that names the platform's cause and never the
// secret. Implementations are thread-safe.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual core::Result<std::string> get(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual core::Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  virtual core::Status remove(std::string_view service, std::string_view account) = 0;
};

// The desktop session's Secret Service (libsecret, default collection). Items carry the
// string attributes "service" and "account". When no Secret Service answers, calls fail
// with Config; nothing is ever kept elsewhere. Empty service or account texts are refused
// ("Attribute service is invalid: cannot be empty", "Attribute user is invalid: ...").
std::shared_ptr<Keychain> secret_service_keychain();

// A process-local map from (service, account) to secret. Every call makes a new, empty
// map; share the pointer to share the map. Secrets are wiped when replaced or removed.
std::shared_ptr<Keychain> memory_keychain();

// Message forms of platform failures.
std::string platform_failure_message(std::string_view cause);  // "Platform secure storage failure: {}"
std::string access_failure_message(std::string_view cause);  // "Couldn't access platform secure storage: {}"

}  // namespace ostrel::secrets
