/*
 * Turns database rows into typed connection records and builds the engine's connection model from
 * a stored one. The stored row supplies some fields directly, while its JSON config is parsed
 * separately and copied in last.
 */
#include "ostrel/db/connections.hpp"

#include "core_names.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/db/connection_config.hpp"

namespace ostrel::db {

core::Result<StoredDatabaseConnection> StoredDatabaseConnection::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<StoredDatabaseConnection>(row);
}

core::Result<CurrentDatabaseConnectionSave> CurrentDatabaseConnectionSave::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<CurrentDatabaseConnectionSave>(row);
}

core::Result<CurrentExternalDatabaseConnection> CurrentExternalDatabaseConnection::from_row(
    const core::sqlite::Row& row) {
  return core::record::read_row<CurrentExternalDatabaseConnection>(row);
}

namespace connections {

core::Result<core::models::DatabaseConnection> stored_to_database_connection(StoredDatabaseConnection row) {
  OSTREL_TRY_ASSIGN(auto config, connection_config::parse_database_config(row.id, row.config_json));
  OSTREL_TRY_ASSIGN(auto port, connection_config::decode_port(row.port, "database connection port"));
  core::models::DatabaseConnection out;
  // These moves come before copy_fields, which is given the whole row as an rvalue; after that
  // call nothing more should be read from it.
  out.driver = std::move(row.driver);
  out.port = port;
  out.database = std::move(row.database_name);
  copy_fields(std::move(row), out);
  connection_config::copy_fields(std::move(config), out);
  return out;
}

const Rows& statements() {
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const Rows rows("database", "database_connections");
  return rows;
}

}  // namespace connections

}  // namespace ostrel::db
