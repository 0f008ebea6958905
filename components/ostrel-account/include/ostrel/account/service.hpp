// AccountService: browser sign-in, the desktop session and the account generation, which
// changes whenever the signed-in identity may have changed. Copies share one state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/account/client.hpp"
#include "ostrel/account/records.hpp"
#include "ostrel/account/stores.hpp"
#include "ostrel/secrets/secret_store.hpp"

namespace ostrel::account {

// The keychain service of the account's secrets (the application's own).
inline constexpr std::string_view kKeychainService = "ostrel";

class AccountService {
 public:
  // The shipped form: the application's keychain service and https base URLs only.
  static AccountResult<AccountService> create(std::string_view api_base, std::string_view web_base);
  static AccountResult<AccountService> create(std::string_view api_base, std::string_view web_base,
                                              AccountClientOptions options, secrets::SecretStore secrets);

  std::uint64_t generation() const noexcept;
  void advance_generation() const noexcept;

  // The sign-in page's URL; the authorization waits in the pending slot for its callback,
  // replacing any earlier one.
  AccountResult<std::string> begin_sign_in() const;
  void cancel_sign_in() const;
  AccountResult<AccountSummary> handle_deep_link(std::string_view deep_link) const;

  AccountResult<AccountState> state() const;
  // Always the signed-out form unless the stored session cannot be removed.
  AccountResult<AccountState> sign_out() const;
  // The local half of sign-out: the session found (if any) before it was removed.
  AccountResult<std::optional<StoredSession>> clear_local_session_for_sign_out() const;

  // An unexpired stored session, else signed_out.
  AccountResult<StoredSession> active_stored_session() const;
  // Removes the stored session only while it is still `expected`.
  AccountResult<bool> delete_session_if_current(const StoredSession& expected) const;

  const AccountClient& client() const;
  const SessionStore& sessions() const;

  // The verification cache of the session supply for cloud sync.
  struct VerifiedSession {
    std::string session_token;
    std::string account_id;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  std::optional<VerifiedSession> cached_verification() const;
  void cache_verification(VerifiedSession entry) const;
  void drop_verification(std::uint64_t generation) const;

 private:
  struct Shared;
  explicit AccountService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel::account
