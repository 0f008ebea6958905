// Logging of both programs: set-up of the daily log files and the structured events.
//
// Every event has the target "ostrel_diag", a level and a fixed list of named fields. It is
// formatted on the emitting thread into one line
//
//   2025-03-04 09:05:07.042  INFO ostrel_diag: event=command_started module=command_bus ...
//
// (local time with milliseconds, level, target, then the fields in order as key=value) and
// queued for one writer thread, which appends it to "ostrel.YYYY-MM-DD.log" (UTC date) in
// the log folder. A text value is written bare when it is non-empty printable ASCII without
// spaces, quotes, backslashes or "="; otherwise as a JSON string literal. Numbers are bare.
// The queue holds at most kLogQueueCapacity lines; further lines are dropped, so callers
// never wait for the disk. Before init_logging, events are discarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"

namespace ostrel::diag {

// ---------------------------------------------------------------- identity and configuration

enum class Channel : std::uint8_t { Test = 0, Stable = 1 };
enum class Distribution : std::uint8_t { Standard = 0, MicrosoftStore = 1 };

// "test" / "stable".
std::string_view to_string(Channel channel) noexcept;
// "standard" / "microsoft-store".
std::string_view to_string(Distribution distribution) noexcept;

struct LoggingConfig {
  std::string app_name;
  std::string version;
  Channel channel = Channel::Test;
  Distribution distribution = Distribution::Standard;
  std::optional<std::string> commit;
  std::filesystem::path log_dir;
  // Level-filter directive; see parse_level_filter.
  std::string filter;
  // Log files older than this many days are deleted at set-up; 0 keeps every file.
  std::uint64_t retention_days = 7;

  // "Ostrel", "0.11.0", test, standard, no commit, the folder, "info", 7 days.
  static LoggingConfig unified_dev(std::filesystem::path log_dir);
};

struct LoggingMetadata {
  std::string app_name;
  std::string version;
  std::optional<std::string> commit;
  Channel channel = Channel::Test;
  Distribution distribution = Distribution::Standard;

  static LoggingMetadata from(const LoggingConfig& config);
};

// The metadata of the first set-up of the process; null before it. Set once, never changed.
const LoggingMetadata* logging_metadata() noexcept;

// ---------------------------------------------------------------- level filter

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// Environment variable read when the configured directive does not parse.
inline constexpr const char* kLogFilterEnv = "OSTREL_LOG";
// Lines the writer queue holds before it drops further lines.
inline constexpr std::size_t kLogQueueCapacity = 128'000;

// A directive is one of "trace", "debug", "info", "warn", "error" or "off" (ASCII case and
// surrounding spaces ignored): the least severe level written. Anything else: nullopt.
std::optional<LogLevel> parse_level_filter(std::string_view directive);

// ---------------------------------------------------------------- files

// "ostrel.YYYY-MM-DD.log" for the UTC date of `at`.
std::string log_file_name(std::chrono::system_clock::time_point at);
// Local wall-clock time "YYYY-MM-DD HH:MM:SS.mmm" (no zone offset).
std::string format_local_timestamp(std::chrono::system_clock::time_point at);

namespace detail {
class LogWriter;
}

// Keeps the writer thread of one set-up running. Destroying it writes out the queued lines
// and stops the thread; events after that are dropped. Keep it for the life of the process.
class LoggingGuard {
 public:
  LoggingGuard(LoggingGuard&&) noexcept;
  LoggingGuard& operator=(LoggingGuard&&) noexcept;
  LoggingGuard(const LoggingGuard&) = delete;
  LoggingGuard& operator=(const LoggingGuard&) = delete;
  ~LoggingGuard();

  explicit LoggingGuard(std::shared_ptr<detail::LogWriter> writer);

 private:
  std::shared_ptr<detail::LogWriter> writer_;
};

// Creates the log folder, prunes old files, opens today's file and starts the writer. The
// first call of the process installs the logger and logs "logging_initialized"; later calls
// return a working guard but install and log nothing. Folder, pruning and file failures are
// Io errors.
core::Result<LoggingGuard> init_logging(LoggingConfig config);

// Deletes regular files named "ostrel.*.log" in `log_dir` whose modification time is
// strictly older than now minus `retention_days` days. 0 keeps everything; a missing folder
// is not an error.
core::Status prune_old_logs(const std::filesystem::path& log_dir, std::uint64_t retention_days);

// ---------------------------------------------------------------- events

// Traced user-interface commands: started, then completed or failed with the same id.
void log_command_started(std::string_view operation, std::string_view command_id);
void log_command_completed(std::string_view operation, std::string_view command_id, std::uint64_t duration_ms);
void log_command_failed(std::string_view operation, std::string_view command_id, std::uint64_t duration_ms,
                        std::string_view error_kind);

// Writes one operation event record (at error level when status is "failed" or "error",
// info otherwise) with the fields value cleaned by sanitize_value and written as compact
// JSON. Never fails; writes nothing while logging is not set up.
void log_operation_event(std::string_view event, std::string_view component, std::string_view operation,
                         std::string_view status, std::optional<std::uint64_t> duration_ms,
                         std::optional<std::string_view> error_kind, const core::json::Value& fields);

// Runs the calling order of a traced command: the constructor takes a new command id and
// the start instant and logs "command_started"; exactly one of completed() or failed()
// logs the outcome with the elapsed whole milliseconds.
class CommandTrace {
 public:
  explicit CommandTrace(std::string_view operation);
  void completed();
  void failed(const core::AppError& error);
  const std::string& command_id() const noexcept { return command_id_; }

 private:
  std::string operation_;
  std::string command_id_;
  std::chrono::steady_clock::time_point start_;
  bool done_ = false;
};

// Whole milliseconds from `start` to `end`, truncated (1999.9 ms is 1999); 0 if negative.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

// "cmd_" / "req_" followed by a new random UUID (version 4), 40 characters.
std::string new_command_id();
std::string new_request_id();

// Writes one warning-level event that carries only its message.
void log_warning(std::string_view message);

// The error kind logged for a failure: the error's code text.
std::string app_error_kind(const core::AppError& error);

// The last three components of a path, for logs and diagnostics.
std::string safe_path_display(const std::filesystem::path& path);

// A copy of a fields value with secrets replaced by "<redacted>", by the rules of
// ostrel/core/secret_rules.hpp that the exports share: a string under a secret name (a member,
// a [name, value] pair, a {"key"|"name", "value"} row) is blanked, its scheme word or cookie
// names kept; other strings lose the URL userinfo, secret query values and whatever has a
// secret form, and JSON text inside them is cleaned as JSON. Numbers, booleans and null stay;
// arrays and objects are walked (objects come back in key order), never blanked whole.
core::json::Value sanitize_value(const core::json::Value& value);
// The same with the name the value sits under.
core::json::Value sanitize_value(std::optional<std::string_view> key, core::json::Value value);

}  // namespace ostrel::diag
