/*
 * Writes, lists and prunes the crash record files, and words the note on where a core file may be.
 * write_crash_record fills a hidden part file, renames it to its final name and then removes
 * surplus records. Pruning and list_crash_records share all_records, which accepts a file by its
 * exact name and sorts by that name, so crash_record_file_name and is_record_name must change
 * together. The core notes touch no record; they only return text that suits the report field.
 */
#include "ostrel/diag/crash_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>

#include "ostrel/core/id.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"
#include "writer.hpp"

namespace ostrel::diag {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "crash-";
constexpr std::string_view kSuffix = ".txt";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Lower case only: a suffix with capital hex digits would make a file that no listing finds.
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// "crash-" 8 digits "T" 9 digits "Z-" 8 hex ".txt".
bool is_record_name(std::string_view name) {
  // 38 is 6 for "crash-", 28 for the body and 4 for ".txt", as in
  // "crash-20261230T124718123Z-0a1b2c3d.txt".
  if (name.size() != 38 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view body = name.substr(kPrefix.size(), 28);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Body positions: 0 to 7 date, 8 "T", 9 to 17 time with milliseconds, 18 "Z", 19 "-", 20 to 27
    // hex.
    const bool ok = i == 8 ? c == 'T' : i == 18 ? c == 'Z' : i == 19 ? c == '-' : i < 18 ? is_digit(c) : is_hex(c);
    if (!ok) return false;
  }
  return true;
}

// Every record in the folder, newest first.
std::vector<fs::path> all_records(const fs::path& logs_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  // A missing folder and one that cannot be opened both count as having no records.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), status_ec))) continue;
    if (is_record_name(it->path().filename().native())) out.push_back(it->path());
  }
  // The digits have a fixed width, so name order is time order, whatever the modification times
  // say. Records of the same millisecond are ordered by their hex suffix.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  return out;
}

// One line's value: valid UTF-8, no control characters, at most kCrashRecordValueLimit
// characters.
std::string line_value(std::string_view value) {
  std::string text(core::text::truncate_chars(core::text::to_utf8_lossy(value), kCrashRecordValueLimit));
  for (char& c : text) {
    // The cast matters where char is signed: bytes of multi-byte characters would be negative and
    // pass as below 0x20. Replacing newlines keeps a value on its line, so "a\nreason: b" cannot
    // add a second reason.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

std::string record_text(const WebProcessCrash& crash) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += line_value(value);
    out += '\n';
  };
  line("time", core::time::format_rfc3339_utc(crash.at));
  line("reason", crash.reason);
  line("page", crash.page);
  line("engine", crash.engine);
  // The engine reaps its process and reports only that it ended.
  line("signal", "not reported by the engine");
  line("report", crash.report);
  return out;
}

core::AppError io_error(std::string_view what, const fs::path& path, int error) {
  return core::AppError::io(std::string(what) + " " + core::text::to_utf8_lossy(path.native()) + ": " +
                            std::error_code(error, std::generic_category()).message());
}

std::string path_text(const fs::path& path) { return core::text::to_utf8_lossy(path.native()); }

}  // namespace

// The suffix is not checked here; is_record_name accepts the result only with 8 lower-case hex
// digits.
std::string crash_record_file_name(std::chrono::system_clock::time_point at, std::string_view suffix) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  char millis[8];
  // Padded to three digits, since 7 ms written as "7" would break both the name's length and its
  // order.
  std::snprintf(millis, sizeof millis, "%03d", static_cast<int>(ms % 1000));
  std::string out(kPrefix);
  out.append(stamp, n);
  out += millis;
  out += "Z-";
  out += suffix;
  out += kSuffix;
  return out;
}

std::string page_path_of(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    rest.remove_prefix(colon + 1);  // about:blank and the like
  }
  return rest.empty() ? "/" : std::string(rest);
}

