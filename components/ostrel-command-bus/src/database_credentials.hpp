// The post-commit keychain clean-up of deleted or changed database connections, run under
// the credential lock so that it never interleaves with a save that stages or attaches a
// reference (in this program or the other one).
#pragma once

#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::bus::database_commands {

// Takes the credential lock, then hands the items to the engine's clean-up (one BEGIN
// IMMEDIATE transaction per item). When the lock cannot be had, nothing is deleted and a
// warning is logged; entries tracked by the journal are collected later.
void release_database_credentials(const CommandBus& bus, const db::DatabaseService& database,
                                  std::vector<db::DatabaseConnectionCleanup> cleanups);

}  // namespace ostrel::bus::database_commands
