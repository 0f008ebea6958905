// What the upload and download steps share: failure texts, the cancellable wait on an SFTP
// reply and the step's chunk size.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/ssh/ssh_task_runner.hpp"

namespace ostrel::ssh::task::transfer {

// Bytes one step moves per chunk, and the size of its one buffer.
inline constexpr std::size_t kChunkSize = 262144;
// How often a wait on the server looks at the cancel notification.
inline constexpr std::chrono::milliseconds kCancelSlice{20};

inline std::unexpected<TaskStepError> failed(std::string_view operation, std::string_view error) {
  return std::unexpected(TaskStepError::failed(fmt::format("{} failed: {}", operation, error)));
}
inline std::unexpected<TaskStepError> failed_errno(std::string_view operation, int err) {
  return failed(operation, std::strerror(err));
}

// The reply of `pending`; nullopt when the run was cancelled first (the request is then
// forgotten with the value).
inline std::optional<core::Result<sftp::Reply>> wait_unless_cancelled(sftp::PendingReply& pending,
                                                                      const core::CancelToken& cancel) {
  for (;;) {
    if (cancel.is_cancelled()) return std::nullopt;
    if (auto reply = pending.wait_for(kCancelSlice)) return std::move(*reply);
  }
}

// The client's error for a reply that should have been a plain success status.
inline std::optional<core::AppError> status_failure(const core::Result<sftp::Reply>& reply) {
  if (!reply) return reply.error();
  if (const auto* s = std::get_if<sftp::StatusReply>(&*reply)) {
    if (s->code == sftp::kOk) return std::nullopt;
    return sftp::status_error(*s);
  }
  return core::AppError::io(std::string(sftp::kUnexpectedPacket));
}

}  // namespace ostrel::ssh::task::transfer
