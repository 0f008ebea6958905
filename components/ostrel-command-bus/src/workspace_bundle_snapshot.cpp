// The bundle snapshot: every live entity of a workspace, read on the caller's transaction
// through the sync snapshot readers, converted to bundle records and sanitized.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/ssh/connection_rules.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "ostrel/ssh/ssh_task.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/portable.hpp"
#include "workspace_bundle/safety.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus {

namespace {

namespace schema = workspace_bundle::schema;
using workspace_bundle::portable;

// The ids of one kind's live rows, in the order the bundle lists them.
enum class LiveIds : std::uint8_t {
  Variables,
  Environments,
  EnvironmentVariables,
  Collections,
  Folders,
  Requests,
  // SSH connections have no entry of their own: their snapshots come in one call from the SSH
  // service, without an id list.
  DatabaseConnections,
  // Task steps are not listed here, since reading a step also needs its task's id; kLiveStepsSql
  // returns both.
  Tasks,
};

// Each query returns one id column, takes the workspace id as its only parameter and leaves out
// deleted rows. The fixed ordering makes two exports of unchanged data list their entities alike.
std::string_view live_ids_sql(LiveIds kind) {
  switch (kind) {
    case LiveIds::Variables:
      return "SELECT id FROM workspace_variables WHERE workspace_id = ? AND deleted_at IS NULL ORDER BY id";
    case LiveIds::Environments:
      return "SELECT id FROM workspace_environments WHERE workspace_id = ? AND deleted_at IS NULL ORDER BY id";
    case LiveIds::EnvironmentVariables:
      return "SELECT id FROM workspace_environment_variables WHERE workspace_id = ? AND deleted_at IS NULL ORDER BY id";
    case LiveIds::Collections:
      return "SELECT id FROM api_collections WHERE workspace_id = ? AND deleted_at IS NULL ORDER BY id";
    case LiveIds::Folders:
      return "SELECT id FROM api_collection_folders WHERE workspace_id = ? AND deleted_at IS NULL ORDER BY id";
    case LiveIds::Requests:
      return "SELECT id FROM api_requests WHERE workspace_id = ? AND deleted_at IS NULL ORDER BY id";
    case LiveIds::DatabaseConnections:
      return "SELECT id FROM connections WHERE workspace_id = ? AND connection_type = 'database' AND deleted_at IS "
             "NULL ORDER BY id";
    case LiveIds::Tasks:
      // Tasks keep the user-visible sort_order, and id breaks ties so that equal positions still
      // come out in a fixed order.
      return "SELECT id FROM ssh_task WHERE workspace_id = ?1 AND deleted_at IS NULL ORDER BY sort_order, id";
  }
  return {};
}

// The join drops live steps whose task is deleted; exported, they would refer to a task absent
// from the bundle. Steps come grouped in the order of the task query, then by position, with id as
// the last tie-break.
constexpr std::string_view kLiveStepsSql =
    "SELECT step.id, step.task_id FROM ssh_task_step step JOIN ssh_task task ON task.id = step.task_id AND "
    "task.workspace_id = step.workspace_id WHERE step.workspace_id = ?1 AND step.deleted_at IS NULL AND "
    "task.deleted_at IS NULL ORDER BY task.sort_order, task.id, step.position, step.id";

// The column list feeds SavedSql::from_row, so the two must change together.
constexpr std::string_view kSavedSqlSql =
    "SELECT id, workspace_id, connection_id, catalog, schema, name, sql, created_at, updated_at, deleted_at, "
    "revision, sync_status, remote_id FROM saved_sql WHERE workspace_id = ? AND deleted_at IS NULL ORDER BY id";

// Reads all ids into a vector before returning, so the caller can run further queries on the same
// connection while it walks them. An id that cannot be read fails the whole list.
Result<std::vector<std::string>> live_ids(core::sqlite::Connection& conn, LiveIds kind, std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, conn.query(live_ids_sql(kind), {Param(workspace_id)}));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    ids.push_back(std::move(id));
  }
  return ids;
}

// Appends the record converted from a snapshot to the bundle's list of that record.
template <class Record, class Snapshot>
Status append(std::vector<Record>& list, Snapshot&& snapshot) {
  // The target list fixes the record type, so a snapshot passed with the wrong list needs a
  // conversion that may not exist and is caught when compiling. A failed conversion leaves the
  // list unchanged.
  OSTREL_TRY_ASSIGN(Record record, portable<Record>(std::forward<Snapshot>(snapshot)));
  list.push_back(std::move(record));
  return {};
}

