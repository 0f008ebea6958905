// Keeps the sync store's active account in step with the account session: after a sign-in
// or a state query the signed-in account is activated (and, when it was not the active one,
// synced account-wide in the background), and with nobody signed in the active account's
// bindings are paused and the active account cleared.
#pragma once

#include <string>
#include <variant>

#include "ostrel/account/records.hpp"
#include "ostrel/account/service.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/sync/service.hpp"

namespace ostrel::account {

// What the interface is told: {"kind":"inactive"}, {"kind":"ready"} or
// {"kind":"error","code":"<sync error code>"}.
struct SyncAccountContextState {
  enum class Kind : std::uint8_t { Inactive, Ready, Error };
  Kind kind = Kind::Inactive;
  std::string code;  // Error only

  static SyncAccountContextState inactive() { return {}; }
  static SyncAccountContextState ready() { return {Kind::Ready, {}}; }
  static SyncAccountContextState error(sync::SyncError e) {
    return {Kind::Error, std::string(sync::sync_error_code(e))};
  }
  friend bool operator==(const SyncAccountContextState&, const SyncAccountContextState&) = default;
};
json::Value to_json(const SyncAccountContextState& s);

// Signing in: inactive, nothing touched. Signed out: deactivation, inactive. Signed in: the
// profile's account activated under the account generation, ready. A failure of the store
// gives the error form; this never fails.
SyncAccountContextState update_sync_account_context(const AccountService& accounts, const sync::SyncService& sync,
                                                    const AccountState& state);

}  // namespace ostrel::account
