// Run events, their delivery to the task-run callback and the run log file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine_names.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task_runner.hpp"

namespace ostrel::ssh {

// Builds the events of a task run, limits how often progress is reported, passes events to a
// callback as JSON and writes them as text to a capped log file. Each event starts from a shared
// base of ids, kind and time; the step, output and transfer kinds add the step's fields before
// their own. The log writer keeps an exclusive lock on its file while it is open, and the held
// check at the end relies on that lock. With no callback set, the JSON is not built at all.
void SshService::emit_task_run_event(const core::models::SshTaskRunEvent& event) const {
  if (!task_run_callback()) return;
  emit_task_run(core::models::to_json(event));
}

}  // namespace ostrel::ssh

namespace ostrel::ssh::task {

namespace {

// The time is taken when the event is built, and the log line later prints this same stamp, not
// the time of writing.
SshTaskRunEvent base_event(std::string_view run_id, std::string_view task_id, std::string_view kind) {
  SshTaskRunEvent e;
  e.run_id = std::string(run_id);
  e.task_id = std::string(task_id);
  e.kind = std::string(kind);
  e.created_at = core::time::now_rfc3339();
  return e;
}

SshTaskRunEvent step_base(std::string_view run_id, std::string_view task_id, std::string_view kind,
                          const SshTaskStep& step) {
  SshTaskRunEvent e = base_event(run_id, task_id, kind);
  e.step_id = step.id;
  e.step_name = step.name;
  e.step_type = step.step_type;
  e.position = step.position;
  return e;
}

constexpr std::string_view kTruncatedMarker = "\n[log truncated at 10 MiB]\n";

// Loops because write may accept only part of the bytes: if 4 of 10 are taken, the next turn sends
// the other 6. An interrupted call is retried; any other error gives false, and bytes already
// written stay in the file.
bool append_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

SshTaskRunEvent run_event(std::string_view run_id, std::string_view task_id, std::string_view status,
                          std::optional<std::string> error) {
  SshTaskRunEvent e = base_event(run_id, task_id, "run");
  e.status = std::string(status);
  e.error = std::move(error);
  return e;
}

SshTaskRunEvent step_event(std::string_view run_id, std::string_view task_id, const SshTaskStep& step,
                           std::string_view status, std::optional<std::uint64_t> duration_ms,
                           std::optional<std::int32_t> exit_code, std::optional<std::string> error) {
  SshTaskRunEvent e = step_base(run_id, task_id, "step", step);
  e.status = std::string(status);
  e.duration_ms = duration_ms;
  e.exit_code = exit_code;
  e.error = std::move(error);
  return e;
}

SshTaskRunEvent output_event(std::string_view run_id, std::string_view task_id, const SshTaskStep& step,
                             std::string_view stream, std::string data) {
  SshTaskRunEvent e = step_base(run_id, task_id, "output", step);
  e.stream = std::string(stream);
  e.data = std::move(data);
  return e;
}

// The status is "running" even for the last report. The download step passes a total of 0 when the
// server gives no size, so 0 need not mean an empty file.
SshTaskRunEvent transfer_event(std::string_view run_id, std::string_view task_id, const SshTaskStep& step,
                               const TransferProgress& progress) {
  SshTaskRunEvent e = step_base(run_id, task_id, "transfer", step);
  e.status = "running";
  e.direction = progress.direction;
  e.transferred_bytes = progress.transferred_bytes;
  e.total_bytes = progress.total_bytes;
  e.bytes_per_second = progress.bytes_per_second;
  return e;
}

// The first call passes, since no time is recorded yet. After a pass at 0 ms, a call at 99 ms is
// refused and one at 100 ms accepted. Refused calls leave the recorded time alone, so frequent
// calls can't push the next report back.
bool TransferProgressThrottle::should_emit(std::chrono::steady_clock::time_point now) {
  if (last_ && now > *last_ && now - *last_ < std::chrono::milliseconds(100)) return false;
  // Catches a repeated or earlier time, which the check above lets through.
  if (last_ && now <= *last_) return false;
  last_ = now;
  return true;
}

// The elapsed time runs from the start of the transfer, so the rate covers the whole of it and not
// just the stretch since the last report.
TransferProgress transfer_progress(std::string_view direction, std::uint64_t transferred, std::uint64_t total,
                                   std::chrono::steady_clock::time_point started) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return {std::string(direction), transferred, total, core::models::transfer_bytes_per_second(transferred, elapsed)};
}

// ---------------------------------------------------------------- the run log

Result<TaskLogWriter> TaskLogWriter::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(AppError::config(fmt::format("failed to create SSH task log: {}", std::strerror(errno))));
  // Non-blocking, so a log locked by another writer fails at once instead of waiting. The lock
  // lasts until the descriptor is closed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    return fail(AppError::config(fmt::format("failed to create SSH task log: {}", std::strerror(err))));
  }
  return TaskLogWriter(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
TaskLogWriter::TaskLogWriter(TaskLogWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), written_(other.written_), truncated_(other.truncated_) {}

TaskLogWriter& TaskLogWriter::operator=(TaskLogWriter&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, which also gives up its lock. Without the self-check
    // above, a self-move would close the very descriptor it keeps.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    written_ = other.written_;
    truncated_ = other.truncated_;
  }
  return *this;
}

