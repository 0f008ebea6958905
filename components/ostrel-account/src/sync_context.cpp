/*
 * Passes the account state on to the sync service and reports the outcome as a small state that
 * can be written as JSON. Signed out deactivates the sync context, signed in activates it for the
 * profile's id and the current generation, and a failure of either call becomes the error state.
 */
#include "ostrel/account/sync_context.hpp"

namespace ostrel::account {

json::Value to_json(const SyncAccountContextState& s) {
  json::Value out = json::Value::ordered_object();
  switch (s.kind) {
    case SyncAccountContextState::Kind::Inactive:
      out.insert("kind", "inactive");
      break;
    case SyncAccountContextState::Kind::Ready:
      out.insert("kind", "ready");
      break;
    case SyncAccountContextState::Kind::Error:
      out.insert("kind", "error");
      out.insert("code", s.code);
      break;
  }
  return out;
}

SyncAccountContextState update_sync_account_context(const AccountService& accounts, const sync::SyncService& sync,
                                                    const AccountState& state) {
  // A sign-in under way leaves the sync service untouched.
  if (std::holds_alternative<SigningIn>(state)) return SyncAccountContextState::inactive();
  if (std::holds_alternative<SignedOut>(state)) {
    auto done = sync.deactivate_account_context();
    return done ? SyncAccountContextState::inactive() : SyncAccountContextState::error(done.error());
  }
  // std::get cannot throw here as long as SignedIn is the one alternative left after the two
  // returns above.
  const auto& profile = std::get<SignedIn>(state).profile;
  auto done = sync.activate_verified_account_context(profile.id, accounts.generation());
  return done ? SyncAccountContextState::ready() : SyncAccountContextState::error(done.error());
}

}  // namespace ostrel::account
