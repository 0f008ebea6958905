// SSH task runs: run events and the run log, the step loop, command steps over an exec
// channel and the driver that owns a run's connection.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/working_file.hpp"
#include "ostrel/ssh/native_transport.hpp"
#include "ostrel/ssh/sftp_client.hpp"

namespace ostrel::ssh {
class SshService;
}

namespace ostrel::ssh::task {

using core::Result;
using core::Status;
using core::models::SshTaskRunEvent;
using core::models::SshTaskStep;

// ---------------------------------------------------------------- events

SshTaskRunEvent run_event(std::string_view run_id, std::string_view task_id, std::string_view status,
                          std::optional<std::string> error);
SshTaskRunEvent step_event(std::string_view run_id, std::string_view task_id, const SshTaskStep& step,
                           std::string_view status, std::optional<std::uint64_t> duration_ms,
                           std::optional<std::int32_t> exit_code, std::optional<std::string> error);
SshTaskRunEvent output_event(std::string_view run_id, std::string_view task_id, const SshTaskStep& step,
                             std::string_view stream, std::string data);

struct TransferProgress {
  std::string direction;  // "upload" or "download"
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_second = 0;
};
SshTaskRunEvent transfer_event(std::string_view run_id, std::string_view task_id, const SshTaskStep& step,
                               const TransferProgress& progress);

// At most one progress event per 100 ms of one transfer.
class TransferProgressThrottle {
 public:
  bool should_emit(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};
TransferProgress transfer_progress(std::string_view direction, std::uint64_t transferred, std::uint64_t total,
                                   std::chrono::steady_clock::time_point started);

// The plain-text log of one run, capped at 10 MiB (then "\n[log truncated at 10 MiB]\n").
// The writer holds an exclusive advisory lock on the file while it is open: a "running"
// row whose log can be locked by someone else belongs to a run no process carries on.
class TaskLogWriter {
 public:
  static constexpr std::uint64_t kCap = 10485760;
  // Creates or truncates the file (0666 less the umask) and locks it: Config "failed to create SSH
  // task log: ...".
  static Result<TaskLogWriter> create(const std::string& path);
  TaskLogWriter(TaskLogWriter&&) noexcept;
  TaskLogWriter& operator=(TaskLogWriter&&) noexcept;
  ~TaskLogWriter();
  // Appends the event's line; write failures are ignored.
  void write_event(const SshTaskRunEvent& event);
  // The line written for an event ("" for an unknown kind), before the cap.
  static std::string line_for(const SshTaskRunEvent& event);
  // Writes raw bytes through the cap (exposed for tests of the cap).
  void write_capped(std::string_view line);

 private:
  explicit TaskLogWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool truncated_ = false;
};

// True when the file at `path` exists and another holder has it locked (a live run).
bool task_log_is_held(const std::string& path);

// ---------------------------------------------------------------- the step loop

struct DriverEvent {
  struct Output {
    std::string stream;  // "stdout", "stderr" or "command"
    std::string data;
  };
  std::variant<Output, TransferProgress> value;
};
using DriverEventSink = std::function<void(DriverEvent)>;

struct TaskStepError {
  bool cancelled = false;
  std::string message;
  std::optional<std::int32_t> exit_code;

  static TaskStepError cancel() { return {true, {}, std::nullopt}; }
  static TaskStepError failed(std::string message, std::optional<std::int32_t> exit_code = std::nullopt) {
    return {false, std::move(message), exit_code};
  }
};
// Success with an optional exit code, or the step's failure.
using StepResult = std::expected<std::optional<std::int32_t>, TaskStepError>;

class TaskStepDriver {
 public:
  virtual ~TaskStepDriver() = default;
  // `cancel` is the run's cancel notification: read it and wait on it, never cancel it.
  virtual StepResult execute_step(const SshTaskStep& step, const core::CancelToken& cancel,
                                  const DriverEventSink& on_event) = 0;
};

struct TaskRunOutcome {
  std::string status;  // "success", "failed" or "cancelled"
  std::optional<std::string> error;
};

bool step_continue_on_error(const SshTaskStep& step);
TaskRunOutcome redact_task_run_outcome(TaskRunOutcome outcome, const std::vector<std::string>& secret_values);
// Runs the steps in order; events are built with the secrets redacted and handed to
// `on_event` before the loop goes on.
TaskRunOutcome execute_serial(TaskStepDriver& driver, std::string_view run_id, std::string_view task_id,
                              const std::vector<SshTaskStep>& steps, const core::CancelToken& cancel,
                              const std::vector<std::string>& secret_values,
                              const std::function<void(SshTaskRunEvent)>& on_event);

// ---------------------------------------------------------------- command steps

// Pending output of one stream: whole lines go out as they complete; at most 65536
// received bytes are taken per stream and step.
class StreamBuffer {
 public:
  static constexpr std::uint64_t kLimit = 65536;
  void push(std::string_view data, std::string_view stream, const DriverEventSink& sink);
  void flush(std::string_view stream, const DriverEventSink& sink);
  bool truncated() const noexcept { return truncated_; }

