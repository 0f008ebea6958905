// Where all local data lives: the data root, the database file and the folders for
// configuration, cache, backups, logs and diagnostics. Both programs resolve the same paths
// from the home directory and two environment variables:
//   OSTREL_STORAGE_PROFILE  which of three side-by-side data roots ("stable", "dev", "test")
//   OSTREL_DATA_DIR         an absolute data root that overrides the profile's folder
// No state: every call reads HOME and both variables afresh. Re-entrant; callable from any
// thread. Paths are joined, never normalised.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::paths {

namespace fs = std::filesystem;

enum class StorageProfile { Stable, Dev, Test };

// ".ostrel", ".ostrel-dev" or ".ostrel-test": the profile's data root in the home directory.
std::string_view profile_folder(StorageProfile profile) noexcept;

// The base folders from which the default paths are derived. With config_base (cache_base)
// present, config_dir (cache_dir) is that folder joined with the profile's folder; absent,
// it is the data root joined with "config" ("cache").
struct PathRoots {
  fs::path base_dir;
  std::optional<fs::path> config_base;
  std::optional<fs::path> cache_base;
};

// The resolved paths; plain values owned by the caller.
struct OstrelPaths {
  fs::path data_dir;
  fs::path database_path;  // data_dir / "ostrel.sqlite"
  fs::path config_dir;
  fs::path cache_dir;
  fs::path backups_dir;  // data_dir / "backups"
  fs::path logs_dir;  // data_dir / "logs"
  fs::path diagnostics_dir;  // data_dir / "diagnostics"

  friend bool operator==(const OstrelPaths&, const OstrelPaths&) = default;
};

enum class ErrorKind { NotFound, InvalidInput, Os };

// An I/O error: a kind and a message. For Os the message is the operating system's message
// for os_error.
struct Error {
  ErrorKind kind = ErrorKind::Os;
  std::string message;
  std::error_code os_error{};
};

template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::string_view kHomeUnavailable = "home directory is not available";
inline constexpr std::string_view kDataDirNotAbsolute = "OSTREL_DATA_DIR must be an absolute path";
inline constexpr std::string_view kProfileInvalidPrefix =
    "OSTREL_STORAGE_PROFILE must be exactly 'dev', 'test', or 'stable', got ";

// All three bases set to the user's home directory: HOME when set and not empty, else the
// current user's entry in the user database. NotFound kHomeUnavailable when there is none.
[[nodiscard]] Result<PathRoots> default_roots();

// OSTREL_STORAGE_PROFILE compared byte for byte, untrimmed: unset, not UTF-8, "" or
// "stable" give Stable, "dev" Dev, "test" Test. Any other value is InvalidInput
// kProfileInvalidPrefix followed by the value in double quotes, with quotes, backslashes
// and control characters escaped.
[[nodiscard]] Result<StorageProfile> try_resolve_storage_profile();

// The paths under the given roots. The profile is resolved first and its error returned
// even when OSTREL_DATA_DIR is set. OSTREL_DATA_DIR (when set and UTF-8) is trimmed of
// Unicode White_Space; empty it is ignored, relative it is InvalidInput
// kDataDirNotAbsolute, else it is the data root, and config_dir and cache_dir are the data
// root itself. Creates nothing.
[[nodiscard]] Result<OstrelPaths> resolve_with_env(const PathRoots& roots);

// default_roots, then resolve_with_env. Creates nothing.
[[nodiscard]] Result<OstrelPaths> resolve_ostrel_paths();

// resolve_ostrel_paths, then creates, each with its missing parents, data_dir, config_dir,
// cache_dir, backups_dir, logs_dir and diagnostics_dir in this order. New folders get mode
// 0700 (less the umask); existing folders are left as they are. The first failure is
// returned as an Os error; folders created before it stay. Idempotent. The database file
// is not created.
[[nodiscard]] Result<OstrelPaths> initialize_ostrel_storage();

}  // namespace ostrel::paths
