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

// Creates the part file. A leftover of an earlier run is removed first rather than
// truncated, and the new file is made exclusively, so a link planted under the part name
// never redirects the write.
int create_part_file(const std::string& part) {
  (void)::unlink(part.c_str());
  return ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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

// Renames without ever replacing an existing target; EEXIST when there is one.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without the flag: a hard link fails on an existing target too.
    if (::link(from.c_str(), to.c_str()) == 0) {
      (void)::unlink(from.c_str());
      return 0;
    }
    err = errno;
  }
  return err;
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

// The refusal of a local target that is no regular file or link; nullopt when there is none.
std::optional<std::string> local_refusal(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return support::unreplaceable_target("local", st.st_mode);
}

std::expected<void, std::string> replace_local_download(const std::string& part, const std::string& target,
                                                        std::string_view step_id, bool overwrite) {
  // Replaced or moved aside, the program's database would be lost to its connections.
  if (core::own_files::is_own_file(target)) return std::unexpected(std::string(core::own_files::kNotReplaceable));
  if (is_directory(target))
    return std::unexpected(std::string("local download path is a directory; append a file name"));
  if (!overwrite) {
    if (exists(target)) return std::unexpected(std::string("local target already exists"));
    // A target created after the check above is never replaced either.
    const int err = rename_no_replace(part, target);
    if (err == EEXIST) return std::unexpected(std::string("local target already exists"));
    if (err != 0) return std::unexpected(fmt::format("finalize local download failed: {}", std::strerror(err)));
    return {};
  }
  const std::string backup = target + ".ostrel-task-backup-" + std::string(step_id);
  bool backed_up = false;
  if (auto refused = local_refusal(target)) return std::unexpected(std::move(*refused));
  if (exists(target)) {
    if (::rename(target.c_str(), backup.c_str()) != 0) {
      return std::unexpected(fmt::format("backup existing local download failed: {}", std::strerror(errno)));
    }
    backed_up = true;
    // What was moved aside is what would be replaced: anything but a file or a link goes back.
    if (auto refused = local_refusal(backup)) {
      (void)::rename(backup.c_str(), target.c_str());
      return std::unexpected(std::move(*refused));
    }
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (backed_up) (void)::rename(backup.c_str(), target.c_str());
    return std::unexpected(fmt::format("finalize local download failed: {}", std::strerror(err)));
  }
  if (backed_up) (void)::unlink(backup.c_str());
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
  if (auto refused = download_step::local_refusal(*target)) return step_failed(std::move(*refused));
  if (core::own_files::is_own_file(*target)) return step_failed(std::string(core::own_files::kNotReplaceable));
  if (const fs::path parent = fs::path(*target).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return step_failed(fmt::format("create local download directory failed: {}", ec.message()));
  }
  const std::string part = *target + ".ostrel-task-part-" + step.id;

  auto channel = sftp();
  if (!channel) return std::unexpected(std::move(channel).error());
  sftp::Client& client = **channel;
  auto attrs = client.stat(*remote);
  if (!attrs) return failed("read remote download metadata", attrs.error().text());
  const std::optional<std::uint64_t> reported = attrs->size;
  const std::uint64_t total = reported.value_or(0);
  auto handle = client.open(*remote, sftp::kOpenRead);
  if (!handle) return failed("open remote download file", handle.error().text());
  const int fd = create_part_file(part);
  if (fd < 0) {
    const int err = errno;
    (void)client.close(*handle);
    return failed_errno("create local download file", err);
  }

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
  if (::close(fd) != 0 && copied) copied = failed_errno("flush local download file", errno);
  if (!copied) {
    (void)::unlink(part.c_str());
    return std::unexpected(std::move(copied).error());
  }
  if (auto replaced = download_step::replace_local_download(part, *target, step.id, config->overwrite); !replaced) {
    (void)::unlink(part.c_str());
    return step_failed(std::move(replaced).error());
  }
  on_event(DriverEvent{transfer_progress("download", total, total, started)});
  return std::optional<std::int32_t>{};
}

}  // namespace ostrel::ssh::task
