/*
 * Copies logs and crash records into a new private folder and describes them in a manifest.
 * export_diagnostics_bundle makes the folders first, then copies the logs, then the crash records,
 * and writes the manifest last from the names the two copy steps return. Both steps go through
 * copy_cleaned_log, which rewrites a file line by line with clean_log_line instead of copying its
 * bytes. The file helpers return false or null on failure, and their callers build the Io error
 * from errno.
 */
#include "ostrel/diag/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "ostrel/core/id.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/regular_file.hpp"
#include "ostrel/core/secret_rules.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/diag/crash_records.hpp"
#include "ostrel/diag/diag.hpp"
#include "writer.hpp"

namespace ostrel::diag {

namespace fs = std::filesystem;

namespace {

core::AppError io_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return core::AppError::io(std::string(what) + " " + core::text::to_utf8_lossy(path.native()) + ": " + ec.message());
}

// A UUID's text has 36 characters; without its 4 hyphens the 32 hex digits remain that
// bundle_folder_name appends.
std::string uuid_hex() {
  std::string id = core::id::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// For names shown as text, such as those in the manifest. Copies are created under the raw file
// name, so a name that is not valid UTF-8 can read differently here than on disk.
std::string file_name_text(const fs::path& path) { return core::text::to_utf8_lossy(path.filename().native()); }

// A log line cleaned again, as lines are cleaned today: a line written by an earlier version
// may hold what its rules let through. Secrets written into the line's text are hidden by
// their form; an operation event's fields (last, a JSON string of compact JSON) are cleaned
// as when they are logged.
std::string clean_log_line(std::string_view line) {
  namespace redaction = core::redaction;
  std::string_view body = line;
  std::string_view end;
  if (body.ends_with("\r")) {
    body.remove_suffix(1);
    end = "\r";
  }
  // The last match is the field itself: inside its JSON string a quote is escaped, so the same
  // text in a value would have a backslash before the quote.
  const std::size_t at = body.rfind(" fields=\"");
  std::optional<core::json::Value> fields;
  if (at != std::string_view::npos && body.ends_with('"')) {
    // The searched text is 9 characters long, so at + 8 is the opening quote, which the JSON
    // parser needs. The value is parsed twice: first the string literal, then the compact JSON it
    // holds.
    auto text = core::json::parse(body.substr(at + 8));
    if (text && text->is_string()) {
      if (auto parsed = core::json::parse(text->as_string())) fields = std::move(*parsed);
    }
  }
  // A line without a fields value, or with one that does not parse (cut short, for example), is
  // still cleaned, as plain text.
  if (!fields) return redaction::redact_text(body) + std::string(end);
  // The kept text ends with "fields="; write_string then adds the quotes and escapes again, so the
  // line keeps its form.
  std::string out = redaction::redact_text(body.substr(0, at + 8));
  core::json::write_string(out, core::json::to_string(sanitize_value(*fields)));
  out += end;
  return out;
}

// A new file of the bundle, the user's alone; null (errno set) when it cannot be made.
std::FILE* create_private_file(const fs::path& path) {
  // O_EXCL makes an existing name an error, so nothing already in the folder is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, detail::kPrivateFileMode);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

bool write_text(std::FILE* file, std::string_view text) {
  // An empty view may hold a null pointer, so fwrite is not called for it; an empty line counts as
  // written.
  return text.empty() || std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

// Closes the file; false when a write failed or the close does.
bool finish(std::FILE* file, bool written) {
  // fclose can change errno, so the value of an earlier failed write is kept and put back. The
  // close result counts too, because buffered text may reach the disk only then.
  const int error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) errno = error;
  return written && closed;
}

// Copies a log file line by line through clean_log_line; false when it cannot be read or
// written. What is not a regular file (a FIFO in the log folder) is not waited on.
bool copy_cleaned_log(const fs::path& from, const fs::path& to) {
  auto fd = core::regular_file::open_for_reading(from);
  if (!fd) {
    errno = fd.error().error;
    return false;
  }
  std::FILE* in = ::fdopen(*fd, "rb");
  if (in == nullptr) {
    ::close(*fd);
    return false;
  }
  std::FILE* out = create_private_file(to);
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  bool written = true;
  char* line = nullptr;
  std::size_t room = 0;
  // getline allocates and enlarges the one buffer, which is freed once after the loop. It returns
  // -1 at the end of the file and on a read error alike; ferror tells them apart below.
  for (ssize_t n; written && (n = ::getline(&line, &room, in)) >= 0;) {
    std::string_view text(line, static_cast<std::size_t>(n));
    // The newline is taken off before cleaning and put back only if it was there, so an unfinished
    // last line stays unfinished.
    const bool ended = !text.empty() && text.back() == '\n';
    if (ended) text.remove_suffix(1);
    written = write_text(out, clean_log_line(text)) && (!ended || write_text(out, "\n"));
  }
  const bool read = std::ferror(in) == 0;
  std::free(line);
  std::fclose(in);
  // finish comes first so that the output is closed even when reading failed.
  return finish(out, written) && read;
}

core::json::Value manifest_json(const DiagnosticBundleRequest& request, const std::vector<std::string>& logs,
                                const std::vector<std::string>& crash_records) {
  using core::json::Value;
  const auto& p = request.paths;
  struct stat st {};
  Value safe = Value::ordered_object();
  // Only the last three components are written: /home/user/.local/share/ostrel loses "home" and
  // "user".
  safe.insert("productDataDir", safe_path_display(p.data_dir));
  safe.insert("configDir", safe_path_display(p.config_dir));
  safe.insert("cacheDir", safe_path_display(p.cache_dir));
  safe.insert("logsDir", safe_path_display(p.logs_dir));
  safe.insert("diagnosticsDir", safe_path_display(p.diagnostics_dir));
  // The database is only looked up, not opened, and its path is not written. A stat that fails for
  // whatever reason gives false.
  safe.insert("databaseExists", ::stat(p.database_path.c_str(), &st) == 0);

  Value names = Value::array();
  for (const auto& name : logs) names.push_back(Value(name));
  Value crashes = Value::array();
  for (const auto& name : crash_records) crashes.push_back(Value(name));

  Value out = Value::ordered_object();
  out.insert("appName", request.app_name);
  out.insert("version", request.version);
  out.insert("channel", std::string(to_string(request.channel)));
  out.insert("distribution", std::string(to_string(request.distribution)));
  out.insert("commit", request.commit ? Value(*request.commit) : Value(nullptr));
  out.insert("platform", "linux");
  // Taken after the copies, so it can be later than the second in the folder's name.
  out.insert("createdAt", core::time::now_rfc3339());
  out.insert("safePaths", std::move(safe));
  out.insert("logs", std::move(names));
  out.insert("crashRecords", std::move(crashes));
  return out;
}

}  // namespace

DiagnosticBundleRequest DiagnosticBundleRequest::unified_dev(std::string version, BundlePaths paths) {
  DiagnosticBundleRequest out;
  out.app_name = "Ostrel";
  out.version = std::move(version);
  out.paths = std::move(paths);
  return out;
}

// For 2025-03-04 09:05:07 UTC the name starts "diagnostics-20250304T090507Z-". The digits after it
// keep two exports within one second apart.
std::string bundle_folder_name(std::chrono::system_clock::time_point at, std::string_view uuid_hex) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string out = "diagnostics-";
  out.append(stamp, n);
  out += '-';
  out += uuid_hex;
  return out;
}

// The target folder must exist already; unlike copy_crash_records, this does not create it.
core::Result<std::vector<std::string>> copy_recent_logs(const fs::path& logs_dir, const fs::path& target) {
  struct stat dir_stat {};
  if (::stat(logs_dir.c_str(), &dir_stat) != 0) return std::vector<std::string>{};

  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return core::fail(io_error("cannot list log directory", logs_dir, ec));
  struct Candidate {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Candidate> found;
  // An error while stepping ends the listing but not the copy: the files found so far are still
  // used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // A link is not followed: whatever it points at is no log of ours.
    std::error_code status_ec;
    // A failed status query gives a type that is not regular, so the entry is skipped without
    // looking at status_ec.
    if (!fs::is_regular_file(fs::symlink_status(path, status_ec))) continue;
    const std::string name = file_name_text(path);
    if (name.size() < 7 || !name.starts_with("ostrel.") || !name.ends_with(".log")) continue;
    std::error_code time_ec;
    auto modified = fs::last_write_time(path, time_ec);
    // Converted from the system clock because the file clock may count from another epoch;
    // libstdc++ puts it in 2174, where a default value would sort as newest.
    if (time_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    found.push_back({path, modified});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  // Cut only after sorting: of 9 matching files the 2 oldest are dropped.
  if (found.size() > kBundleLogLimit) found.resize(kBundleLogLimit);

  std::vector<std::string> copied;
  for (const auto& candidate : found) {
    if (!copy_cleaned_log(candidate.path, target / candidate.path.filename())) {
      return core::fail(
          io_error("cannot copy log file", candidate.path, std::error_code(errno, std::generic_category())));
    }
    copied.push_back(file_name_text(candidate.path));
  }
  return copied;
}

core::Result<std::vector<std::string>> copy_crash_records(const fs::path& logs_dir, const fs::path& target) {
  const auto records = list_crash_records(logs_dir);
  std::vector<std::string> copied;
  // Returning before the folder is made keeps an empty "crashes" folder out of the bundle.
  if (records.empty()) return copied;
  std::error_code ec;
  detail::make_private_folders(target, ec);
  if (ec) return core::fail(io_error("cannot create bundle directory", target, ec));
  for (const auto& record : records) {
    if (!copy_cleaned_log(record, target / record.filename())) {
      return core::fail(io_error("cannot copy crash record", record, std::error_code(errno, std::generic_category())));
    }
    copied.push_back(file_name_text(record));
  }
  return copied;
}

core::Result<DiagnosticBundle> export_diagnostics_bundle(const DiagnosticBundleRequest& request) {
  const fs::path& diagnostics_dir = request.paths.diagnostics_dir;
  std::error_code ec;
  detail::make_private_folders(diagnostics_dir, ec);
  if (ec) return core::fail(io_error("cannot create diagnostics directory", diagnostics_dir, ec));

  DiagnosticBundle out;
  out.bundle_dir = diagnostics_dir / bundle_folder_name(std::chrono::system_clock::now(), uuid_hex());
  const fs::path logs = out.bundle_dir / "logs";
  // Creating "logs" with its parents also creates the bundle folder itself.
  detail::make_private_folders(logs, ec);
  if (ec) return core::fail(io_error("cannot create bundle directory", logs, ec));

  OSTREL_TRY_ASSIGN(auto names, copy_recent_logs(request.paths.logs_dir, logs));
  OSTREL_TRY_ASSIGN(auto crashes, copy_crash_records(request.paths.logs_dir, out.bundle_dir / "crashes"));

  // Written after both copies succeeded, so a bundle folder without a manifest belongs to an
  // export that stopped early or is still running.
  out.manifest_path = out.bundle_dir / "manifest.json";
  const std::string text = core::json::to_pretty_string(manifest_json(request, names, crashes));
  std::FILE* file = create_private_file(out.manifest_path);
  // The null test must come first, since write_text and finish need an open file.
  if (file == nullptr || !finish(file, write_text(file, text))) {
    return core::fail(io_error("cannot write", out.manifest_path, std::error_code(errno, std::generic_category())));
  }
  return out;
}

}  // namespace ostrel::diag