TaskLogWriter::~TaskLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TaskLogWriter::line_for(const SshTaskRunEvent& e) {
  const std::string status = e.status.value_or("updated");
  if (e.kind == "run") return fmt::format("[{}] run {}\n", e.created_at, status);
  if (e.kind == "step") {
    const std::string message = e.error ? ": " + *e.error : std::string();
    return fmt::format("[{}] step '{}' {}{}\n", e.created_at, e.step_name.value_or("Unnamed step"), status, message);
  }
  // Output is redacted before it reaches the file. Unlike the other kinds, the format adds no line
  // feed and relies on those in the text.
  if (e.kind == "output") {
    auto [text, redacted] = core::redaction::redact_sensitive_lines(e.data.value_or(""));
    (void)redacted;
    return fmt::format("[{}] {} {}", e.created_at, e.stream.value_or("stdout"), text);
  }
  if (e.kind == "transfer") {
    return fmt::format("[{}] transfer {} {}/{} bytes\n", e.created_at, e.direction.value_or("unknown"),
                       e.transferred_bytes.value_or(0), e.total_bytes.value_or(0));
  }
  // An unknown kind gives an empty line, which write_event takes as nothing to log.
  return {};
}

void TaskLogWriter::write_event(const SshTaskRunEvent& event) {
  if (truncated_) return;
  const std::string line = line_for(event);
  if (line.empty()) return;
  write_capped(line);
}

// With 10 bytes of room, a line of 25 has its first 10 written, then the marker, and truncated_
// turns away every later line. The marker is not counted in written_, so the file can end past
// kCap by the marker's length.
void TaskLogWriter::write_capped(std::string_view line) {
  if (truncated_ || fd_ < 0) return;
  // Reached when an earlier line filled the cap exactly: nothing was cut then, so the marker waits
  // for the first line left out.
  if (written_ >= kCap) {
    truncated_ = true;
    (void)append_bytes(fd_, kTruncatedMarker);
    return;
  }
  const std::uint64_t room = kCap - written_;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(line.size(), room));
  if (append_bytes(fd_, line.substr(0, take))) written_ += take;
  if (room < line.size()) {
    truncated_ = true;
    (void)append_bytes(fd_, kTruncatedMarker);
  }
}

// Tests the lock by trying to take it through an open of its own, so it conflicts even with a
// writer in the same process. A path that can't be opened, or whose last part is a symbolic link,
// counts as not held.
bool task_log_is_held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // If the lock was free, this call takes it, and the close gives it back.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace ostrel::ssh::task
