// Logging set-up: the logger, its line format, the level filter and the daily files.
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>

#include "emit.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/diag/diag.hpp"
#include "writer.hpp"

namespace ostrel::diag {

namespace {

constexpr const char* kTarget = "ostrel_diag";

spdlog::level::level_enum to_spdlog(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Off:
      break;
  }
  return spdlog::level::off;
}

// Each text is five characters wide, with a leading space where needed, so the targets after it
// line up. Levels that to_spdlog never returns, such as critical, share the default.
std::string_view level_text(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    case spdlog::level::err:
      return "ERROR";
    default:
      return " CRIT";
  }
}

// timestamp, level, target, then the event's fields.
class LineFormatter final : public spdlog::formatter {
 public:
  // `msg.time` is set when the event is logged, so the line shows that moment and not the later
  // one when the writer thread handles it. The closing newline is needed because the writer joins
  // queued lines with nothing between them.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = format_local_timestamp(msg.time);
    line += ' ';
    line += level_text(msg.level);
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Formats on the emitting thread and hands the line to the lossy writer queue.
class QueueSink final : public spdlog::sinks::sink {
 public:
  explicit QueueSink(std::shared_ptr<detail::LogWriter> writer)
      : writer_(std::move(writer)), formatter_(std::make_unique<LineFormatter>()) {}
  // Threads may be in here together: each call has its own buffer, the formatter has no state and
  // push takes the writer's lock. The result of push is ignored, so a refused line shows up only
  // in the writer's dropped count.
  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    writer_->push(std::string(buf.data(), buf.size()));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<detail::LogWriter> writer_;
  const std::unique_ptr<spdlog::formatter> formatter_;  // stateless, shared by threads
};

// The process-wide logger and identity: set once, then never changed or freed.
std::atomic<std::shared_ptr<spdlog::logger>*> g_logger{nullptr};
// Published with release order and read with acquire, so a thread that sees the pointer also sees
// the finished object behind it.
std::atomic<const LoggingMetadata*> g_metadata{nullptr};

// Bare text is printable ASCII without space, quote, backslash or "=", so it cannot be confused
// with the separators of a line. "ok" is bare; "", "a b" and "k=v" are not.
bool is_bare(std::string_view v) noexcept {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '=';
  });
}

}  // namespace

namespace detail {

bool enabled(LogLevel level) noexcept {
  auto* logger = g_logger.load(std::memory_order_acquire);
  // The test for Off is needed: should_log passes a level at or above the threshold, and off is
  // spdlog's highest, so an Off event would otherwise get through any filter.
  return logger != nullptr && level != LogLevel::Off && (*logger)->should_log(to_spdlog(level));
}

// Builds pairs parted by one space: {"status", "ok"} and {"duration_ms", 12} give `status=ok
// duration_ms=12`. Exceptions end here, so logging does not make the caller's own work fail.
void emit(LogLevel level, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  try {
    std::string payload;
    for (const Field& f : fields) {
      if (!payload.empty()) payload += ' ';
      payload += f.key;
      payload += '=';
      if (const auto* number = std::get_if<std::uint64_t>(&f.value)) {
        payload += std::to_string(*number);
      } else {
        std::string_view v = std::get<std::string_view>(f.value);
        if (is_bare(v))
          payload += v;
        else
          core::json::write_string(payload, v);
      }
    }
    // Not null here: enabled() has already seen a logger, and the pointer is never reset. The
    // payload is passed as a finished string view, not as a format string, so braces in a value
    // stay plain text.
    auto* logger = g_logger.load(std::memory_order_acquire);
    (*logger)->log(to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
  } catch (...) {
    // An event that cannot be written is lost.
  }
}

std::string_view current_distribution() noexcept {
  const LoggingMetadata* m = logging_metadata();
  return to_string(m != nullptr ? m->distribution : Distribution::Standard);
}

}  // namespace detail

std::string_view to_string(Channel channel) noexcept { return channel == Channel::Stable ? "stable" : "test"; }

std::string_view to_string(Distribution distribution) noexcept {
  return distribution == Distribution::MicrosoftStore ? "microsoft-store" : "standard";
}

LoggingConfig LoggingConfig::unified_dev(std::filesystem::path log_dir) {
  LoggingConfig c;
  c.app_name = "Ostrel";
  c.version = "0.11.0";
  c.channel = Channel::Test;
  c.distribution = Distribution::Standard;
  c.log_dir = std::move(log_dir);
  // This word parses, so init_logging does not turn to the environment variable for this
  // configuration.
  c.filter = "info";
  c.retention_days = 7;
  return c;
}

LoggingMetadata LoggingMetadata::from(const LoggingConfig& config) {
  return LoggingMetadata{config.app_name, config.version, config.commit, config.channel, config.distribution};
}

const LoggingMetadata* logging_metadata() noexcept { return g_metadata.load(std::memory_order_acquire); }

// Accepts one level word in any letter case, with space around it: " WARN " gives Warn. "warning",
// "" and "info,x=debug" give nullopt, which sends init_logging to its next source.
std::optional<LogLevel> parse_level_filter(std::string_view directive) {
  std::string d = core::text::ascii_lower(core::text::trim(directive));
  if (d == "trace") return LogLevel::Trace;
  if (d == "debug") return LogLevel::Debug;
  if (d == "info") return LogLevel::Info;
  if (d == "warn") return LogLevel::Warn;
  if (d == "error") return LogLevel::Error;
  if (d == "off") return LogLevel::Off;
  return std::nullopt;
}

// The day is the UTC day, while the timestamps inside the file are local: two hours ahead of UTC,
// a line stamped 01:30 goes to the file named for the day before. Pruning knows the files by their
// "ostrel." start and ".log" end, so a change to the name has to be made there too.
std::string log_file_name(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("ostrel.{:04}-{:02}-{:02}.log", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

std::string format_local_timestamp(std::chrono::system_clock::time_point at) {
  // Rounding down keeps the millisecond part between 0 and 999 even before the epoch: -0.25 s
  // splits into -1 s and 750 ms.
  auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at - seconds).count();
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, millis);
}

LoggingGuard::LoggingGuard(std::shared_ptr<detail::LogWriter> writer) : writer_(std::move(writer)) {}
LoggingGuard::LoggingGuard(LoggingGuard&&) noexcept = default;
LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  // Without this test, assigning a guard to itself would close the writer it goes on holding.
  if (this != &other) {
    if (writer_) writer_->close();
    writer_ = std::move(other.writer_);
  }
  return *this;
}
// close() waits for the writer thread, so accepted lines are handed over before the guard is gone.
// A guard that was moved from holds no writer and does nothing.
LoggingGuard::~LoggingGuard() {
  if (writer_) writer_->close();
}

