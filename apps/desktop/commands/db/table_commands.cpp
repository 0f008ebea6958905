#include "db/handlers.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/models/database.hpp"
#include "support.hpp"

namespace ostrel::desktop::db_commands {

using core::models::DatabaseBrowseInput;
using core::models::DatabaseExportTableInput;
using core::models::DatabaseRowMutationInput;
using core::models::DatabaseTableStructureInput;

database_schema_get_reply database_schema_get(const CommandCall& call, std::string workspace_id,
                                              std::string connection_id, std::optional<std::string> catalog) {
  return reply(
      bus::DatabaseCommands(command_bus(call)).database_schema(workspace_id, connection_id, std::move(catalog)));
}

database_table_structure_reply database_table_structure(const CommandCall& call, DatabaseTableStructureInput input) {
  return reply(bus::DatabaseCommands(command_bus(call)).database_table_structure(std::move(input)));
}

database_table_browse_reply database_table_browse(const CommandCall& call, DatabaseBrowseInput input) {
  return reply(bus::DatabaseCommands(command_bus(call)).browse_database_table(std::move(input)));
}

database_row_mutate_reply database_row_mutate(const CommandCall& call, DatabaseRowMutationInput input) {
  return reply(bus::DatabaseCommands(command_bus(call)).mutate_database_row(std::move(input)));
}

database_export_table_reply database_export_table(const CommandCall& call, DatabaseExportTableInput input) {
  return reply(bus::DatabaseCommands(command_bus(call)).database_export_table(std::move(input)));
}

}  // namespace ostrel::desktop::db_commands