// Appends the record converted from one live snapshot to its list.
Status add_snapshot(schema::WorkspaceBundle& bundle, DomainSnapshot snapshot) {
  // The visitor takes the snapshot by move, so each branch may empty it. Lists grow in the order
  // of the calls, which is how the order of the reads reaches the bundle.
  return std::visit(
      [&](auto&& s) -> Status {
        using S = std::decay_t<decltype(s)>;
        // The ids come from queries for live rows, so a tombstone means the reader and the query
        // disagree. The export is refused rather than a deleted entity written.
        if constexpr (std::is_same_v<S, core::domain::TombstoneSnapshot>) {
          return core::fail(workspace_bundle::invalid());
        } else if constexpr (std::is_same_v<S, core::domain::WorkspaceSnapshot>) {
          // The workspace is a single record and is assigned, not appended; this is the one branch
          // that goes on to the final return.
          OSTREL_TRY_ASSIGN(bundle.workspace, portable<schema::WorkspaceRecord>(std::move(s)));
        } else if constexpr (std::is_same_v<S, core::domain::WorkspaceVariableSnapshot>) {
          return append(bundle.variables, std::move(s));
        } else if constexpr (std::is_same_v<S, core::domain::WorkspaceEnvironmentSnapshot>) {
          return append(bundle.environments, std::move(s));
        } else if constexpr (std::is_same_v<S, core::domain::WorkspaceEnvironmentVariableSnapshot>) {
          return append(bundle.environment_variables, std::move(s));
        } else if constexpr (std::is_same_v<S, core::domain::ApiCollectionSnapshot>) {
          return append(bundle.collections, std::move(s));
        } else if constexpr (std::is_same_v<S, core::domain::ApiFolderSnapshot>) {
          return append(bundle.folders, std::move(s));
        } else if constexpr (std::is_same_v<S, core::domain::ApiRequestSnapshot>) {
          return append(bundle.requests, std::move(s));
        } else if constexpr (std::is_same_v<S, core::domain::ConnectionSnapshot>) {
          return append(bundle.connections, std::move(s));
        } else if constexpr (std::is_same_v<S, core::domain::SshTaskSnapshot>) {
          return append(bundle.ssh_tasks, std::move(s));
        } else {
          // A snapshot type added to the variant later fails to compile here until it gets a
          // branch, instead of being filed as a task step.
          static_assert(std::is_same_v<S, core::domain::SshTaskStepSnapshot>);
          return append(bundle.ssh_steps, std::move(s));
        }
        return {};
      },
      std::move(snapshot));
}

}  // namespace

