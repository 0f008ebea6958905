// The stored rows of a database connection (a `connections` row joined with its
// `database_connections` row), their readers, the conversion into the DatabaseConnection
// record and the writes of the database half.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/db/connection_config.hpp"
#include "ostrel/storage/synced_connection_rows.hpp"

namespace ostrel::db {

// The reads of a connection's columns are described once (ostrel/core/entities/
// database_connection.def), row form only: a field's key is its column.

// The 18 columns of one stored connection, read by name in this order.
struct StoredDatabaseConnection {
#define OSTREL_ENTITY_MEMBERS row
#include "ostrel/core/entities/database_connection.def"

  static core::Result<StoredDatabaseConnection> from_row(const core::sqlite::Row& row);
  friend bool operator==(const StoredDatabaseConnection&, const StoredDatabaseConnection&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION row, StoredDatabaseConnection, "StoredDatabaseConnection", core::record::Forms::Row
#include "ostrel/core/entities/database_connection.def"
// copy_fields(row, connection): the fields a stored row and the record share.
#define OSTREL_ENTITY_COPY row, StoredDatabaseConnection, reply, core::models::DatabaseConnection, copy_fields
#include "ostrel/core/entities/database_connection.def"

// The endpoint values of a live connection as stored now (read before a save).
struct CurrentDatabaseConnectionSave {
#define OSTREL_ENTITY_MEMBERS current
#include "ostrel/core/entities/database_connection.def"

  static core::Result<CurrentDatabaseConnectionSave> from_row(const core::sqlite::Row& row);
  friend bool operator==(const CurrentDatabaseConnectionSave&, const CurrentDatabaseConnectionSave&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION \
  current, CurrentDatabaseConnectionSave, "CurrentDatabaseConnectionSave", core::record::Forms::Row
#include "ostrel/core/entities/database_connection.def"

// The stored state of a connection (deleted ones included) before an external change.
struct CurrentExternalDatabaseConnection {
#define OSTREL_ENTITY_MEMBERS synced_row
#include "ostrel/core/entities/database_connection.def"

  static core::Result<CurrentExternalDatabaseConnection> from_row(const core::sqlite::Row& row);
  friend bool operator==(const CurrentExternalDatabaseConnection&, const CurrentExternalDatabaseConnection&) = default;
};
#define OSTREL_ENTITY_DESCRIPTION \
  synced_row, CurrentExternalDatabaseConnection, "CurrentExternalDatabaseConnection", core::record::Forms::Row
#include "ostrel/core/entities/database_connection.def"

namespace connections {

// The columns of the rows above, from a connection (`c`) joined with its subtype row (`sub`).
inline constexpr std::string_view kStoredColumns =
#define OSTREL_ENTITY_COLUMNS row, kind_column, "c.", "sub."
#include "ostrel/core/entities/database_connection.def"
    ;
inline constexpr std::string_view kCurrentSaveColumns =
#define OSTREL_ENTITY_COLUMNS current, kind_column, "c.", "sub."
#include "ostrel/core/entities/database_connection.def"
    ;
inline constexpr std::string_view kCurrentExternalColumns =
#define OSTREL_ENTITY_COLUMNS synced_row, kind_column, "c.", "sub."
#include "ostrel/core/entities/database_connection.def"
    ;
inline constexpr std::string_view kJoinSql =
    "\nFROM connections c INNER JOIN database_connections sub ON sub.connection_id = c.id\n";

// The columns of a StoredDatabaseConnection, from a connection joined with its subtype row;
// the statements add their conditions.
inline const std::string kSelectStoredSql = "SELECT " + std::string(kStoredColumns) + std::string(kJoinSql);
// One live connection of a workspace (?1 connection id, ?2 workspace id).
inline const std::string kSelectOneSql =
    std::string(kSelectStoredSql) +
    "WHERE c.id = ?1 AND c.workspace_id = ?2 AND c.connection_type = 'database' AND c.deleted_at IS NULL";
// Every live connection of a workspace, latest change first (?1 workspace id).
inline const std::string kSelectListSql =
    std::string(kSelectStoredSql) +
    "WHERE c.workspace_id = ?1 AND c.connection_type = 'database' AND c.deleted_at IS NULL\n"
    "ORDER BY c.updated_at DESC";
// The live connections of a workspace among the ids of a JSON array, in the list's order (?1
// workspace id, ?2 the ids): each looked up by its key, never a pass over the workspace's rows.
inline const std::string kSelectListOfSql =
    "SELECT " + std::string(kStoredColumns) +
    "\nFROM (SELECT DISTINCT value FROM json_each(?2)) AS ids CROSS JOIN connections c ON c.id = ids.value\n"
    "INNER JOIN database_connections sub ON sub.connection_id = c.id\n"
    "WHERE c.workspace_id = ?1 AND c.connection_type = 'database' AND c.deleted_at IS NULL\n"
    "ORDER BY c.updated_at DESC";
inline const std::string kSelectCurrentSaveSql =
    "SELECT " + std::string(kCurrentSaveColumns) + std::string(kJoinSql) +
    "WHERE c.id = ?1 AND c.workspace_id = ?2 AND c.connection_type = 'database' AND c.deleted_at IS NULL";
inline const std::string kSelectCurrentExternalSql =
    "SELECT " + std::string(kCurrentExternalColumns) + std::string(kJoinSql) + "WHERE c.id = ?1";

// The record of a stored row: settings read first, then the port checked; texts moved as
// stored; the connect and statement timeouts and the default schema are dropped.
core::Result<core::models::DatabaseConnection> stored_to_database_connection(StoredDatabaseConnection row);

}  // namespace connections

// The values that sync, after the driver's rules: what a save compares with the stored row
// (CurrentDatabaseConnectionSave) and writes, and what an external change compares and writes.
struct SyncedDatabaseValues {
#define OSTREL_ENTITY_MEMBERS external
#include "ostrel/core/entities/database_connection.def"

  friend bool operator==(const SyncedDatabaseValues&, const SyncedDatabaseValues&) = default;
};
// copy_fields(from, values): the endpoint's and the save's synced values; the name is normalised
// on its own.
#define OSTREL_ENTITY_COPY endpoint, DatabaseEndpoint, external, SyncedDatabaseValues, copy_fields
#include "ostrel/core/entities/database_connection.def"
#define OSTREL_ENTITY_COPY storage, DatabaseConnectionStorageInput, external, SyncedDatabaseValues, copy_fields
#include "ostrel/core/entities/database_connection.def"

namespace connections {

// The synced fields, each in connections or (`kind_column`) in database_connections.
#define OSTREL_ENTITY_WALK external, kind_column, SyncedColumns
#include "ostrel/core/entities/database_connection.def"
// Every field that travels (`settings`) is a synced value: a line in `settings` without
// `external` fails the build here.
#define OSTREL_ENTITY_WALK settings, kind_column, TravellingColumns
#include "ostrel/core/entities/database_connection.def"
inline void travelling_fields_are_synced(const SyncedDatabaseValues& values) {
  TravellingColumns::each([](const core::entity::Column&, const auto&) {}, values);
}

using Rows = ostrel::storage::connection_rows::SyncedConnectionRows<SyncedColumns>;
// The statements of a database connection's rows, built once. The schema's refusals (unknown
// driver or mode, a connection that is not of type database) are Database errors.
const Rows& statements();

}  // namespace connections

}  // namespace ostrel::db
