/*
 * Keeps two values in the secret store: the session as JSON text and the installation id as plain
 * text. A missing secret is a normal answer, giving an empty optional for the session and a newly
 * made id for the installation. Other store failures, and stored values that do not pass
 * validation, come back as account errors.
 */
#include "ostrel/account/stores.hpp"

#include "account_failures.hpp"
#include "ostrel/account/pkce.hpp"

namespace ostrel::account {
namespace {

using Kind = AccountError::Kind;

using failures::fail;

bool not_found(const core::AppError& e) { return e.kind() == core::ErrorKind::NotFound; }

}  // namespace

AccountResult<std::optional<StoredSession>> SessionStore::load() const {
  auto text = secrets_.get_named_secret(kSessionScope, kSessionKey);
  if (!text) {
    if (not_found(text.error())) return std::optional<StoredSession>();
    return fail(Kind::KeychainUnavailable);
  }
  auto value = json::parse(*text);
  if (!value) return fail(Kind::CorruptStoredSession);
  // Reading checks the shape and validate() the values; a failure of either is reported as
  // corrupt, not as signed out.
  auto session = json::read_as<StoredSession>(*value);
  if (!session || !session->validate()) return fail(Kind::CorruptStoredSession);
  return std::optional<StoredSession>(std::move(*session));
}

AccountResult<void> SessionStore::save(const StoredSession& session) const {
  // The expiry is written as it came; it must still read as a timestamp.
  if (!core::time::parse_rfc3339(session.expires_at.text)) return fail(Kind::InvalidApiResponse);
  if (!secrets_.put_named_secret(kSessionScope, kSessionKey, json::to_string(to_json(session))))
    return fail(Kind::KeychainUnavailable);
  return {};
}

AccountResult<void> SessionStore::remove() const {
  auto account = secrets::named_secret_storage_key(kSessionScope, kSessionKey);
  if (!account) return fail(Kind::KeychainUnavailable);
  auto removed = secrets_.remove_secret(*account);
  // Removing a session that is not there succeeds, so the call can be repeated.
  if (!removed && !not_found(removed.error())) return fail(Kind::KeychainUnavailable);
  return {};
}

AccountResult<void> validate_installation_id(std::string_view text) {
  if (!is_url_safe_value(text)) return fail(Kind::CorruptInstallationId);
  return {};
}

AccountResult<std::string> InstallationStore::get_or_create() const {
  auto stored = secrets_.get_named_secret(kInstallationScope, kInstallationKey);
  if (stored) {
    // A bad stored id is reported and left in place; generating another here would silently turn
    // this into a new installation.
    if (auto valid = validate_installation_id(*stored); !valid) return std::unexpected(valid.error());
    return std::move(*stored);
  }
  if (not_found(stored.error())) return generate_and_save();
  return fail(Kind::InstallationIdUnavailable);
}

AccountResult<std::string> InstallationStore::generate_and_save() const {
  auto id = random_url_safe(32);
  // The new id must pass the check that later reads apply, or it would be saved once and refused
  // from then on.
  if (!id || !validate_installation_id(*id)) return fail(Kind::InstallationIdUnavailable);
  // The id is returned only after it is saved, so a caller does not get one that the next call
  // cannot find.
  if (!secrets_.put_named_secret(kInstallationScope, kInstallationKey, *id))
    return fail(Kind::InstallationIdUnavailable);
  return std::move(*id);
}

}  // namespace ostrel::account
