/*
 * Runs the account commands against the account service held in the application state and turns
 * each outcome into JSON. Every handler first goes through accounts(), so a build without the
 * service answers a refusal before anything else happens. Signing in spans two commands: one opens
 * the browser page and answers at once, the other finishes the sign-in when its deep link comes
 * in. The handlers that learn the current account state also hand it to the sync service and
 * answer both parts together. Sign-out runs the account part and then the sync part, and its reply
 * tells which of them failed.
 */
#include "account/handlers.hpp"
#include "ostrel/account/sync_context.hpp"
#include "ostrel/app/app_state.hpp"
#include "ostrel/sync/service.hpp"
#include "support.hpp"

namespace ostrel::desktop::account_commands {

namespace json = core::json;

namespace {

// Both views are copied into strings, so the value may outlive what they point into, such as the
// joined message that account_begin_sign_in builds as a temporary.
json::Value command_error(std::string_view code, std::string_view message) {
  json::Value out = json::Value::ordered_object();
  out.insert("code", std::string(code));
  out.insert("message", std::string(message));
  return out;
}

// An account error as the page sees it. A stored installation id that does not read is never
// replaced by the program, so the message says what the person can do about it.
std::unexpected<json::Value> account_failure(const account::AccountError& error) {
  // Only the text is special for this kind; the code still comes from the error, as it does for
  // every other kind.
  if (error.kind() == account::AccountError::Kind::CorruptInstallationId) {
    return std::unexpected(command_error(
        error.code(),
        "The installation id stored in the system keychain (service \"ostrel\", entry "
        "\"ostrel-installation\" / \"installation-id\") is damaged, so sign-in cannot start. Ostrel does not "
        "replace it by itself: delete that keychain entry, then sign in again."));
  }
  return std::unexpected(command_error(error.code(), error.message()));
}

// The state's account service, or the refusal of a build without one.
std::expected<const account::AccountService*, json::Value> accounts(const CommandCall& call) {
  // The pointer is borrowed from the application state and is never null on success, so the
  // handlers dereference it without a second check.
  if (call.state.account) return call.state.account.get();
  return std::unexpected(command_error("invalid_configuration",
                                       "Signing in is not available in this build: it was built without the "
                                       "address of an account service."));
}

// The caller gets the context from reconcile() with the same `state`, so the two halves of the
// reply agree.
json::Value snapshot(const account::AccountState& state, const account::SyncAccountContextState& context) {
  json::Value out = json::Value::ordered_object();
  out.insert("account", to_json(state));
  out.insert("syncContext", to_json(context));
  return out;
}

// The sync account context that follows `state`; inactive without a sync service.
account::SyncAccountContextState reconcile(const CommandCall& call, const account::AccountService& service,
                                           const account::AccountState& state) {
  if (!call.state.sync) return account::SyncAccountContextState::inactive();
  // account_get_state comes through here too, so reading the state also passes it on to the sync
  // service.
  return account::update_sync_account_context(service, *call.state.sync, state);
}

}  // namespace

account_begin_sign_in_reply account_begin_sign_in(const CommandCall& call) {
  auto service = accounts(call);
  if (!service) return std::unexpected(std::move(service).error());
  // The sign-in begun here is cancelled below if the page cannot be opened, so a failed command
  // does not leave it pending.
  auto url = (*service)->begin_sign_in();
  if (!url) return account_failure(url.error());
  // The default handler of the desktop, without waiting for the browser.
  if (auto opened = call.app.open_url(*url); !opened) {
    (*service)->cancel_sign_in();
    return std::unexpected(
        command_error("browser_open_failed", "failed to open the account sign-in page: " + opened.error().message()));
  }
  // Answered as soon as the page is opened: the profile is known only once the deep link arrives.
  // The reply is the bare account state, without a sync context.
  return to_json(account::AccountState{account::SigningIn{}});
}

account_handle_deep_link_reply account_handle_deep_link(const CommandCall& call, std::string url) {
  auto service = accounts(call);
  if (!service) return std::unexpected(std::move(service).error());
  auto profile = (*service)->handle_deep_link(url);
  if (!profile) return account_failure(profile.error());
  // The state is built from the profile just received, with no second question to the service; the
  // profile is moved out and not used again.
  const account::AccountState state{account::SignedIn{std::move(*profile)}};
  return snapshot(state, reconcile(call, **service, state));
}

account_get_state_reply account_get_state(const CommandCall& call) {
  auto service = accounts(call);
  if (!service) return std::unexpected(std::move(service).error());
  auto state = (*service)->state();
  if (!state) return account_failure(state.error());
  return snapshot(*state, reconcile(call, **service, *state));
}

account_sign_out_reply account_sign_out(const CommandCall& call) {
  auto service = accounts(call);
  if (!service) return std::unexpected(std::move(service).error());
  // A failure is kept here and not returned at once, because the sync part below has to run either
  // way.
  auto signed_out = (*service)->sign_out();
  // Runs whatever the account part gave, once it has finished (revocation included).
  const bool sync_paused = !call.state.sync || call.state.sync->deactivate_account_context().has_value();
  // A build without a sync service counts as paused, so there the account result alone decides the
  // reply.
  if (signed_out && sync_paused) return to_json(account::AccountState{account::SignedOut{}});
  if (signed_out) {
    return std::unexpected(command_error("sign_out_sync_deactivation_failed",
                                         "Signed out locally, but Cloud Sync storage could not be paused."));
  }
  // Only the account part failed, so its own error is passed on. When both fail, the reply is the
  // general sign_out_cleanup_failed and carries neither error's text.
  if (sync_paused) return account_failure(signed_out.error());
  return std::unexpected(command_error("sign_out_cleanup_failed", "Local sign-out cleanup did not complete."));
}

}  // namespace ostrel::desktop::account_commands