// Reads everything first, then converts, then adds saved SQL and flows, and sanitizes last. All
// reads use the caller's connection, so whether the parts agree with each other rests on the
// transaction the caller holds. The first error ends the export and no partial bundle is returned.
Result<schema::WorkspaceBundle> BundleCommands::workspace_bundle_snapshot_on(
    core::sqlite::Connection& conn, std::string_view workspace_id,
    std::vector<workspace_bundle::safety::BundleBlank>* blanked) const {
  const std::string ws(workspace_id);
  std::vector<DomainSnapshot> snapshots;
  // Lists the live ids of one kind, then has the reader load each one by its key. The kind picks
  // the query and type goes into the key, so the two arguments must name the same sort of entity.
  auto read_all = [&](LiveIds kind, DomainEntityType type, auto&& reader) -> Status {
    OSTREL_TRY_ASSIGN(auto ids, live_ids(conn, kind, ws));
    for (const std::string& id : ids) {
      OSTREL_TRY_ASSIGN(DomainSnapshot s, reader(DomainEntityKey::make(type, ws, id)));
      snapshots.push_back(std::move(s));
    }
    return {};
  };
  auto workspace_reader = [&](const DomainEntityKey& key) {
    return workspace::WorkspaceService::read_snapshot_on(conn, key);
  };
  auto api_reader = [&](const DomainEntityKey& key) { return impl_->api_client->read_domain_snapshot_on(conn, key); };

  // Workspace, variables, environments, environment variables.
  OSTREL_TRY_ASSIGN(DomainSnapshot own, workspace_reader(DomainEntityKey::make(DomainEntityType::Workspace, ws, ws)));
  snapshots.push_back(std::move(own));
  OSTREL_TRY(read_all(LiveIds::Variables, DomainEntityType::WorkspaceVariable, workspace_reader));
  OSTREL_TRY(read_all(LiveIds::Environments, DomainEntityType::WorkspaceEnvironment, workspace_reader));
  OSTREL_TRY(read_all(LiveIds::EnvironmentVariables, DomainEntityType::WorkspaceEnvironmentVariable, workspace_reader));
  // API collections, folders, requests.
  OSTREL_TRY(read_all(LiveIds::Collections, DomainEntityType::ApiCollection, api_reader));
  OSTREL_TRY(read_all(LiveIds::Folders, DomainEntityType::ApiFolder, api_reader));
  OSTREL_TRY(read_all(LiveIds::Requests, DomainEntityType::ApiRequest, api_reader));
  // Connections: SSH ones, then database ones.
  OSTREL_TRY_ASSIGN(auto ssh_connections, ssh::SshService::export_connection_snapshots_on(conn, ws));
  // Placed before the database connections; both kinds end up in bundle.connections, so this order
  // decides the order of that list.
  std::ranges::move(ssh_connections, std::back_inserter(snapshots));
  OSTREL_TRY(read_all(LiveIds::DatabaseConnections, DomainEntityType::Connection, [&](const DomainEntityKey& key) {
    return db::DatabaseService::read_connection_domain_snapshot_on(conn, key);
  }));
  // SSH tasks, then the live steps of live tasks.
  OSTREL_TRY(ssh::validation::validate_workspace_id(ws));
  // The workspace is checked before the task queries, which on their own would give an empty list
  // for an unknown id instead of an error.
  OSTREL_TRY(ssh::task::domain::validate_workspace_on(conn, ws));
  // Keys are gathered for all tasks first and then for all steps. Tasks t1 and t2 with a step s1
  // under t1 give t1, t2, s1.
  std::vector<DomainEntityKey> task_keys;
  OSTREL_TRY_ASSIGN(auto task_ids, live_ids(conn, LiveIds::Tasks, ws));
  for (const std::string& id : task_ids) task_keys.push_back(DomainEntityKey::make(DomainEntityType::SshTask, ws, id));
  OSTREL_TRY_ASSIGN(auto step_rows, conn.query(kLiveStepsSql, {Param(ws)}));
  for (const auto& row : step_rows) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("id"));
    OSTREL_TRY_ASSIGN(std::string task_id, row.text("task_id"));
    // A step's key carries its task's id as parent, which is why the step query returns task_id
    // next to id.
    task_keys.push_back(DomainEntityKey::make(DomainEntityType::SshTaskStep, ws, id).with_parent_entity_id(task_id));
  }
  for (const DomainEntityKey& key : task_keys) {
    OSTREL_TRY_ASSIGN(DomainSnapshot s, ssh::SshService::read_task_domain_snapshot_on(conn, key));
    snapshots.push_back(std::move(s));
  }

  schema::WorkspaceBundle bundle;
  bundle.format = std::string(schema::kFormat);
  bundle.version = 1;
  // Conversion fills bundle.workspace as well as the lists, and the two reads below depend on the
  // id it sets.
  for (DomainSnapshot& s : snapshots) OSTREL_TRY(add_snapshot(bundle, std::move(s)));
  snapshots.clear();

  // Saved SQL and flows, bound to the workspace record's id.
  OSTREL_TRY_ASSIGN(auto sql_rows, conn.query(kSavedSqlSql, {Param(bundle.workspace.id)}));
  for (const auto& row : sql_rows) {
    OSTREL_TRY_ASSIGN(core::models::SavedSql saved, core::models::SavedSql::from_row(row));
    OSTREL_TRY(append(bundle.saved_sql, std::move(saved)));
  }
  OSTREL_TRY_ASSIGN(auto flows, FlowCommands(*this).flow_service().export_definitions_on(conn, bundle.workspace.id));
  for (auto& flow : flows) OSTREL_TRY(append(bundle.flows, std::move(flow)));

  // Runs last so that saved SQL and flows pass through it like everything else. Until this point
  // the bundle holds values as stored, so anything added to it belongs above this line. The
  // caller's blanked pointer is only handed on.
  OSTREL_TRY(workspace_bundle::safety::sanitize(bundle, blanked));
  return bundle;
}

}  // namespace ostrel::bus