core::Status prune_old_logs(const std::filesystem::path& log_dir, std::uint64_t retention_days) {
  return detail::prune_old_logs_at(log_dir, retention_days, std::chrono::system_clock::now());
}

// The folder, the pruning and the file come first, so an error returned from them leaves the
// global logger and metadata untouched. Only the first call to get past them installs its logger;
// a later one still returns a guard for a writer of its own.
core::Result<LoggingGuard> init_logging(LoggingConfig config) {
  std::error_code ec;
  detail::make_private_folders(config.log_dir, ec);
  if (ec) return core::fail(core::AppError::io("cannot create log directory: " + ec.message()));
  OSTREL_TRY(prune_old_logs(config.log_dir, config.retention_days));

  LoggingMetadata metadata = LoggingMetadata::from(config);

  auto file = std::make_shared<detail::DailyLogFile>(config.log_dir);
  // Opened up front so that a failure reaches the caller; append has no way to report one. From
  // the next step on, only the writer thread uses the file, and the lambda's shared pointer keeps
  // it alive.
  if (auto error = file->open(std::chrono::system_clock::now()))
    return core::fail(core::AppError::io("failed to initialize log file writer: " + *error));
  auto writer = std::make_shared<detail::LogWriter>(
      kLogQueueCapacity, [file](std::string_view batch) { file->append(batch, std::chrono::system_clock::now()); });

  // The configuration wins, then the environment, then Info. A filter of "loud" with "debug" in
  // the environment gives Debug.
  std::optional<LogLevel> level = parse_level_filter(config.filter);
  if (!level) {
    if (const char* env = std::getenv(kLogFilterEnv)) level = parse_level_filter(env);
  }
  auto logger = std::make_shared<spdlog::logger>(kTarget, std::make_shared<QueueSink>(writer));
  logger->set_level(to_spdlog(level.value_or(LogLevel::Info)));

  // The metadata goes in before the logger, so an event that finds a logger also finds the right
  // distribution.
  const LoggingMetadata* no_metadata = nullptr;
  auto* stored = new LoggingMetadata(metadata);
  if (!g_metadata.compare_exchange_strong(no_metadata, stored, std::memory_order_acq_rel)) delete stored;

  // The winning holder is kept for the life of the process, since readers use the raw pointer
  // without a lock. The losing one can be deleted because no other thread has seen it.
  auto* holder = new std::shared_ptr<spdlog::logger>(std::move(logger));
  std::shared_ptr<spdlog::logger>* no_logger = nullptr;
  if (g_logger.compare_exchange_strong(no_logger, holder, std::memory_order_acq_rel)) {
    std::string log_dir = safe_path_display(config.log_dir);
    detail::emit(LogLevel::Info, {
                                     {"event", "logging_initialized"},
                                     {"module", "diag"},
                                     {"operation", "init_logging"},
                                     {"status", "ok"},
                                     {"app_name", config.app_name},
                                     {"channel", to_string(config.channel)},
                                     {"distribution", to_string(config.distribution)},
                                     {"app_version", config.version},
                                     {"commit", config.commit ? std::string_view(*config.commit) : ""},
                                     {"retention_days", config.retention_days},
                                     {"log_dir", log_dir},
                                 });
  } else {
    delete holder;
  }
  return LoggingGuard(std::move(writer));
}

}  // namespace ostrel::diag
