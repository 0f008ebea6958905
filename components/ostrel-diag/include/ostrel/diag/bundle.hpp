// The diagnostics bundle: a new folder in the diagnostics folder holding "manifest.json"
// (identity, shortened data paths, the copied log and crash record names), copies of the
// most recent log files and of the web process's crash records (crash_records.hpp). Nothing
// else of the data folder goes in: no database content, no settings, no core files.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::diag {

// The data paths a bundle looks at (the resolved data paths of the program).
struct BundlePaths {
  std::filesystem::path data_dir;
  std::filesystem::path database_path;
  std::filesystem::path config_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path diagnostics_dir;
  friend bool operator==(const BundlePaths&, const BundlePaths&) = default;
};

struct DiagnosticBundleRequest {
  std::string app_name;
  std::string version;
  BundlePaths paths;
  std::optional<std::string> commit;
  Channel channel = Channel::Test;
  Distribution distribution = Distribution::Standard;

  // "Ostrel", the version, the paths, no commit, test, standard.
  static DiagnosticBundleRequest unified_dev(std::string version, BundlePaths paths);
};

struct DiagnosticBundle {
  std::filesystem::path bundle_dir;
  std::filesystem::path manifest_path;
};

// At most this many log files are copied, newest first.
inline constexpr std::size_t kBundleLogLimit = 7;

// "diagnostics-YYYYMMDDTHHMMSSZ-<uuid>": the UTC second of `at` and the 32 hex digits given.
std::string bundle_folder_name(std::chrono::system_clock::time_point at, std::string_view uuid_hex);

// Creates the diagnostics folder (with parents) and a new bundle folder in it with "logs"
// (copy_recent_logs), "crashes" (copy_crash_records; only when there are records) and
// "manifest.json" (pretty JSON, keys appName, version, channel, distribution, commit,
// platform "linux", createdAt, safePaths {productDataDir, configDir, cacheDir, logsDir,
// diagnosticsDir, databaseExists}, logs, crashRecords). Stops at the first failure, an Io
// error naming the path; what was created stays.
core::Result<DiagnosticBundle> export_diagnostics_bundle(const DiagnosticBundleRequest& request);

// Copies the regular files "ostrel.*.log" of `logs_dir` into `target` under their names,
// each event's fields cleaned again by sanitize_value (older lines may hold what earlier
// rules let through),
// the kBundleLogLimit newest by modification time (ties keep listing order; an unreadable
// time counts as the epoch), and returns the names in copy order. A missing logs folder
// copies nothing; an unreadable entry is skipped; a failed copy is an Io error at once.
core::Result<std::vector<std::string>> copy_recent_logs(const std::filesystem::path& logs_dir,
                                                        const std::filesystem::path& target);

// Copies the crash records of `logs_dir` (list_crash_records, newest first) into `target`,
// created when there is one, cleaned line by line as the logs are; the names in copy order.
core::Result<std::vector<std::string>> copy_crash_records(const std::filesystem::path& logs_dir,
                                                          const std::filesystem::path& target);

}  // namespace ostrel::diag
