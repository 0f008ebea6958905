// The database connection inputs the connection tests of the engine and the bus save.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ostrel/core/models/database.hpp"

namespace ostrel::testing {

// The PostgreSQL connection "Orders" of `workspace_id` to the database orders on
// db.local:5432 as app; `id` names the connection to update, none creates one.
inline core::models::DatabaseConnectionInput postgres_input(std::string workspace_id,
                                                            std::optional<std::string> id = {}) {
  using Input = core::models::DatabaseConnectionInput;
  Input input{.id = std::move(id), .workspace_id = std::move(workspace_id), .name = "Orders", .driver = "postgres"};
  input.host = "db.local";
  input.port = 5432;
  input.database = "orders";
  input.username = "app";
  return input;
}

}  // namespace ostrel::testing
