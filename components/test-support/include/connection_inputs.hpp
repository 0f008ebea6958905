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
  return {.id = std::move(id),
          .workspace_id = std::move(workspace_id),
          .name = "Orders",
          .driver = "postgres",
          .host = "db.local",
          .port = 5432,
          .database = "orders",
          .username = "app"};
}

}  // namespace ostrel::testing
