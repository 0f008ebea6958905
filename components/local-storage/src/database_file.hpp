// The database file on disk: created private, and kept private. Rows hold request and
// environment secrets, so the file and its journal, WAL and shared-memory files are for
// the owner only.
#pragma once

#include <string>

namespace ostrel::storage::detail {

// Creates the file, empty and with mode 0600 (less the umask), when it does not exist.
// SQLite gives its journal, WAL and shared-memory files the mode of the database file.
// Failures are left to SQLite's own open, which reports them as it always does.
void create_private_file(const std::string& path);

// Narrows the database file and the journal, WAL, shared-memory and writer lock files
// beside it that
// are open to the group or others, dropping those bits (0644 becomes 0600), and logs one
// "database_permissions_tightened" event for the database when it changed anything (or
// "database_permissions_tighten_failed" when a change was refused). Never fails.
void tighten_file_modes(const std::string& path);

}  // namespace ostrel::storage::detail
