#include "db/handlers.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/models/database.hpp"
#include "support.hpp"

namespace ostrel::desktop::db_commands {

using core::models::DatabaseBrowseInput;
using core::models::DatabaseExportTableInput;
using core::models::DatabaseRowMutationInput;
using core::models::DatabaseTableStructureInput;

Reply database_schema_get(const CommandCall& call, std::string workspace_id, std::string connection_id,
                          std::optional<std::string> catalog) {
  return reply(
      bus::DatabaseCommands(command_bus(call)).database_schema(workspace_id, connection_id, std::move(catalog)));
}

Reply database_table_structure(const CommandCall& call, DatabaseTableStructureInput input) {
  return reply(bus::DatabaseCommands(command_bus(call)).database_table_structure(std::move(input)));
}

Reply database_table_browse(const CommandCall& call, DatabaseBrowseInput input) {
  return reply(bus::DatabaseCommands(command_bus(call)).browse_database_table(std::move(input)));
}

Reply database_row_mutate(const CommandCall& call, DatabaseRowMutationInput input) {
  return reply(bus::DatabaseCommands(command_bus(call)).mutate_database_row(std::move(input)));
}

Reply database_export_table(const CommandCall& call, DatabaseExportTableInput input) {
  return reply(bus::DatabaseCommands(command_bus(call)).database_export_table(std::move(input)));
}

}  // namespace ostrel::desktop::db_commands
