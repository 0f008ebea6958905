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
  out.driver = std::move(row.driver);
  out.port = port;
  out.database = std::move(row.database_name);
  copy_fields(std::move(row), out);
  connection_config::copy_fields(std::move(config), out);
  return out;
}

}  // namespace connections

core::Result<std::int64_t> ConnectionSubtype::insert_on(core::sqlite::Connection& conn,
                                                        std::string_view connection_id) const {
  return conn.execute("INSERT INTO database_connections (\n"
                      "connection_id, driver, database_name, username, ssl_mode, read_only, config_json\n"
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      {Param(connection_id), Param(endpoint.driver), Param(endpoint.database_name),
                       Param(endpoint.username), Param(endpoint.ssl_mode), Param(read_only), Param(config_json)});
}

core::Result<std::int64_t> ConnectionSubtype::update_on(core::sqlite::Connection& conn,
                                                        std::string_view connection_id) const {
  return conn.execute("UPDATE database_connections\n"
                      "SET driver = ?1, database_name = ?2, username = ?3,\n"
                      "ssl_mode = ?4, read_only = ?5, config_json = ?6\n"
                      "WHERE connection_id = ?7",
                      {Param(endpoint.driver), Param(endpoint.database_name), Param(endpoint.username),
                       Param(endpoint.ssl_mode), Param(read_only), Param(config_json), Param(connection_id)});
}

}  // namespace ostrel::db
