/*
 * Turns the home directory and the two environment variables into a set of paths and, on request,
 * creates the folders. Control runs from initialize_ostrel_storage through resolve_ostrel_paths to
 * default_roots and then resolve_with_env, which asks for the profile before it builds any path. A
 * failure at any step is handed up as an Error and ends the chain. Folder creation is the only
 * step that changes the file system, and it starts only after all paths are resolved.
 */
#include "ostrel/paths/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "ostrel/core/own_files.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::paths {

namespace {

constexpr mode_t kFolderMode = 0700;

Error os_error(int error_number) {
  std::error_code code(error_number, std::generic_category());
  return Error{ErrorKind::Os, code.message(), code};
}

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string_view> utf8_env(const char* name) {
  // The view points into the environment itself, so it is valid only until the variable changes.
  // Unset and not UTF-8 look the same to the caller.
  const char* value = std::getenv(name);
  if (value == nullptr || !core::text::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

std::optional<fs::path> home_dir() {
  // HOME is taken as it stands, without a check for UTF-8 or for an absolute path.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  return core::own_files::passwd_home();
}

// The value in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  while (!value.empty()) {
    const auto decoded = core::text::decode_front(value);
    // Taken before the prefix is removed; afterwards `value` already starts at the next character.
    const std::string_view raw = value.substr(0, decoded.length);
    value.remove_prefix(decoded.length);
    if (const auto escape = core::text::short_escape(decoded.ch)) {
      out += *escape;
    } else if (decoded.ch < 0x20 || (decoded.ch >= 0x7F && decoded.ch < 0xA0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(decoded.ch));
    } else {
      out += raw;
    }
  }
  out += '"';
  return out;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder. Any failure of stat
  // gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with kFolderMode for every folder it creates; an existing folder is no error.
Result<void> create_folder_tree(const fs::path& path) {
  if (path.empty()) return {};
  // Tries the last folder first and climbs only when a parent is missing. With only /h present,
  // /h/a/b fails with ENOENT, the call for /h/a succeeds, and the second mkdir makes b.
  if (::mkdir(path.c_str(), kFolderMode) == 0) return {};
  // Saved at once, because the stat in is_folder may overwrite errno.
  int error_number = errno;
  if (error_number != ENOENT) {
    // Covers the folder that already exists; a regular file in its place keeps the error of mkdir.
    if (is_folder(path)) return {};
    return std::unexpected(os_error(error_number));
  }
  const fs::path parent = path.parent_path();
  // Ends the recursion at the root, which is its own parent, and at a relative name of one part,
  // which has none.
  if (parent.empty() || parent == path) return std::unexpected(os_error(error_number));
  if (auto made = create_folder_tree(parent); !made) return made;
  if (::mkdir(path.c_str(), kFolderMode) == 0) return {};
  error_number = errno;
  // Another process may have made the folder since the first attempt; that counts as success.
  if (is_folder(path)) return {};
  return std::unexpected(os_error(error_number));
}

}  // namespace

std::string_view profile_folder(StorageProfile profile) noexcept {
  switch (profile) {
    case StorageProfile::Dev:
      return core::own_files::kProfileFolders[1];
    case StorageProfile::Test:
      return core::own_files::kProfileFolders[2];
    case StorageProfile::Stable:
      // Stable shares the final return, which also serves a value outside the enumeration.
      break;
  }
  return core::own_files::kProfileFolders[0];
}

Result<PathRoots> default_roots() {
  auto home = home_dir();
  if (!home) return std::unexpected(Error{ErrorKind::NotFound, std::string(kHomeUnavailable), {}});
  // All three bases are equal, so without OSTREL_DATA_DIR the data, config and cache folders
  // coincide: for home /home/u and "dev" each is /home/u/.ostrel-dev.
  return PathRoots{*home, *home, *home};
}

Result<StorageProfile> try_resolve_storage_profile() {
  const auto value = utf8_env("OSTREL_STORAGE_PROFILE");
  if (!value || value->empty() || *value == "stable") return StorageProfile::Stable;
  if (*value == "dev") return StorageProfile::Dev;
  if (*value == "test") return StorageProfile::Test;
  return std::unexpected(Error{ErrorKind::InvalidInput, std::string(kProfileInvalidPrefix) + debug_quoted(*value), {}});
}

Result<OstrelPaths> resolve_with_env(const PathRoots& roots) {
  auto profile = try_resolve_storage_profile();
  if (!profile) return std::unexpected(std::move(profile).error());

  OstrelPaths paths;
  const std::optional<std::string_view> explicit_root = core::own_files::data_dir_from_env();
  if (explicit_root) {
    // front() needs a view that is not empty, so this relies on data_dir_from_env giving no value
    // for a blank variable.
    if (explicit_root->front() != '/') {
      return std::unexpected(Error{ErrorKind::InvalidInput, std::string(kDataDirNotAbsolute), {}});
    }
    paths.data_dir = fs::path(*explicit_root);
    paths.config_dir = paths.data_dir;
    paths.cache_dir = paths.data_dir;
  } else {
    const std::string_view folder = profile_folder(*profile);
    paths.data_dir = roots.base_dir / folder;
    paths.config_dir = roots.config_base ? *roots.config_base / folder : paths.data_dir / "config";
    paths.cache_dir = roots.cache_base ? *roots.cache_base / folder : paths.data_dir / "cache";
  }
  paths.database_path = paths.data_dir / core::own_files::kDatabaseFileName;
  paths.backups_dir = paths.data_dir / "backups";
  paths.logs_dir = paths.data_dir / "logs";
  paths.diagnostics_dir = paths.data_dir / "diagnostics";
  return paths;
}

Result<OstrelPaths> resolve_ostrel_paths() {
  auto roots = default_roots();
  if (!roots) return std::unexpected(std::move(roots).error());
  return resolve_with_env(*roots);
}

Result<OstrelPaths> initialize_ostrel_storage() {
  auto paths = resolve_ostrel_paths();
  if (!paths) return paths;
  // The list may name the same folder more than once, which is harmless because create_folder_tree
  // accepts an existing one.
  for (const fs::path* folder : {&paths->data_dir, &paths->config_dir, &paths->cache_dir, &paths->backups_dir,
                                 &paths->logs_dir, &paths->diagnostics_dir}) {
    if (auto made = create_folder_tree(*folder); !made) return std::unexpected(std::move(made).error());
  }
  return paths;
}

}  // namespace ostrel::paths
