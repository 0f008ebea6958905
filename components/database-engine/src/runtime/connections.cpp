#include "ostrel/db/connections.hpp"

#include "ostrel/db/connection_config.hpp"

namespace ostrel::db {

using core::sqlite::Param;

core::Result<StoredDatabaseConnection> StoredDatabaseConnection::from_row(const core::sqlite::Row& row) {
  StoredDatabaseConnection r;
  OSTREL_TRY_ASSIGN(r.id, row.text("id"));
  OSTREL_TRY_ASSIGN(r.workspace_id, row.text("workspace_id"));
  OSTREL_TRY_ASSIGN(r.name, row.text("name"));
  OSTREL_TRY_ASSIGN(r.host, row.opt_text("host"));
  OSTREL_TRY_ASSIGN(r.port, row.opt_i64("port"));
  OSTREL_TRY_ASSIGN(r.driver, row.text("driver"));
  OSTREL_TRY_ASSIGN(r.database_name, row.opt_text("database_name"));
  OSTREL_TRY_ASSIGN(r.username, row.opt_text("username"));
  OSTREL_TRY_ASSIGN(r.ssl_mode, row.opt_text("ssl_mode"));
  OSTREL_TRY_ASSIGN(r.read_only, row.boolean("read_only"));
  OSTREL_TRY_ASSIGN(r.config_json, row.text("config_json"));
  OSTREL_TRY_ASSIGN(r.credential_ref, row.opt_text("credential_ref"));
  OSTREL_TRY_ASSIGN(r.created_at, row.text("created_at"));
  OSTREL_TRY_ASSIGN(r.updated_at, row.text("updated_at"));
  OSTREL_TRY_ASSIGN(r.deleted_at, row.opt_text("deleted_at"));
  OSTREL_TRY_ASSIGN(r.revision, row.i64("revision"));
  OSTREL_TRY_ASSIGN(r.sync_status, row.text("sync_status"));
  OSTREL_TRY_ASSIGN(r.remote_id, row.opt_text("remote_id"));
  return r;
}

core::Result<CurrentDatabaseConnectionSave> CurrentDatabaseConnectionSave::from_row(const core::sqlite::Row& row) {
  CurrentDatabaseConnectionSave r;
  OSTREL_TRY_ASSIGN(r.name, row.text("name"));
  OSTREL_TRY_ASSIGN(r.host, row.opt_text("host"));
  OSTREL_TRY_ASSIGN(r.port, row.opt_i64("port"));
  OSTREL_TRY_ASSIGN(r.driver, row.text("driver"));
  OSTREL_TRY_ASSIGN(r.database_name, row.opt_text("database_name"));
  OSTREL_TRY_ASSIGN(r.username, row.opt_text("username"));
  OSTREL_TRY_ASSIGN(r.ssl_mode, row.opt_text("ssl_mode"));
  OSTREL_TRY_ASSIGN(r.read_only, row.boolean("read_only"));
  return r;
}

core::Result<CurrentExternalDatabaseConnection> CurrentExternalDatabaseConnection::from_row(
    const core::sqlite::Row& row) {
  CurrentExternalDatabaseConnection r;
  OSTREL_TRY_ASSIGN(r.workspace_id, row.text("workspace_id"));
  OSTREL_TRY_ASSIGN(r.name, row.text("name"));
  OSTREL_TRY_ASSIGN(r.host, row.opt_text("host"));
  OSTREL_TRY_ASSIGN(r.port, row.opt_i64("port"));
  OSTREL_TRY_ASSIGN(r.credential_ref, row.opt_text("credential_ref"));
  OSTREL_TRY_ASSIGN(r.driver, row.text("driver"));
  OSTREL_TRY_ASSIGN(r.database_name, row.opt_text("database_name"));
  OSTREL_TRY_ASSIGN(r.username, row.opt_text("username"));
  OSTREL_TRY_ASSIGN(r.ssl_mode, row.opt_text("ssl_mode"));
  OSTREL_TRY_ASSIGN(r.read_only, row.boolean("read_only"));
  OSTREL_TRY_ASSIGN(r.config_json, row.text("config_json"));
  OSTREL_TRY_ASSIGN(r.created_at, row.text("created_at"));
  OSTREL_TRY_ASSIGN(r.updated_at, row.text("updated_at"));
  OSTREL_TRY_ASSIGN(r.deleted_at, row.opt_text("deleted_at"));
  OSTREL_TRY_ASSIGN(r.sync_status, row.text("sync_status"));
  return r;
}

namespace connections {

core::Result<core::models::DatabaseConnection> stored_to_database_connection(StoredDatabaseConnection row) {
  OSTREL_TRY_ASSIGN(auto config, connection_config::parse_database_config(row.id, row.config_json));
  OSTREL_TRY_ASSIGN(auto port, connection_config::decode_port(row.port, "database connection port"));
  core::models::DatabaseConnection out;
  out.id = std::move(row.id);
  out.workspace_id = std::move(row.workspace_id);
  out.name = std::move(row.name);
  out.driver = std::move(row.driver);
  out.host = std::move(row.host);
  out.port = port;
  out.database = std::move(row.database_name);
  out.username = std::move(row.username);
  out.ssl_mode = std::move(row.ssl_mode);
  out.sqlite_path = std::move(config.sqlite_path);
  out.credential_ref = std::move(row.credential_ref);
  out.read_only = row.read_only;
  out.created_at = std::move(row.created_at);
  out.updated_at = std::move(row.updated_at);
  out.deleted_at = std::move(row.deleted_at);
  out.revision = row.revision;
  out.sync_status = std::move(row.sync_status);
  out.remote_id = std::move(row.remote_id);
  return out;
}

}  // namespace connections

core::Result<std::int64_t> ConnectionSubtype::insert_on(core::sqlite::Connection& conn,
                                                        std::string_view connection_id) const {
  return conn.execute("INSERT INTO database_connections (\n"
                      "connection_id, driver, database_name, username, ssl_mode, read_only, config_json\n"
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      {Param(connection_id), Param(driver), Param(database_name), Param(username), Param(ssl_mode),
                       Param(read_only), Param(config_json)});
}

core::Result<std::int64_t> ConnectionSubtype::update_on(core::sqlite::Connection& conn,
                                                        std::string_view connection_id) const {
  return conn.execute("UPDATE database_connections\n"
                      "SET driver = ?1, database_name = ?2, username = ?3,\n"
                      "ssl_mode = ?4, read_only = ?5, config_json = ?6\n"
                      "WHERE connection_id = ?7",
                      {Param(driver), Param(database_name), Param(username), Param(ssl_mode), Param(read_only),
                       Param(config_json), Param(connection_id)});
}

}  // namespace ostrel::db
