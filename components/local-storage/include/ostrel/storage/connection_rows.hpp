// Queries over the shared `connections` table that the database and SSH engines both need.
#pragma once

#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::storage::connection_rows {

// Keys (type Connection, no parent) of every soft-deleted connection of the workspace and
// connection type, by id.
core::Result<std::vector<core::domain::DomainEntityKey>> already_tombstoned_connection_keys(
    core::sqlite::Connection& conn, std::string_view workspace_id, std::string_view connection_type);

// Whether a live connection of the workspace or its bundle credential journal still names
// the credential reference.
core::Result<bool> credential_ref_in_use_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                            std::string_view credential_ref);

}  // namespace ostrel::storage::connection_rows
