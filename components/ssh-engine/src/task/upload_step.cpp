// Upload steps: a local file written to "{target}.ostrel-task-uploading-{random id}" on the
// run's SFTP channel, then renamed over the target.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "ostrel/core/id.hpp"
#include "ostrel/core/local_path.hpp"
#include "ostrel/core/regular_file.hpp"
#include "ostrel/ssh/sftp.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"
#include "transfer_common.hpp"

namespace ostrel::ssh::task {

using transfer::failed;
using transfer::failed_errno;

namespace {

class LocalFile {
 public:
  explicit LocalFile(int fd) : fd_(fd) {}
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

namespace upload_step {

// Config with the refusal when the remote path holds something other than a regular file or
// a link; fine when it holds nothing or the server does not say.
Status replaceable(sftp::Client& client, const std::string& path) {
  auto attrs = client.lstat(path);
  if (!attrs || !attrs->permissions) return {};
  if (auto refused = support::unreplaceable_target("remote", *attrs->permissions)) {
    return core::fail(core::AppError::config(std::move(*refused)));
  }
  return {};
}

Status replace_remote_file(sftp::Client& client, const std::string& temp, const std::string& target,
                           std::string_view step_id, bool overwrite) {
  const std::string backup = target + ".ostrel-task-backup-" + std::string(step_id);
  if (overwrite) OSTREL_TRY(replaceable(client, target));
  // A missing target is the ordinary case: the rename then fails and nothing is backed up.
  const bool backed_up = overwrite && client.rename(target, backup).has_value();
  // What was moved aside is what would be replaced: anything but a file or a link goes back.
  if (backed_up) {
    if (auto checked = replaceable(client, backup); !checked) {
      (void)client.rename(backup, target);
      return checked;
    }
  }
  if (auto renamed = client.rename(temp, target); !renamed) {
    if (backed_up) (void)client.rename(backup, target);
    return renamed;
  }
  if (backed_up) (void)client.remove(backup);
  return {};
}

}  // namespace upload_step

StepResult NativeTaskDriver::run_upload_step(const SshTaskStep& step, const core::CancelToken& cancel,
                                             const DriverEventSink& on_event) {
  auto config = parse_upload_config(step.config_version, step.config_json);
  if (!config) return std::unexpected(TaskStepError::failed(config.error().message()));
  auto target = native::normalize_task_remote_path(config->remote_path);
  if (!target) return std::unexpected(std::move(target).error());
  if (auto issue = core::local_path::check_runtime(config->local_path, false)) {
    return std::unexpected(
        TaskStepError::failed(fmt::format("LOCAL_PATH_UNAVAILABLE:{}", core::local_path::wire_name(*issue))));
  }
  on_event(
      DriverEvent{DriverEvent::Output{"command", fmt::format("$ upload {} -> {}\n", config->local_path, *target)}});

  // What is not a regular file (a FIFO swapped in since the check) is refused, not waited on.
  auto opened = core::regular_file::open_for_reading(config->local_path);
  if (!opened) return transfer::failed("open local upload file", opened.error().text);
  LocalFile local(*opened);
  struct stat st {};
  if (::fstat(local.get(), &st) != 0) return failed_errno("read local upload metadata", errno);
  const auto total = static_cast<std::uint64_t>(st.st_size);

  auto channel = sftp();
  if (!channel) return std::unexpected(std::move(channel).error());
  sftp::Client& client = **channel;
  if (!config->overwrite) {
    auto exists = client.exists(*target);
    if (!exists) return failed("check remote upload target", exists.error().text());
    if (*exists) return std::unexpected(TaskStepError::failed("remote target already exists"));
  } else if (auto checked = upload_step::replaceable(client, *target); !checked) {
    return std::unexpected(TaskStepError::failed(checked.error().text()));
  }
  // A fresh random name, created exclusively: a link another user of the server planted
  // beside the target is never written through.
  const std::string temp = *target + ".ostrel-task-uploading-" + core::id::new_uuid_v4();
  auto handle = client.open(temp, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive);
  if (!handle) return failed("create remote upload file", handle.error().text());

  std::optional<std::string> open_handle = std::move(*handle);
  std::deque<sftp::PendingReply> in_flight;
  const auto started = std::chrono::steady_clock::now();
  const auto copy = [&]() -> std::expected<void, TaskStepError> {
    std::string buffer(transfer::kChunkSize, '\0');
    TransferProgressThrottle throttle;
    std::uint64_t transferred = 0;
    const std::size_t write_length = client.max_write_length(open_handle->size());
    // An error reply to an earlier write shows here, at a later write.
    const auto settle_oldest = [&]() -> std::expected<void, TaskStepError> {
      auto reply = transfer::wait_unless_cancelled(in_flight.front(), cancel);
      if (!reply) return std::unexpected(TaskStepError::cancel());
      in_flight.pop_front();
      if (auto error = transfer::status_failure(*reply)) return failed("write remote upload file", error->text());
      return {};
    };
    for (;;) {
      if (cancel.is_cancelled()) return std::unexpected(TaskStepError::cancel());
      ssize_t n = 0;
      do {
        n = ::read(local.get(), buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return failed_errno("read local upload file", errno);
      if (n == 0) break;
      std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
      std::uint64_t offset = transferred;
      while (!chunk.empty()) {
        while (in_flight.size() >= sftp::ClientConfig::kMaxWritesInFlight) {
          if (auto settled = settle_oldest(); !settled) return settled;
        }
        if (cancel.is_cancelled()) return std::unexpected(TaskStepError::cancel());
        const auto piece = chunk.substr(0, write_length);
        in_flight.push_back(client.send_write(*open_handle, offset, piece));
        offset += piece.size();
        chunk.remove_prefix(piece.size());
      }
      const auto added = static_cast<std::uint64_t>(n);
      transferred = transferred > UINT64_MAX - added ? UINT64_MAX : transferred + added;
      if (throttle.should_emit(std::chrono::steady_clock::now())) {
        on_event(DriverEvent{transfer_progress("upload", transferred, total, started)});
      }
    }
    // Flush and close do not look at the cancel notification.
    while (!in_flight.empty()) {
      auto reply = in_flight.front().wait();
      in_flight.pop_front();
      if (auto error = transfer::status_failure(reply)) return failed("flush remote upload file", error->text());
    }
    auto closed = client.close(*open_handle);
    open_handle.reset();
    if (!closed) return failed("close remote upload file", closed.error().text());
    return {};
  };
  if (auto copied = copy(); !copied) {
    in_flight.clear();
    (void)client.remove(temp);
    if (open_handle) (void)client.close(*open_handle);
    return std::unexpected(std::move(copied).error());
  }
  if (auto replaced = upload_step::replace_remote_file(client, temp, *target, step.id, config->overwrite); !replaced) {
    (void)client.remove(temp);
    return failed("finalize remote upload", replaced.error().text());
  }
  on_event(DriverEvent{transfer_progress("upload", total, total, started)});
  return std::optional<std::int32_t>{};
}

}  // namespace ostrel::ssh::task
