/*
 * Runs sign-in, state queries and sign-out over the keychain and the account API. The generation
 * number ties these together: it advances when a session is saved or removed, and work that spans
 * a network call compares it before and after to see whether its result still counts. A sign-in
 * goes from begin_sign_in, which stores the pending authorization, to handle_deep_link, which
 * consumes it. Network calls run without a lock, so results are checked again afterwards.
 */
#include "ostrel/account/service.hpp"

#include <atomic>

#include "account_failures.hpp"
#include "ostrel/core/mutex.hpp"

namespace ostrel::account {
namespace {

using Kind = AccountError::Kind;

using failures::fail;

using failures::rejects_session;

}  // namespace

// The state behind an AccountService, held through a shared pointer. The pending sign-in and the
// verification cache have their own mutexes, and the generation is atomic so it can be read
// without one.
struct AccountService::Shared {
  Shared(AccountClient c, secrets::SecretStore secrets)
      : client(std::move(c)), sessions(secrets), installations(secrets) {}

  const AccountClient client;
  const SessionStore sessions;
  const InstallationStore installations;
  std::atomic<std::uint64_t> generation{0};

  core::Mutex pending_mutex;
  std::optional<PendingAuthorization> pending OSTREL_GUARDED_BY(pending_mutex);

  core::Mutex cache_mutex;
  std::optional<VerifiedSession> cache OSTREL_GUARDED_BY(cache_mutex);

  // Serialises saving a session, its conditional deletion and the local part of sign-out.
  // Taken before pending_mutex where both are needed.
  core::Mutex session_lock;
};

AccountResult<AccountService> AccountService::create(std::string_view api_base, std::string_view web_base) {
  return create(api_base, web_base, AccountClientOptions{}, secrets::SecretStore(std::string(kKeychainService)));
}

// Fails when the client refuses a base URL. The keychain is not read here.
AccountResult<AccountService> AccountService::create(std::string_view api_base, std::string_view web_base,
                                                     AccountClientOptions options, secrets::SecretStore secrets) {
  auto client = AccountClient::create(api_base, web_base, std::move(options));
  if (!client) return std::unexpected(client.error());
  return AccountService(std::make_shared<Shared>(std::move(*client), std::move(secrets)));
}

std::uint64_t AccountService::generation() const noexcept { return shared_->generation.load(); }

void AccountService::advance_generation() const noexcept { shared_->generation.fetch_add(1); }

const AccountClient& AccountService::client() const { return shared_->client; }

const SessionStore& AccountService::sessions() const { return shared_->sessions; }

void AccountService::cancel_sign_in() const {
  core::MutexLock lock(shared_->pending_mutex);
  shared_->pending.reset();
}

// Prepares everything first and stores the pending authorization last, so a failure leaves an
// earlier sign-in as it was. Success replaces the earlier one, whose callback then fails with
// StateMismatch.
AccountResult<std::string> AccountService::begin_sign_in() const {
  auto installation_id = shared_->installations.get_or_create();
  if (!installation_id) return std::unexpected(installation_id.error());
  auto pending = PendingAuthorization::generate();
  if (!pending) return std::unexpected(pending.error());
  auto url = shared_->client.authorization_url(*pending, *installation_id);
  if (!url) return fail(Kind::InvalidConfiguration);
  core::MutexLock lock(shared_->pending_mutex);
  shared_->pending = std::move(*pending);
  return url->href();
}

AccountResult<AccountSummary> AccountService::handle_deep_link(std::string_view deep_link) const {
  auto callback = AuthCallback::parse(deep_link);
  if (!callback) return std::unexpected(callback.error());
  // Must be read before the pending authorization is taken. A sign-out that completes between the
  // two steps would otherwise go unnoticed, and the exchanged session would be saved after it.
  const std::uint64_t g = generation();
  PendingAuthorization pending;
  {
    core::MutexLock lock(shared_->pending_mutex);
    if (!shared_->pending) return fail(Kind::NoPendingAuthorization);
    // A mismatch leaves the pending authorization in place, so a stray link does not end a sign-in
    // whose real callback is still to come.
    if (shared_->pending->state != callback->state()) return fail(Kind::StateMismatch);
    pending = std::move(*shared_->pending);
    // Consumed before the result is looked at. After a denial or a failed exchange the user has to
    // begin again, and the same link gives NoPendingAuthorization.
    shared_->pending.reset();
  }
  const auto* authorized = std::get_if<AuthCallback::Authorized>(&callback->result);
  if (authorized == nullptr) return fail(Kind::AuthorizationDenied);

  // No lock is held across the exchange; its result counts only under the same generation.
  auto session =
      shared_->client.exchange_code(authorized->authorization_code, authorized->state, pending.code_verifier);
  if (!session) return std::unexpected(session.error());

  core::MutexLock lock(shared_->session_lock);
  // Compared under session_lock, which sign-out also holds while it advances the number, so the
  // session cannot be signed out between this check and the save.
  if (generation() != g) return fail(Kind::NoPendingAuthorization);
  StoredSession stored = session->stored_session();
  // The reply was validated on arrival, but time has passed since, including the wait for the
  // lock.
  if (!stored.validate() || stored.is_expired()) return fail(Kind::InvalidApiResponse);
  if (auto saved = shared_->sessions.save(stored); !saved) return std::unexpected(saved.error());
  // Advanced after the save, so a state query that loaded the previous session sees the number
  // change and starts over.
  advance_generation();
  return std::move(session->account);
}

// Asks the service about the stored session and loops when the session changed meanwhile. A
// pending sign-in answers at once, without the keychain or the network, even if a session is
// stored.
AccountResult<AccountState> AccountService::state() const {
  for (;;) {
    {
      core::MutexLock lock(shared_->pending_mutex);
      if (shared_->pending) return AccountState{SigningIn{}};
    }
    const std::uint64_t g = generation();
    auto loaded = shared_->sessions.load();
    if (!loaded) {
      if (loaded.error().kind() != Kind::CorruptStoredSession) return std::unexpected(loaded.error());
      if (auto removed = shared_->sessions.remove(); !removed) return std::unexpected(removed.error());
      advance_generation();
      // The advance above makes the comparison below fail once. With generation 4 at the start it
      // is now 5, so the loop runs again, finds no entry and then reports SignedOut.
      loaded = std::optional<StoredSession>();
    }
    if (!loaded->has_value()) {
      if (generation() == g) return AccountState{SignedOut{}};
      continue;
    }
    const StoredSession session = std::move(**loaded);
    if (session.is_expired()) {
      auto deleted = delete_session_if_current(session);
      if (!deleted) return std::unexpected(deleted.error());
      // No comparison of generations is needed here, since the deletion itself advanced the
      // number. False means another session was found or none at all, and the loop looks again.
      if (*deleted) return AccountState{SignedOut{}};
      continue;
    }
    auto profile = shared_->client.get_account(session.session_token);
    if (profile) {
      if (generation() == g) return AccountState{SignedIn{std::move(*profile)}};
      continue;
    }
    // Only a rejection of the session itself leads to deletion. An outage or an invalid reply is
    // returned as an error and the stored session stays.
    if (!rejects_session(profile.error())) return std::unexpected(profile.error());
    auto deleted = delete_session_if_current(session);
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted) return AccountState{SignedOut{}};
  }
}