std::string core_report_note(std::string_view core_pattern, rlim_t core_limit, const fs::path& cwd,
                             std::chrono::system_clock::time_point since) {
  // The kernel's file ends with a newline, which would otherwise become part of the file name
  // prefix and match no core.
  std::string_view pattern = core_pattern;
  while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' ')) pattern.remove_suffix(1);
  // Tested before the limit because Linux runs a pipe program even when the core size limit is 0.
  // "|/usr/bin/collect %p" names "/usr/bin/collect".
  if (pattern.starts_with('|')) {
    std::string_view program = pattern.substr(1);
    program = program.substr(0, program.find(' '));
    return "cores go to the program " + std::string(program);
  }
  if (core_limit == 0) return "no core file: the core size limit is 0";
  // An empty pattern, also the result of an unreadable kernel file, is treated as "core".
  const fs::path where = fs::path(std::string(pattern.empty() ? "core" : pattern));
  const fs::path folder =
      where.has_parent_path() ? (where.is_absolute() ? where.parent_path() : cwd / where.parent_path()) : cwd;
  // A "%" in the folder part stands for a value filled in at the crash, so there is no fixed
  // folder to search and the pattern itself is reported.
  if (path_text(folder).find('%') != std::string::npos) return "cores are written as " + std::string(pattern);
  std::string prefix = path_text(where.filename());
  // With "dumps/core.%p" and the working folder /srv/app, the search is in /srv/app/dumps for
  // names starting with "core.". A name without "%" is used whole.
  prefix = prefix.substr(0, prefix.find('%'));

  const auto not_before = fs::file_time_type::clock::from_sys(since);
  std::optional<std::pair<fs::file_time_type, fs::path>> newest;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened skips the loop and ends in the "no core file found" answer.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), entry_ec))) continue;
    if (!path_text(it->path().filename()).starts_with(prefix)) continue;
    const auto modified = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec || modified < not_before) continue;
    // Strictly newer, so among equal times the first one listed stays.
    if (!newest || modified > newest->first) newest.emplace(modified, it->path());
  }
  if (newest) return "core file: " + path_text(newest->second);
  return "no core file found in " + path_text(folder);
}

std::string core_report_note(std::chrono::system_clock::time_point since) {
  std::string pattern;
  if (std::ifstream in("/proc/sys/kernel/core_pattern"); in) {
    pattern.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct rlimit limit {};
  // A failed query counts as a limit of 0.
  const rlim_t core_limit = ::getrlimit(RLIMIT_CORE, &limit) == 0 ? limit.rlim_cur : 0;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return core_report_note(pattern, core_limit, cwd, since);
}

core::Result<fs::path> write_crash_record(const fs::path& logs_dir, const WebProcessCrash& crash) {
  std::error_code ec;
  if (!detail::make_private_folders(logs_dir, ec)) {
    return core::fail(io_error("cannot create log directory", logs_dir, ec.value()));
  }
  std::string id = core::id::new_uuid_v4();
  std::erase(id, '-');
  // The random digits separate two records of the same millisecond.
  const fs::path path = logs_dir / crash_record_file_name(crash.at, std::string_view(id).substr(0, 8));
  // Written under a name no listing takes, then renamed: a bundle never copies half a record.
  const fs::path part = logs_dir / ("." + path.filename().string() + ".part");
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, detail::kPrivateFileMode);
  if (fd < 0) return core::fail(io_error("cannot write", part, errno));
  const std::string text = record_text(crash);
  // One write call must take the whole text; a shorter count is handled as a failure and the part
  // file is removed.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once, because close may change errno.
  const int write_error = errno;
  const bool closed = ::close(fd) == 0;
  // The rename runs only after a full write and a good close, and within one folder it replaces
  // the name in one step.
  if (!written || !closed || ::rename(part.c_str(), path.c_str()) != 0) {
    const int error = !written ? write_error : errno;
    ::unlink(part.c_str());
    return core::fail(io_error("cannot write", path, error));
  }
  const auto records = all_records(logs_dir);
  // Runs after the rename so that the new record is counted: a sixth record pushes out the one
  // with the oldest name. A failed removal is ignored, as the record is already written, and the
  // next write tries again.
  for (std::size_t i = kCrashRecordLimit; i < records.size(); ++i) fs::remove(records[i], ec);
  return path;
}

std::vector<fs::path> list_crash_records(const fs::path& logs_dir) {
  auto records = all_records(logs_dir);
  // Needed as well as the pruning, since a removal that failed can leave more files than the
  // limit.
  if (records.size() > kCrashRecordLimit) records.resize(kCrashRecordLimit);
  return records;
}

}  // namespace ostrel::diag
