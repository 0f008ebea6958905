/*
 * Builds one diagnostics record for a keychain operation, with the credential kind as its extra
 * field, logs it, and then hands an owned copy to the observer of the current thread if one is
 * installed.
 */
#include "keychain_events.hpp"

#include "ostrel/core/redaction.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::secrets::detail {
namespace {
// Not owned: whoever installs an observer must keep it alive until it is replaced or removed on
// the same thread.
thread_local KeychainEventObserver* t_observer = nullptr;
}

KeychainEventObserver* set_keychain_event_observer(KeychainEventObserver* observer) noexcept {
  KeychainEventObserver* previous = t_observer;
  t_observer = observer;
  return previous;
}

void log_keychain_event(std::string_view event, std::string_view operation, std::string_view status,
                        std::optional<std::uint64_t> duration_ms, std::optional<std::string_view> error_kind,
                        std::string_view credential_kind) {
  core::json::Value fields = core::json::Value::object();
  fields.insert(std::string(core::redaction::kCredentialKindField), credential_kind);
  diag::log_operation_event(event, "keychain", operation, status, duration_ms, error_kind, fields);
  if (t_observer != nullptr) {
    // The parameters are only views, so the event gets its own strings; fields can be moved
    // because logging is done with it.
    KeychainEvent e{std::string(event),
                    std::string(operation),
                    std::string(status),
                    duration_ms,
                    error_kind ? std::optional<std::string>(std::string(*error_kind)) : std::nullopt,
                    std::move(fields)};
    t_observer->on_event(e);
  }
}

}  // namespace ostrel::secrets::detail
