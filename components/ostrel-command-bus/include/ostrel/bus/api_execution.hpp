// ApiExecutionManager: the registry of running cancellable API sends of one command bus,
// from execution id to the send's cancellation token. Copies share one registry. Also the
// rules of API request timeouts: whole milliseconds from 0 to 2^53 - 1, 0 meaning no limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/mutex.hpp"

namespace ostrel::bus {

class ApiExecutionManager;

// A registered run: holds the trimmed id and the run's token; releasing it (destruction)
// removes the id from the registry.
class ApiExecutionLease {
 public:
  ApiExecutionLease(ApiExecutionLease&& other) noexcept;
  ApiExecutionLease& operator=(ApiExecutionLease&& other) noexcept;
  ApiExecutionLease(const ApiExecutionLease&) = delete;
  ApiExecutionLease& operator=(const ApiExecutionLease&) = delete;
  ~ApiExecutionLease();

  const std::string& id() const noexcept { return id_; }
  // A copy of the run's token: cancelling the id cancels it.
  core::CancelToken token() const { return token_; }

 private:
  friend class ApiExecutionManager;
  ApiExecutionLease(std::string id, std::shared_ptr<void> state, core::CancelToken token)
      : id_(std::move(id)), state_(std::move(state)), token_(std::move(token)) {}
  void release() noexcept;

  std::string id_;
  std::shared_ptr<void> state_;
  core::CancelToken token_;
};

class ApiExecutionManager {
 public:
  // An empty registry.
  ApiExecutionManager() : state_(std::make_shared<State>()) {}

  // Whether both handles share one registry.
  bool shares_registry_with(const ApiExecutionManager& other) const noexcept { return state_ == other.state_; }

  std::size_t running_count() const {
    core::MutexLock lock(state_->mutex);
    return state_->running.size();
  }

  // Registers a new run under the id trimmed of white space: Validation "API execution id
  // must contain between 1 and 128 characters" for an empty id or one over 128 bytes,
  // Validation "API execution id is already active" while another run holds it.
  core::Result<ApiExecutionLease> register_execution(std::string_view execution_id) const;

  // Cancels the running send of the (trimmed) id; false when no run holds it. The entry
  // stays until the run releases its lease; a cancel before registration is forgotten.
  bool cancel(std::string_view execution_id) const;

 private:
  friend class ApiExecutionLease;
  // Removes the id from the registry behind `state`.
  static void remove(const std::shared_ptr<void>& state, const std::string& id) noexcept;
  struct State {
    mutable core::Mutex mutex;
    std::unordered_map<std::string, core::CancelToken> running OSTREL_GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_;
};

namespace api_execution {

inline constexpr std::uint64_t kMaxTimeoutMs = 9007199254740991ULL;
// The app_settings key of the user's request timeout (decimal text).
inline constexpr std::string_view kTimeoutSettingKey = "api_request_timeout_ms";

// Validation "API request timeout must be between 0 and 9007199254740991 milliseconds"
// above the maximum.
core::Status validate_timeout(std::uint64_t timeout_ms);
// One optional '+' and ASCII digits below 2^64, else Config "API request timeout preference
// is invalid"; then validate_timeout.
core::Result<std::uint64_t> parse_timeout_setting(std::string_view text);
// The preference is checked first; a request timeout (0 included) wins over it.
core::Result<std::uint64_t> resolve_effective_timeout(std::optional<std::uint64_t> request_timeout_ms,
                                                      std::uint64_t preference_ms);

}  // namespace api_execution

}  // namespace ostrel::bus
