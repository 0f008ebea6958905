// The cancellation of one MCP tool call, and the wrappers that bound the command-bus
// operations a call runs against outside systems.
//
// A call's cancellation flag is a core::CancelToken: the transport holds it and cancels it
// when the client cancels the call, when its watchdog gives up on it, or when the call record
// is dropped. While the call is handled, its thread holds a copy in a per-thread slot.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"

namespace ostrel::mcp::call_control {

inline constexpr std::chrono::seconds kSafetyDeadline{120};
inline constexpr std::chrono::seconds kCooperativeGrace{2};

inline constexpr const char* kCancelledMessage = "MCP execution cancelled";
inline constexpr const char* kDeadlineMessage = "MCP execution exceeded its safety deadline";
inline constexpr const char* kCooperativeMessage = "MCP execution cancelled or exceeded its safety deadline";

// The flag in the current thread's slot, if any.
std::optional<core::CancelToken> current();

// True when the current thread's slot holds a flag that is set; false without a flag.
bool is_cancelled();

// Runs `work` with `flag` in the current thread's slot and empties the slot afterwards,
// also when `work` throws.
void with_cancellation(core::CancelToken flag, const std::function<void()>& work);

// An operation under call control: it receives a token that is cancelled when the call is
// cancelled or the limit passes, and must stop its blocking work when that happens.
template <class T>
using Operation = std::function<core::Result<T>(const core::CancelToken&)>;

namespace detail {
enum class Stop { None, Cancelled, Deadline };
// Runs op with a token derived from the current call's flag; reports why it was stopped.
// With the flag already set, op does not run and Cancelled is reported.
Stop run_bounded(std::chrono::steady_clock::duration limit, const std::function<void(const core::CancelToken&)>& op);
// As run_bounded, with the cooperative rules: on a trigger cancel_request runs first; when it
// returns true the operation gets the grace before its token is cancelled.
Stop run_cooperative(const std::function<void(const core::CancelToken&)>& op,
                     const std::function<bool()>& cancel_request);
}  // namespace detail

// The operation's outcome, or a Timeout error when the call is cancelled (also before the
// operation started, which then never runs) or the limit passes first. Cancellation wins
// over a result that arrives at the same time; a result wins over the deadline.
template <class T>
core::Result<T> bounded_for(std::chrono::steady_clock::duration limit, const Operation<T>& op) {
  std::optional<core::Result<T>> outcome;
  const detail::Stop stop =
      detail::run_bounded(limit, [&](const core::CancelToken& token) { outcome.emplace(op(token)); });
  if (stop == detail::Stop::Cancelled) return core::fail(core::AppError::timeout(kCancelledMessage));
  if (outcome && (outcome->has_value() || stop == detail::Stop::None)) return std::move(*outcome);
  if (stop == detail::Stop::Deadline) return core::fail(core::AppError::timeout(kDeadlineMessage));
  return std::move(*outcome);
}

template <class T>
core::Result<T> bounded(const Operation<T>& op) {
  return bounded_for<T>(kSafetyDeadline, op);
}

// The scripted send: on cancellation or the deadline, cancel_request asks the operation to
// stop itself (true: it was found and told); the operation then has the grace to end, and
// whatever it yields after the trigger is discarded.
template <class T>
core::Result<T> cooperative(const Operation<T>& op, const std::function<bool()>& cancel_request) {
  std::optional<core::Result<T>> outcome;
  const detail::Stop stop =
      detail::run_cooperative([&](const core::CancelToken& token) { outcome.emplace(op(token)); }, cancel_request);
  if (stop != detail::Stop::None || !outcome) return core::fail(core::AppError::timeout(kCooperativeMessage));
  return std::move(*outcome);
}

}  // namespace ostrel::mcp::call_control
