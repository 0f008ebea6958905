// The check of a user's SQLite file that the driver and the pool share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::db {

// "cannot open <path>: it is not a regular file" when the path (links followed) names a
// device, a FIFO, a socket or a folder; nullopt for a regular file or for a path that names
// nothing (SQLite's own error tells of that). Only the file's metadata is read: nothing
// opens the file, whose closing would drop the locks this process holds on it.
std::optional<std::string> sqlite_not_a_regular_file(const std::string& path);

// kSqliteUriRefused for a name SQLite would take for a URI ("file:" first, as SQLite
// compares it): what a URI leads to (its query may name another file system, or create the
// file) is known only once SQLite has opened it, too late for the checks above.
inline constexpr std::string_view kSqliteUriRefused = "SQLite URIs are not accepted: name the file by its path";
bool sqlite_names_uri(std::string_view path) noexcept;

}  // namespace ostrel::db
