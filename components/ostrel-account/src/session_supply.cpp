/*
 * Hands cloud sync a session credential, and asks the account API only when no fresh verification
 * is cached. Each round notes the service's generation first, then takes the token and account id
 * from the cache, or from the stored session once get_account has accepted it. A generation that
 * moves meanwhile makes the round's findings stale, so the loop starts over or the call fails as
 * Unauthorized.
 */
#include "ostrel/account/session_supply.hpp"

#include "account_failures.hpp"

namespace ostrel::account {
namespace {

using Kind = AccountError::Kind;

// signed_out means no usable session; every other account failure is a transport failure.
sync::SyncError to_sync(const AccountError& e) {
  return e.kind() == Kind::SignedOut ? sync::SyncError::Unauthorized : sync::SyncError::TransportFailed;
}

using failures::rejects_session;

}  // namespace

sync::SyncResult<sync::DesktopSessionCredential> AccountTokenProvider::session_for_cloud_sync() {
  for (;;) {
    const std::uint64_t g = service_.generation();
    std::string token, account_id;
    auto cached = service_.cached_verification();
    // An entry of another generation is passed over even before its deadline, and one exactly at
    // its deadline counts as expired.
    if (cached && cached->generation == g && now_() < cached->deadline) {
      token = std::move(cached->session_token);
      account_id = std::move(cached->account_id);
    } else {
      auto loaded = service_.sessions().load();
      if (!loaded) return sync::sync_fail(to_sync(loaded.error()));
      if (!loaded->has_value()) {
        // An empty store is a final answer only while the generation stands still.
        if (service_.generation() != g) continue;
        return sync::sync_fail(sync::SyncError::Unauthorized);
      }
      const StoredSession session = std::move(**loaded);
      if (session.is_expired()) {
        auto deleted = service_.delete_session_if_current(session);
        if (!deleted) return sync::sync_fail(to_sync(deleted.error()));
        // True ends the call as signed out; false goes round again to judge whatever is stored by
        // then.
        if (*deleted) return sync::sync_fail(sync::SyncError::Unauthorized);
        continue;
      }
      auto profile = service_.client().get_account(session.session_token);
      if (!profile) {
        // Errors that do not reject the session leave it stored, so an outage does not sign the
        // user out.
        if (!rejects_session(profile.error())) return sync::sync_fail(to_sync(profile.error()));
        auto deleted = service_.delete_session_if_current(session);
        if (!deleted) return sync::sync_fail(to_sync(deleted.error()));
        if (*deleted) return sync::sync_fail(sync::SyncError::Unauthorized);
        continue;
      }
      // Checked before caching, so that an answer gathered under an old generation is not kept.
      if (service_.generation() != g) continue;
      service_.cache_verification({session.session_token, profile->id, g, now_() + kVerificationLifetime});
      token = session.session_token;
      account_id = std::move(profile->id);
    }
    // A credential always carries the generation current when it is handed out.
    if (service_.generation() != g) return sync::sync_fail(sync::SyncError::Unauthorized);
    return sync::DesktopSessionCredential::create(std::move(token), std::move(account_id), g);
  }
}

}  // namespace ostrel::account
