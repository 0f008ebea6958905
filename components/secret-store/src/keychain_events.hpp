// Diagnostics events of the secret store's credential operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::secrets::detail {

struct KeychainEvent {
  std::string event;
  std::string operation;
  std::string status;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error_kind;
  core::json::Value fields;
};

// Receives every event logged on the current thread, next to the log record itself.
class KeychainEventObserver {
 public:
  virtual ~KeychainEventObserver() = default;
  virtual void on_event(const KeychainEvent& event) = 0;
};

// Installs an observer for the calling thread (null removes it); returns the previous one.
KeychainEventObserver* set_keychain_event_observer(KeychainEventObserver* observer) noexcept;

// Logs through diag::log_operation_event with the component "keychain".
void log_keychain_event(std::string_view event, std::string_view operation, std::string_view status,
                        std::optional<std::uint64_t> duration_ms, std::optional<std::string_view> error_kind,
                        std::string_view credential_kind);

}  // namespace ostrel::secrets::detail
