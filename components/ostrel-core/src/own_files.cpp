#include "ostrel/core/own_files.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/core/text.hpp"

namespace ostrel::core::own_files {

namespace {

namespace fs = std::filesystem;

struct FileId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> file_id(const fs::path& path, int* error = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  return FileId{st.st_dev, st.st_ino};
}

// The data folders as they are now: OSTREL_DATA_DIR's when absolute, and every profile's in
// each home directory.
std::vector<fs::path> data_folders() {
  std::vector<fs::path> folders;
  if (auto named = data_dir_from_env(); named && named->front() == '/') folders.emplace_back(std::string(*named));
  std::vector<fs::path> homes;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') homes.emplace_back(home);
  if (auto home = passwd_home()) homes.push_back(std::move(*home));
  for (const auto& home : homes)
    for (std::string_view folder : kProfileFolders) folders.push_back(home / folder);
  return folders;
}

}  // namespace

std::optional<std::string_view> data_dir_from_env() {
  const char* value = std::getenv("OSTREL_DATA_DIR");
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<fs::path> passwd_home() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return fs::path(found->pw_dir);
}

bool is_own_file(const fs::path& path) {
  if (path.empty()) return false;
  int error = 0;
  const auto id = file_id(path, &error);
  std::optional<FileId> folder;
  std::string name;
  if (!id) {
    // Nothing there yet: a file made at the path would be an own file when the folder is a
    // data folder and the name one of the database's.
    if (error != ENOENT || !path.has_filename()) return false;
    folder = file_id(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    if (!folder) return false;
    name = path.filename().string();
  }
  for (const auto& data_folder : data_folders()) {
    if (folder) {
      if (file_id(data_folder) != folder) continue;
      for (std::string_view companion : kCompanions)
        if (name == std::string(kDatabaseFileName) + std::string(companion)) return true;
      continue;
    }
    for (std::string_view companion : kCompanions) {
      auto own = file_id(data_folder / (std::string(kDatabaseFileName) + std::string(companion)));
      if (own == id) return true;
    }
  }
  return false;
}

bool is_own_inode(dev_t device, ino_t inode) {
  const FileId id{device, inode};
  for (const auto& data_folder : data_folders()) {
    for (std::string_view companion : kCompanions) {
      if (file_id(data_folder / (std::string(kDatabaseFileName) + std::string(companion))) == id) return true;
    }
  }
  return false;
}

bool is_data_folder(dev_t device, ino_t inode) {
  const FileId id{device, inode};
  return std::ranges::any_of(data_folders(), [&](const fs::path& folder) { return file_id(folder) == id; });
}

bool is_database_name(std::string_view name) {
  return std::ranges::any_of(kCompanions, [&](std::string_view companion) {
    return name.size() == kDatabaseFileName.size() + companion.size() && name.starts_with(kDatabaseFileName) &&
           name.ends_with(companion);
  });
}

}  // namespace ostrel::core::own_files
