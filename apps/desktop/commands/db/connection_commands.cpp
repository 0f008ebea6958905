/*
 * Passes the database connection commands on to bus::DatabaseCommands and wraps each result as a
 * reply. The two connection tests run under traced() with the command's name, while listing,
 * saving and deleting call the bus directly.
 */
#include "db/handlers.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/models/database.hpp"
#include "support.hpp"

namespace ostrel::desktop::db_commands {

using core::models::DatabaseConnectionInput;

database_connections_list_reply database_connections_list(const CommandCall& call, std::string workspace_id) {
  return reply(bus::DatabaseCommands(command_bus(call)).list_database_connections(workspace_id));
}

database_connections_of_reply database_connections_of(const CommandCall& call, std::string workspace_id,
                                                      std::vector<std::string> connection_ids) {
  return reply(bus::DatabaseCommands(command_bus(call)).database_connections_of(workspace_id, connection_ids));
}

// The secret travels beside the input, not inside it, and may be missing; a missing secret and a
// missing base are both passed on as nullopt. All three arguments are moved, so nothing here may
// read them afterwards.
database_connection_save_reply database_connection_save(const CommandCall& call, DatabaseConnectionInput input,
                                                        std::optional<std::string> secret,
                                                        std::optional<DatabaseConnectionInput> base) {
  return reply(bus::DatabaseCommands(command_bus(call))
                   .save_database_connection_with_secret(std::move(input), std::move(secret), std::move(base)));
}

database_connection_delete_reply database_connection_delete(const CommandCall& call, std::string workspace_id,
                                                            std::string connection_id) {
  return reply(bus::DatabaseCommands(command_bus(call)).delete_database_connection(workspace_id, connection_id));
}

// Takes only ids, so the settings tested are not the page's to give;
// database_connection_test_input is the one that takes them from the page.
database_connection_test_reply database_connection_test(const CommandCall& call, std::string workspace_id,
                                                        std::string connection_id) {
  return reply(traced(call.command, [&] {
    return bus::DatabaseCommands(command_bus(call)).test_database_connection(workspace_id, connection_id);
  }));
}

database_connection_test_input_reply database_connection_test_input(const CommandCall& call,
                                                                    DatabaseConnectionInput input,
                                                                    std::optional<std::string> secret) {
  // The lambda moves the input and the secret out of the handler's parameters, so it can run only
  // once.
  return reply(traced(call.command, [&] {
    return bus::DatabaseCommands(command_bus(call)).test_database_connection_input(std::move(input), std::move(secret));
  }));
}

database_catalogs_list_reply database_catalogs_list(const CommandCall& call, std::string workspace_id,
                                                    std::string connection_id) {
  auto names = bus::DatabaseCommands(command_bus(call)).database_catalogs(workspace_id, connection_id);
  // The reply is built by hand below, so the error has to be turned into a rejection here before
  // the list is read.
  if (!names) return app::reject(std::move(names).error());
  core::json::Value out = core::json::Value::array();
  // The order of the names is kept and each is moved into the array: "app" and "logs" give
  // ["app","logs"], and no names give an empty array, not null.
  for (auto& name : *names) out.push_back(core::json::Value(std::move(name)));
  return out;
}

}  // namespace ostrel::desktop::db_commands
