// The stored rows of an SSH connection (connections and ssh_connections) as a save and a
// sync read and write them. The values that sync are the `external` view of
// ssh_connection.def; the statements name their columns, bind their values and compare them
// from its lines (ostrel/storage/synced_connection_rows.hpp).
#pragma once

#include <optional>
#include <string_view>

#include "engine_names.hpp"
#include "ostrel/core/entity_columns.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/storage/synced_connection_rows.hpp"

namespace ostrel::ssh::rows {

// The values that sync, after the connection rules: what a save or an external change writes.
struct SyncedSshValues {
#define OSTREL_ENTITY_MEMBERS external
#include "ostrel/core/entities/ssh_connection.def"
};

// The normalised save's synced values; the name is normalised on its own.
#define OSTREL_ENTITY_COPY storage, storage::SshConnectionStorageInput, external, SyncedSshValues, copy_fields
#include "ostrel/core/entities/ssh_connection.def"

// The connection and its SSH row as a save, the snapshot and the external upsert read them:
// host and port may be null in the shared table.
struct SyncedSshConnection {
#define OSTREL_ENTITY_MEMBERS synced_row
#include "ostrel/core/entities/ssh_connection.def"
};
#define OSTREL_ENTITY_DESCRIPTION synced_row, SyncedSshConnection, "SyncedSshConnection", core::record::Forms::Row
#include "ostrel/core/entities/ssh_connection.def"

// The synced fields, each in connections or (`kind_column`) in ssh_connections.
#define OSTREL_ENTITY_WALK external, kind_column, SyncedColumns
#include "ostrel/core/entities/ssh_connection.def"

// Every field that travels (`settings`) is a synced value: a line in `settings` without
// `external` fails the build here.
#define OSTREL_ENTITY_WALK settings, kind_column, TravellingColumns
#include "ostrel/core/entities/ssh_connection.def"
inline void travelling_fields_are_synced(const SyncedSshValues& values) {
  TravellingColumns::each([](const core::entity::Column&, const auto&) {}, values);
}

using Rows = ostrel::storage::connection_rows::SyncedConnectionRows<SyncedColumns>;
// The statements of the SSH rows, built once.
const Rows& statements();

// One SSH connection of the workspace, deleted or not.
Result<std::optional<SyncedSshConnection>> read_synced_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                          std::string_view id);

}  // namespace ostrel::ssh::rows