AccountResult<std::optional<StoredSession>> AccountService::clear_local_session_for_sign_out() const {
  core::MutexLock lock(shared_->session_lock);
  // Cancelling comes before the advance. A callback that took the pending authorization just
  // before this has already read the old number, so its result is dropped. In the reverse order it
  // could read the new number and still save.
  cancel_sign_in();
  advance_generation();
  auto loaded = shared_->sessions.load();
  // A session that cannot be loaded is treated as absent, so it is removed without being revoked.
  std::optional<StoredSession> found = loaded ? std::move(*loaded) : std::nullopt;
  // When removal fails, the pending sign-in is already cancelled and the generation already
  // advanced.
  if (!shared_->sessions.remove()) return fail(Kind::KeychainUnavailable);
  return found;
}

AccountResult<AccountState> AccountService::sign_out() const {
  // The lock is released on return, so the request below does not hold up other session changes.
  auto found = clear_local_session_for_sign_out();
  if (!found) return std::unexpected(found.error());
  // The service forgets the session too, whether or not it answers.
  if (*found) (void)shared_->client.revoke_session((*found)->session_token);
  return AccountState{SignedOut{}};
}

// Checks expiry by the local clock and asks no server, so a session returned here may still be one
// the service refuses.
AccountResult<StoredSession> AccountService::active_stored_session() const {
  for (;;) {
    auto loaded = shared_->sessions.load();
    if (!loaded) {
      if (loaded.error().kind() != Kind::CorruptStoredSession) return std::unexpected(loaded.error());
      if (auto removed = shared_->sessions.remove(); !removed) return std::unexpected(removed.error());
      advance_generation();
      return fail(Kind::SignedOut);
    }
    if (!loaded->has_value()) return fail(Kind::SignedOut);
    if (!(*loaded)->is_expired()) return std::move(**loaded);
    auto deleted = delete_session_if_current(**loaded);
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted) return fail(Kind::SignedOut);
  }
}

// Removes the stored session if it still equals expected, and tells whether it did. Comparing and
// removing under one lock keeps a session saved by a new sign-in from being deleted on account of
// the old one.
AccountResult<bool> AccountService::delete_session_if_current(const StoredSession& expected) const {
  core::MutexLock lock(shared_->session_lock);
  auto loaded = shared_->sessions.load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->has_value() || !(**loaded == expected)) return false;
  if (auto removed = shared_->sessions.remove(); !removed) return std::unexpected(removed.error());
  advance_generation();
  return true;
}

// Returns a copy without checking its age or generation; the caller has to compare both before
// relying on it.
std::optional<AccountService::VerifiedSession> AccountService::cached_verification() const {
  core::MutexLock lock(shared_->cache_mutex);
  return shared_->cache;
}

void AccountService::cache_verification(VerifiedSession entry) const {
  core::MutexLock lock(shared_->cache_mutex);
  shared_->cache = std::move(entry);
}

void AccountService::drop_verification(std::uint64_t g) const {
  core::MutexLock lock(shared_->cache_mutex);
  // A request from an older generation is ignored, so a late one cannot discard the confirmation
  // of a newer session. With generation 6 current, a call with 5 changes nothing.
  if (g == generation() && shared_->cache && shared_->cache->generation == g) shared_->cache.reset();
}

}  // namespace ostrel::account