 private:
  std::string pending_;
  std::uint64_t accepted_ = 0;
  bool truncated_ = false;
};

// Sends the text (sensitive lines redacted) as one Output event; nothing when empty.
void emit_redacted(std::string_view stream, std::string_view text, const DriverEventSink& sink);
// Success (exit code 0) or the failure the exit status / signal description gives.
StepResult command_step_outcome(std::optional<std::int32_t> exit_status, std::optional<std::string> signal);
// "signal NAME" or "signal NAME: message"; names outside RFC 4254's list are written
// Custom("name").
std::string signal_description(std::string_view name, std::string_view message);
// "cd -- 'dir' && command", or the command alone for a blank directory.
std::string command_line(const core::models::SshTaskCommandConfig& config);
// Runs the step's line as every remote command runs (one login shell, standard input ended
// at once); a cancel or the step's time-out stops its process group (TERM, then KILL after
// half a second). A login shell that ended with a failure status before running the line
// fails the step with "The command did not start: ...", naming that status.
StepResult run_command_step(SshClient& client, const SshTaskStep& step, const core::CancelToken& cancel,
                            const DriverEventSink& on_event);

// ---------------------------------------------------------------- transfer steps

namespace native {
// "/" and the segments left after dropping empty and "." segments and letting ".." remove
// the one before it (never above the root). Fails with "remote path must be an absolute
// POSIX path" (empty, NUL, no leading "/"; nothing is trimmed or expanded) or "remote file
// path cannot be the root directory".
std::expected<std::string, TaskStepError> normalize_task_remote_path(std::string_view path);
}  // namespace native

namespace upload_step {
// Renames the uploaded `temp` to `target`. With `overwrite`, an existing target is first
// moved to "{target}.ostrel-task-backup-{step id}", put back when the final rename fails and
// removed after it succeeds; a target that is no regular file or link (a device, a FIFO) is
// refused (sftp.hpp, unreplaceable_target) and left as it is. Without it the server refuses a
// rename onto an existing name. The error is that of the final rename.
Status replace_remote_file(sftp::Client& client, const std::string& temp, const std::string& target,
                           std::string_view step_id, bool overwrite);
}  // namespace upload_step

namespace download_step {
// The configured local path trimmed; fails with "local download path is empty", "... must
// include a file name, not only a directory" or "... is a directory; append a file name".
std::expected<std::string, TaskStepError> resolve_download_local_target(std::string_view local_path);
// Moves the finished part file to `target`, inside the folder opened for it. Without
// `overwrite` an existing target (also one that appeared during the transfer) fails with
// "local target already exists" and is never replaced. With it the old target is moved to
// "{target}.ostrel-task-backup-{step id}" and put back when the final rename fails (kept, and
// named in the error, when it cannot be); a target that is no regular file or link (a device, a
// FIFO, a link to a folder) or one of Ostrel's own database files is refused and left as it is.
// The part file stays on failure.
std::expected<void, std::string> replace_local_download(const core::working_file::Target& target,
                                                        core::working_file::WorkingFile& part, std::string_view step_id,
                                                        bool overwrite);
}  // namespace download_step

// ---------------------------------------------------------------- the SSH driver

class NativeTaskDriver : public TaskStepDriver {
 public:
  // Connects (15 s limit, host key checked) and authenticates. The error text is what the
  // run stores: "SSH connection timed out after 15 seconds", "SSH connection failed: ..."
  // or the authentication error's display text.
  static std::expected<NativeTaskDriver, std::string> connect(const SshService& service,
                                                              const core::models::SshConnection& connection);
  StepResult execute_step(const SshTaskStep& step, const core::CancelToken& cancel,
                          const DriverEventSink& on_event) override;
  // Releases the SFTP channel, sends the disconnect ("SSH task complete") and drops the
  // connection.
  void disconnect();

  // The run's SFTP channel, opened by the first transfer step and kept until disconnect:
  // "open SFTP channel failed: ...", "request SFTP subsystem failed: ..." or "initialize SFTP
  // failed: ...". A failed attempt leaves nothing behind; a broken channel is not reopened.
  std::expected<std::shared_ptr<sftp::Client>, TaskStepError> sftp();
  // One local file to a temporary name beside the remote target, then renamed into place.
  StepResult run_upload_step(const SshTaskStep& step, const core::CancelToken& cancel, const DriverEventSink& on_event);
  // One remote file to a part file beside the local target, then renamed into place.
  StepResult run_download_step(const SshTaskStep& step, const core::CancelToken& cancel,
                               const DriverEventSink& on_event);

 private:
  explicit NativeTaskDriver(std::shared_ptr<SshClient> client) : client_(std::move(client)) {}
  std::shared_ptr<SshClient> client_;
  std::shared_ptr<sftp::Client> sftp_;
};

}  // namespace ostrel::ssh::task
