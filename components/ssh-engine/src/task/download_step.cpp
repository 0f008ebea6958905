// Download steps: a remote file read over the run's SFTP channel into
// "{target}.ostrel-task-part-{step id}", then moved over the local target.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "ostrel/core/local_path.hpp"
#include "ostrel/core/own_files.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/working_file.hpp"
#include "ostrel/ssh/sftp.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"
#include "transfer_common.hpp"

namespace ostrel::ssh::task {

using transfer::failed;
using transfer::failed_errno;
namespace fs = std::filesystem;

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::unexpected<TaskStepError> step_failed(std::string message) {
  return std::unexpected(TaskStepError::failed(std::move(message)));
}

// Creates the part file in the target's folder. A leftover of an earlier run is removed
// first rather than truncated, and the new file is made exclusively, so a link planted under
// the part name never redirects the write.
std::expected<core::working_file::WorkingFile, int> create_part_file(const core::working_file::Target& target,
                                                                     const std::string& part) {
  (void)::unlinkat(target.folder_fd(), part.c_str(), 0);
  return target.create(part, 0666);
}

// Writes all of `data`; the errno of a failed write (EIO when one accepted nothing).
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

namespace download_step {

std::expected<std::string, TaskStepError> resolve_download_local_target(std::string_view local_path) {
  const std::string trimmed(core::text::trim(local_path));
  if (trimmed.empty()) return step_failed("local download path is empty");
  if (trimmed.back() == '/' || trimmed.back() == '\\') {
    return step_failed("local download path must include a file name, not only a directory");
  }
  if (is_directory(trimmed)) return step_failed("local download path is a directory; append a file name");
  return trimmed;
}

std::expected<void, std::string> replace_local_download(const core::working_file::Target& target,
                                                        core::working_file::WorkingFile& part, std::string_view step_id,
                                                        bool overwrite) {
  // Replaced or moved aside, the program's database would be lost to its connections.
  if (auto refused = target.refusal()) return std::unexpected(std::move(refused->text));
  if (!overwrite) {
    if (target.entry()) return std::unexpected(std::string("local target already exists"));
    // A target created after the check above is never replaced either.
    const int err = target.place_new(part);
    if (err == EEXIST) return std::unexpected(std::string("local target already exists"));
    if (err != 0) return std::unexpected(fmt::format("finalize local download failed: {}", std::strerror(err)));
    return {};
  }
  auto replaced = target.replace(part, target.name() + ".ostrel-task-backup-" + std::string(step_id));
  if (!replaced) {
    const int err = replaced.error().error;
    if (err == EPERM || err == EINVAL) return std::unexpected(std::move(replaced.error().text));
    return std::unexpected(fmt::format("finalize local download failed: {}", replaced.error().text));
  }
  return {};
}

}  // namespace download_step

StepResult NativeTaskDriver::run_download_step(const SshTaskStep& step, const core::CancelToken& cancel,
                                               const DriverEventSink& on_event) {
  auto config = parse_download_config(step.config_version, step.config_json);
  if (!config) return std::unexpected(TaskStepError::failed(config.error().message()));
  auto remote = native::normalize_task_remote_path(config->remote_path);
  if (!remote) return std::unexpected(std::move(remote).error());
  on_event(
      DriverEvent{DriverEvent::Output{"command", fmt::format("$ download {} -> {}\n", *remote, config->local_path)}});
  auto target = download_step::resolve_download_local_target(config->local_path);
  if (!target) return std::unexpected(std::move(target).error());
  if (auto issue = core::local_path::check_runtime(config->local_path, true)) {
    return step_failed(fmt::format("LOCAL_PATH_UNAVAILABLE:{}", core::local_path::wire_name(*issue)));
  }
  if (!config->overwrite && exists(*target)) return step_failed("local target already exists");
  if (auto refused = core::working_file::refusal(*target, "local")) return step_failed(std::move(refused->text));
  if (const fs::path parent = fs::path(*target).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return step_failed(fmt::format("create local download directory failed: {}", ec.message()));
  }
  // The target's folder, opened once: the part file is made, and moved into place, inside it.
  auto folder = core::working_file::Target::open(*target, "local");
  if (!folder) return failed_errno("open local download directory", folder.error().error);
  if (auto refused = folder->refusal()) return step_failed(std::move(refused->text));
  const std::string part = folder->name() + ".ostrel-task-part-" + step.id;

  auto channel = sftp();
  if (!channel) return std::unexpected(std::move(channel).error());
  sftp::Client& client = **channel;
  auto attrs = client.stat(*remote);
  if (!attrs) return failed("read remote download metadata", attrs.error().text());
  const std::optional<std::uint64_t> reported = attrs->size;
  const std::uint64_t total = reported.value_or(0);
  auto handle = client.open(*remote, sftp::kOpenRead);
  if (!handle) return failed("open remote download file", handle.error().text());
  auto part_file = create_part_file(*folder, part);
  if (!part_file) {
    (void)client.close(*handle);
    return failed_errno("create local download file", part_file.error());
  }
  const int fd = part_file->fd();

  const auto started = std::chrono::steady_clock::now();
  const auto copy = [&]() -> std::expected<void, TaskStepError> {
    std::string buffer(transfer::kChunkSize, '\0');
    TransferProgressThrottle throttle;
    std::uint64_t transferred = 0;
    const std::uint32_t read_length =
        static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), client.max_read_length()));
    for (;;) {
      // One read request at a time; the next goes out after this one's reply.
      auto pending = client.send_read(*handle, transferred, read_length);
      auto reply = transfer::wait_unless_cancelled(pending, cancel);
      if (!reply) return std::unexpected(TaskStepError::cancel());
      if (!*reply) return failed("read remote download file", reply->error().text());
      std::string_view data;
      if (const auto* d = std::get_if<sftp::DataReply>(&**reply)) {
        data = d->data;
      } else if (const auto* s = std::get_if<sftp::StatusReply>(&**reply); s != nullptr && s->code == sftp::kEof) {
        break;
      } else if (auto error = transfer::status_failure(*reply)) {
        return failed("read remote download file", error->text());
      } else {
        return failed("read remote download file", std::string(sftp::kUnexpectedPacket));
      }
      // Data of length zero ends the file as end of file does: asking again would get the same.
      if (data.empty()) break;
      if (cancel.is_cancelled()) return std::unexpected(TaskStepError::cancel());
      if (const int err = write_all(fd, data); err != 0) return failed_errno("write local download file", err);
      const auto added = static_cast<std::uint64_t>(data.size());
      transferred = transferred > UINT64_MAX - added ? UINT64_MAX : transferred + added;
      if (throttle.should_emit(std::chrono::steady_clock::now())) {
        on_event(DriverEvent{transfer_progress("download", transferred, total, started)});
      }
    }
    // A file that ends before the size the server gave is cut short, not complete.
    if (reported && transferred < *reported) {
      return failed("read remote download file",
                    fmt::format("the remote file ended at {} of its {} bytes", transferred, *reported));
    }
    return {};
  };
  auto copied = copy();
  (void)client.close(*handle);
  // Writes go straight to the file; a delayed write error shows at the close.
  if (const int err = part_file->close_file(); err != 0 && copied)
    copied = failed_errno("flush local download file", err);
  if (!copied) return std::unexpected(std::move(copied).error());
  if (auto replaced = download_step::replace_local_download(*folder, *part_file, step.id, config->overwrite);
      !replaced) {
    return step_failed(std::move(replaced).error());
  }
  on_event(DriverEvent{transfer_progress("download", total, total, started)});
  return std::optional<std::int32_t>{};
}

}  // namespace ostrel::ssh::task
