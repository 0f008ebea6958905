// Ostrel's own database files, and the check that keeps a path a user or an agent names off
// them. Only metadata is read: on Linux, closing any descriptor of a file drops every lock
// the process holds on it, the locks of the program's own SQLite connections among them.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrel::core::own_files {

// The database's file name in the data folder.
inline constexpr std::string_view kDatabaseFileName = "ostrel.sqlite";

// The data folders of the three storage profiles in the home directory: stable, dev, test.
inline constexpr std::array<std::string_view, 3> kProfileFolders{".ostrel", ".ostrel-dev", ".ostrel-test"};

// What stands next to the database file while SQLite uses it (the file itself first).
inline constexpr std::array<std::string_view, 4> kCompanions{"", "-wal", "-shm", "-journal"};

// The refusals of a path that leads to one of the files.
inline constexpr std::string_view kNotReadable = "Ostrel's own data file cannot be read";
inline constexpr std::string_view kNotReplaceable = "Ostrel's own data file cannot be replaced";

// OSTREL_DATA_DIR when it is set and UTF-8, trimmed of Unicode White_Space; nullopt when
// unset, not UTF-8 or empty after the trim. Whether it is absolute is not checked.
std::optional<std::string_view> data_dir_from_env();

// The current user's home directory in the user database.
std::optional<std::filesystem::path> passwd_home();

// True when the path (links followed) is, or once created would be, one of Ostrel's own
// database files or their companions: those of the data folder OSTREL_DATA_DIR names and of
// every profile's folder in the home directory (HOME's and the user database's). Compared
// by device and inode; a path naming nothing is compared by its folder's device and inode
// and its file name.
bool is_own_file(const std::filesystem::path& path);

// True when the file of this device and inode is one of those files: the test of what a
// descriptor holds (see regular_file), where a name could have been swapped meanwhile.
bool is_own_inode(dev_t device, ino_t inode);

// True when the folder of this device and inode is one of the data folders: a file made in it
// under one of the database's names would be an own file.
bool is_data_folder(dev_t device, ino_t inode);

// True when `name` is the database's file name or a companion's.
bool is_database_name(std::string_view name);

}  // namespace ostrel::core::own_files
