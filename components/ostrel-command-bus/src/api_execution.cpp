/*
 * Keeps a table of running API executions by id, so that one can be cancelled from elsewhere, and
 * checks request timeouts. Registering stores a cancel token under a mutex and returns a lease,
 * whose destruction takes the id out again. Cancelling looks the id up in the same table and
 * triggers its token. The timeout functions stand apart and keep no state.
 */
#include "ostrel/bus/api_execution.hpp"
#include "bus_names.hpp"

#include <fmt/format.h>

#include "ostrel/core/text.hpp"

namespace ostrel::bus {

ApiExecutionLease::ApiExecutionLease(ApiExecutionLease&& other) noexcept
    : id_(std::move(other.id_)), state_(std::move(other.state_)), token_(std::move(other.token_)) {
  // An empty state_ marks a lease with nothing to release, so destroying the moved-from lease
  // leaves the id registered.
  other.state_.reset();
}

ApiExecutionLease& ApiExecutionLease::operator=(ApiExecutionLease&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    state_ = std::move(other.state_);
    token_ = std::move(other.token_);
    other.state_.reset();
  }
  return *this;
}

ApiExecutionLease::~ApiExecutionLease() { release(); }

void ApiExecutionLease::release() noexcept {
  if (!state_) return;
  ApiExecutionManager::remove(state_, id_);
  state_.reset();
}

void ApiExecutionManager::remove(const std::shared_ptr<void>& state, const std::string& id) noexcept {
  auto* s = static_cast<State*>(state.get());
  core::MutexLock lock(s->mutex);
  s->running.erase(id);
}

core::Result<ApiExecutionLease> ApiExecutionManager::register_execution(std::string_view execution_id) const {
  std::string id(core::text::trim(execution_id));
  if (id.empty() || id.size() > 128) {
    return fail(AppError::validation("API execution id must contain between 1 and 128 characters"));
  }
  core::CancelToken token;
  {
    core::MutexLock lock(state_->mutex);
    // emplace leaves an existing entry alone and reports false, so a duplicate id cannot displace
    // the first holder's token.
    if (!state_->running.emplace(id, token).second) {
      return fail(AppError::validation("API execution id is already active"));
    }
  }
  return ApiExecutionLease(std::move(id), std::static_pointer_cast<void>(state_), std::move(token));
}

bool ApiExecutionManager::cancel(std::string_view execution_id) const {
  std::string id(core::text::trim(execution_id));
  std::optional<core::CancelToken> token;
  {
    core::MutexLock lock(state_->mutex);
    auto it = state_->running.find(id);
    if (it == state_->running.end()) return false;
    token = it->second;
  }
  // The token was copied out under the lock, so the mutex is not held while it is triggered.
  token->cancel();
  return true;
}

namespace api_execution {

core::Status validate_timeout(std::uint64_t timeout_ms) {
  if (timeout_ms <= kMaxTimeoutMs) return {};
  return fail(
      AppError::validation(fmt::format("API request timeout must be between 0 and {} milliseconds", kMaxTimeoutMs)));
}

core::Result<std::uint64_t> parse_timeout_setting(std::string_view text) {
  auto invalid = [] { return fail(AppError::config("API request timeout preference is invalid")); };
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: after 1844674407370955161 a digit 5 still
    // fits (UINT64_MAX), while a 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return invalid();
    value = value * 10 + d;
  }
  OSTREL_TRY(validate_timeout(value));
  return value;
}

core::Result<std::uint64_t> resolve_effective_timeout(std::optional<std::uint64_t> request_timeout_ms,
                                                      std::uint64_t preference_ms) {
  // A bad preference fails even when the request has its own timeout. A request value of 0 counts
  // as given and wins over the preference.
  OSTREL_TRY(validate_timeout(preference_ms));
  if (!request_timeout_ms) return preference_ms;
  OSTREL_TRY(validate_timeout(*request_timeout_ms));
  return *request_timeout_ms;
}

}  // namespace api_execution

}  // namespace ostrel::bus
