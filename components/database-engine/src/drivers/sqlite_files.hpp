// The check of a user's SQLite file that the driver and the pool share.
#pragma once

#include <optional>
#include <string>

namespace ostrel::db {

// "cannot open <path>: it is not a regular file" when the path (links followed) names a
// device, a FIFO, a socket or a folder; nullopt for a regular file or for a path that names
// nothing (SQLite's own error tells of that). Only the file's metadata is read: nothing
// opens the file, whose closing would drop the locks this process holds on it.
std::optional<std::string> sqlite_not_a_regular_file(const std::string& path);

}  // namespace ostrel::db
