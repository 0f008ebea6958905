// Records of the window's web process ending on its own (a crash, or the engine stopping it
// past its memory limit), kept next to the logs so that a diagnostics bundle carries them.
//
// A record is a small text file "crash-YYYYMMDDTHHMMSSmmmZ-<8 hex>.txt" (the UTC instant, so
// names sort by time) in the log folder, 0600 in a 0700 folder, of lines "key: value":
//
//   time: 2026-12-30T12:47:18.123+00:00
//   reason: crashed
//   page: /index.html
//   engine: WebKitGTK 2.50.6
//   signal: not reported by the engine
//   report: ...
//
// Only the kCrashRecordLimit newest records are kept; each value is cut to
// kCrashRecordValueLimit characters and has its control characters replaced by spaces.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"

namespace ostrel::diag {

inline constexpr std::size_t kCrashRecordLimit = 5;
inline constexpr std::size_t kCrashRecordValueLimit = 512;

struct WebProcessCrash {
  std::chrono::system_clock::time_point at;
  // "crashed" or "exceeded its memory limit".
  std::string reason;
  // The page's URL path (page_path_of).
  std::string page;
  // "WebKitGTK 2.50.6".
  std::string engine;
  // Where a crash report of the process was found, or why none is at hand (core_report_note).
  std::string report;
};

// "crash-YYYYMMDDTHHMMSSmmmZ-<suffix>.txt" for the UTC millisecond of `at`.
std::string crash_record_file_name(std::chrono::system_clock::time_point at, std::string_view suffix);

// The path of a URL, without scheme, authority, query or fragment ("/" when it has none).
std::string page_path_of(std::string_view url);

// Where the system put (or would put) the core of a process of ours that died at or after
// `since`, read without privileges from the kernel's core pattern (`core_pattern`, as in
// /proc/sys/kernel/core_pattern), the core size limit the process inherited from this one
// (`core_limit`, RLIMIT_CORE's soft value) and its working folder `cwd`:
//   a pattern that starts with "|": "cores go to the program <first word of the pattern>";
//   otherwise a limit of 0: "no core file: the core size limit is 0";
//   otherwise the newest regular file at or after `since` in the pattern's folder (relative
//   to `cwd`) whose name starts with the pattern's text before its first "%":
//   "core file: <path>", or "no core file found in <folder>".
std::string core_report_note(std::string_view core_pattern, rlim_t core_limit, const std::filesystem::path& cwd,
                             std::chrono::system_clock::time_point since);
// The same for this machine: its core pattern, this process's limit and working folder.
std::string core_report_note(std::chrono::system_clock::time_point since);

// Writes one record into `logs_dir` (created 0700 with its parents when missing), then
// removes all but the kCrashRecordLimit newest records. The new record's path, or an Io error.
core::Result<std::filesystem::path> write_crash_record(const std::filesystem::path& logs_dir,
                                                       const WebProcessCrash& crash);

// The records in `logs_dir` (regular files named as crash_record_file_name makes them; links
// are not followed), newest first, at most kCrashRecordLimit. A missing folder has none.
std::vector<std::filesystem::path> list_crash_records(const std::filesystem::path& logs_dir);

}  // namespace ostrel::diag
