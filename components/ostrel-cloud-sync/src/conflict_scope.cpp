// The hierarchy scope of a remote change, keep-local resolution of conflicts and the record
// of skipped remote changes.
#include "ostrel/sync/conflict_scope.hpp"

#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/sync/outbox_hook.hpp"
#include "ostrel/sync/store.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

namespace {

// Folders and requests both carry their collection's id at any depth, so no walk of the tree is
// needed. Deleted rows are not filtered out, so an intent or conflict on a locally deleted child
// is still found.
constexpr std::string_view kCollectionDescendantsSql =
    "SELECT id FROM api_collection_folders WHERE workspace_id = ?1 AND collection_id = ?2"
    " UNION ALL SELECT id FROM api_requests WHERE workspace_id = ?1 AND collection_id = ?2";

// UNION keeps each folder once, so cyclic parent links end the walk.
constexpr std::string_view kFolderDescendantsSql = R"sql(
WITH RECURSIVE tree(id) AS (
  SELECT id FROM api_collection_folders WHERE workspace_id = ?1 AND id = ?2
  UNION
  SELECT f.id FROM tree t JOIN api_collection_folders f ON f.parent_folder_id = t.id AND f.workspace_id = ?1)
SELECT id FROM tree WHERE id <> ?2
UNION ALL
SELECT r.id FROM api_requests r WHERE r.workspace_id = ?1 AND r.parent_folder_id IN (SELECT id FROM tree))sql";

// Each clause of the scope is an indexed probe of its own: the whole binding, the entity
// itself, an environment's variables, the listed API ids and a task's steps, once over the
// waiting intents and once over the stored conflicts.
constexpr std::string_view kLocalIntentSql = R"sql(
SELECT (
  (?3 AND EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?1 AND x.cloud_workspace_id = ?2
                  AND x.status IN ('pending', 'uncertain', 'in_flight', 'dead')))
  OR (?3 AND EXISTS (SELECT 1 FROM cloud_sync_entity_state s WHERE s.account_id = ?1 AND s.cloud_workspace_id = ?2
                     AND s.sync_status = 'conflict'))
  OR EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?1 AND x.cloud_workspace_id = ?2
             AND x.entity_type = ?4 AND x.entity_id = ?5 AND x.status IN ('pending', 'uncertain', 'in_flight', 'dead'))
  OR EXISTS (SELECT 1 FROM cloud_sync_entity_state s WHERE s.account_id = ?1 AND s.cloud_workspace_id = ?2
             AND s.entity_type = ?4 AND s.entity_id = ?5 AND s.sync_status = 'conflict')
  OR (?6 AND EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?1 AND x.cloud_workspace_id = ?2
                     AND x.entity_type = 'workspaceEnvironmentVariable' AND x.parent_entity_id = ?5
                     AND x.status IN ('pending', 'uncertain', 'in_flight', 'dead')))
  OR (?6 AND EXISTS (SELECT 1 FROM cloud_sync_entity_state s WHERE s.account_id = ?1 AND s.cloud_workspace_id = ?2
                     AND s.sync_status = 'conflict' AND s.entity_type = 'workspaceEnvironmentVariable'
                     AND s.conflict_parent_entity_id = ?5))
  OR EXISTS (SELECT 1 FROM json_each(?7) j JOIN cloud_sync_outbox x ON x.account_id = ?1
             AND x.cloud_workspace_id = ?2 AND x.entity_type IN ('apiFolder', 'apiRequest') AND x.entity_id = j.value
             WHERE x.status IN ('pending', 'uncertain', 'in_flight', 'dead'))
  OR EXISTS (SELECT 1 FROM json_each(?7) j JOIN cloud_sync_entity_state s ON s.account_id = ?1
             AND s.cloud_workspace_id = ?2 AND s.sync_status = 'conflict' AND s.entity_type IN ('apiFolder', 'apiRequest')
             AND s.entity_id = j.value)
  OR (?8 AND EXISTS (SELECT 1 FROM cloud_sync_outbox x WHERE x.account_id = ?1 AND x.cloud_workspace_id = ?2
                     AND x.entity_type = 'sshTaskStep' AND x.parent_entity_id = ?5
                     AND x.status IN ('pending', 'uncertain', 'in_flight', 'dead')))
  OR (?8 AND EXISTS (SELECT 1 FROM cloud_sync_entity_state s WHERE s.account_id = ?1 AND s.cloud_workspace_id = ?2
                     AND s.sync_status = 'conflict' AND s.entity_type = 'sshTaskStep'
                     AND s.conflict_parent_entity_id = ?5))
) AS found)sql";

// Selects the stored conflicts in a scope, with the same eight parameters in the same order as
// kLocalIntentSql. The sort puts parents before children: the workspace first, then the top-level
// kinds, then variables of environments, folders and steps, and requests last. Folders share one
// rank, so nested ones are ordered by id and not by depth. keep_local queues its intents in this
// order.
constexpr std::string_view kConflictsSql = R"sql(
SELECT s.account_id, s.cloud_workspace_id, s.entity_type, s.entity_id, s.server_version,
  s.conflict_payload_schema_version, s.conflict_remote_payload_json, s.conflict_remote_operation,
  s.conflict_parent_entity_id, s.conflict_deleted_at, s.conflict_operation_id
FROM cloud_sync_entity_state s
WHERE s.account_id = ?1 AND s.cloud_workspace_id = ?2 AND s.sync_status = 'conflict' AND (
  ?3
  OR (s.entity_type = ?4 AND s.entity_id = ?5)
  OR (?6 AND s.entity_type = 'workspaceEnvironmentVariable' AND s.conflict_parent_entity_id = ?5)
  OR (s.entity_type IN ('apiFolder', 'apiRequest') AND s.entity_id IN (SELECT value FROM json_each(?7)))
  OR (?8 AND s.entity_type = 'sshTaskStep' AND s.conflict_parent_entity_id = ?5))
ORDER BY CASE s.entity_type WHEN 'workspace' THEN 0 WHEN 'workspaceEnvironmentVariable' THEN 2
    WHEN 'apiFolder' THEN 2 WHEN 'sshTaskStep' THEN 2 WHEN 'apiRequest' THEN 3 ELSE 1 END,
  s.entity_type, s.entity_id)sql";

// Finds the queued row by entity, not by operation id, and has no status filter, so it has to run
// once the new intent is in the outbox.
constexpr std::string_view kKeepLocalBaseSql =
    "UPDATE cloud_sync_outbox SET base_version = ?5"
    " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4";

// The record of the cloud that holds the name the local row ?4 (kind ?3, local workspace ?5)
// would take live, in the scope of the unique index that guards it: a variable's key in its
// workspace, an environment variable's key in its environment, an environment's or a
// collection's name in its workspace, and a workspace's name among every workspace this
// computer syncs (ASCII letter case ignored where the index ignores it). A record this
// computer has queued a change of replaces the cloud's and is left out. The first by kind and
// id, with its name and whether it is in conflict here.
constexpr std::string_view kCloudNameHolderSql = R"sql(
SELECT r.entity_type, r.entity_id,
  COALESCE(json_extract(r.canonical_payload_json, '$.name'), json_extract(r.canonical_payload_json, '$.key'))
    AS entity_name,
  EXISTS (SELECT 1 FROM cloud_sync_entity_state s WHERE s.account_id = ?1 AND s.cloud_workspace_id = r.cloud_workspace_id
    AND s.entity_type = r.entity_type AND s.entity_id = r.entity_id AND s.sync_status = 'conflict') AS in_conflict
FROM cloud_sync_remote_entity r
WHERE r.account_id = ?1 AND r.entity_type = ?3 AND r.entity_id <> ?4 AND r.operation = 'upsert'
  AND (r.cloud_workspace_id = ?2 OR (?3 = 'workspace' AND EXISTS (SELECT 1 FROM cloud_sync_workspace_bindings b
        WHERE b.account_id = ?1 AND b.cloud_workspace_id = r.cloud_workspace_id)))
  AND NOT EXISTS (SELECT 1 FROM cloud_sync_outbox o WHERE o.account_id = ?1
    AND o.cloud_workspace_id = r.cloud_workspace_id AND o.entity_type = r.entity_type AND o.entity_id = r.entity_id)
  AND ((?3 = 'workspaceVariable' AND json_extract(r.canonical_payload_json, '$.key') IN
        (SELECT key FROM workspace_variables WHERE id = ?4 AND workspace_id = ?5 AND deleted_at IS NULL))
    OR (?3 = 'workspaceEnvironmentVariable' AND EXISTS (SELECT 1 FROM workspace_environment_variables v
        WHERE v.id = ?4 AND v.workspace_id = ?5 AND v.deleted_at IS NULL AND v.environment_id = r.parent_entity_id
          AND v.key = json_extract(r.canonical_payload_json, '$.key')))
    OR (?3 = 'workspaceEnvironment' AND EXISTS (SELECT 1 FROM workspace_environments e
        WHERE e.id = ?4 AND e.workspace_id = ?5 AND e.deleted_at IS NULL
          AND e.name = json_extract(r.canonical_payload_json, '$.name') COLLATE NOCASE))
    OR (?3 = 'apiCollection' AND EXISTS (SELECT 1 FROM api_collections c
        WHERE c.id = ?4 AND c.workspace_id = ?5 AND c.deleted_at IS NULL
          AND c.name = json_extract(r.canonical_payload_json, '$.name') COLLATE NOCASE))
    OR (?3 = 'workspace' AND EXISTS (SELECT 1 FROM workspaces w
        WHERE w.id = ?4 AND w.deleted_at IS NULL
          AND w.name = json_extract(r.canonical_payload_json, '$.name') COLLATE NOCASE)))
ORDER BY r.entity_type, r.entity_id
LIMIT 1)sql";

// The live local record other than ?4 (kind ?3, local workspace ?5) that holds the name ?6
// the cloud's version of ?4 takes, in the scope of the unique index the engines' apply meets:
// a variable's key in the workspace, an environment variable's key in its environment ?7, an
// environment's name in the workspace and a workspace's name on this computer (ASCII letter
// case ignored where the index ignores it). With whether it is in conflict here.
constexpr std::string_view kLocalNameHolderSql = R"sql(
SELECT h.entity_type, h.entity_id, h.entity_name,
  EXISTS (SELECT 1 FROM cloud_sync_entity_state s WHERE s.account_id = ?1 AND s.cloud_workspace_id = ?2
    AND s.entity_type = h.entity_type AND s.entity_id = h.entity_id AND s.sync_status = 'conflict') AS in_conflict
FROM (
  SELECT 'workspaceVariable' AS entity_type, id AS entity_id, key AS entity_name FROM workspace_variables
   WHERE ?3 = 'workspaceVariable' AND workspace_id = ?5 AND id <> ?4 AND key = ?6 AND deleted_at IS NULL
  UNION ALL SELECT 'workspaceEnvironmentVariable', id, key FROM workspace_environment_variables
   WHERE ?3 = 'workspaceEnvironmentVariable' AND workspace_id = ?5 AND id <> ?4 AND environment_id = ?7
     AND key = ?6 AND deleted_at IS NULL
  UNION ALL SELECT 'workspaceEnvironment', id, name FROM workspace_environments
   WHERE ?3 = 'workspaceEnvironment' AND workspace_id = ?5 AND id <> ?4 AND name = ?6 COLLATE NOCASE
     AND deleted_at IS NULL
  UNION ALL SELECT 'workspace', id, name FROM workspaces
   WHERE ?3 = 'workspace' AND id <> ?4 AND name = ?6 COLLATE NOCASE AND deleted_at IS NULL) h
ORDER BY h.entity_id
LIMIT 1)sql";

// The parent ?4 of the cloud's version of a record of kind ?3 (local workspace ?5) where this
// computer deleted it: the engines' apply puts no record below a deleted parent. A request's
// or a folder's collection or folder, an environment variable's environment, a step's task.
constexpr std::string_view kDeletedParentSql = R"sql(
SELECT h.entity_type, h.entity_id, h.entity_name,
  EXISTS (SELECT 1 FROM cloud_sync_entity_state s WHERE s.account_id = ?1 AND s.cloud_workspace_id = ?2
    AND s.entity_type = h.entity_type AND s.entity_id = h.entity_id AND s.sync_status = 'conflict') AS in_conflict
FROM (
  SELECT 'apiCollection' AS entity_type, id AS entity_id, name AS entity_name FROM api_collections
   WHERE ?3 IN ('apiFolder', 'apiRequest') AND id = ?4 AND workspace_id = ?5 AND deleted_at IS NOT NULL
  UNION ALL SELECT 'apiFolder', id, name FROM api_collection_folders
   WHERE ?3 IN ('apiFolder', 'apiRequest') AND id = ?4 AND workspace_id = ?5 AND deleted_at IS NOT NULL
  UNION ALL SELECT 'workspaceEnvironment', id, name FROM workspace_environments
   WHERE ?3 = 'workspaceEnvironmentVariable' AND id = ?4 AND workspace_id = ?5 AND deleted_at IS NOT NULL
  UNION ALL SELECT 'sshTask', id, name FROM ssh_task
   WHERE ?3 = 'sshTaskStep' AND id = ?4 AND workspace_id = ?5 AND deleted_at IS NOT NULL) h
LIMIT 1)sql";

// Whether the parent ?2 that a record of kind ?1 goes below is here at all (live or deleted),
// in local workspace ?3; a kind without such a parent counts as having it.
constexpr std::string_view kParentHereSql = R"sql(
SELECT ?1 NOT IN ('apiFolder', 'apiRequest', 'workspaceEnvironmentVariable', 'sshTaskStep') OR EXISTS (
  SELECT 1 FROM api_collections WHERE ?1 IN ('apiFolder', 'apiRequest') AND id = ?2 AND workspace_id = ?3
  UNION ALL SELECT 1 FROM api_collection_folders
   WHERE ?1 IN ('apiFolder', 'apiRequest') AND id = ?2 AND workspace_id = ?3
  UNION ALL SELECT 1 FROM workspace_environments
   WHERE ?1 = 'workspaceEnvironmentVariable' AND id = ?2 AND workspace_id = ?3
  UNION ALL SELECT 1 FROM ssh_task WHERE ?1 = 'sshTaskStep' AND id = ?2 AND workspace_id = ?3) AS here)sql";

// Reads the four columns that kCloudNameHolderSql, kLocalNameHolderSql and kDeletedParentSql all
// return under the same names; a renamed column must change in all three. The name is optional
// because json_extract gives NULL for a payload without one. The reason is not set here, so a
// caller that needs one adds it afterwards.
SyncResult<BlockedResolution> blocked_from_row(std::string resolution, const core::sqlite::Row& row) {
  BlockedResolution b;
  b.resolution = std::move(resolution);
  OSTREL_TRY_ASSIGN(b.entity_type, stored(row.text("entity_type")));
  OSTREL_TRY_ASSIGN(b.entity_id, stored(row.text("entity_id")));
  OSTREL_TRY_ASSIGN(b.entity_name, stored(row.opt_text("entity_name")));
  OSTREL_TRY_ASSIGN(b.in_conflict, stored(row.boolean("in_conflict")));
  return b;
}

// The cloud's record holding the name the local row of `conflict` has, if one does.
SyncResult<std::optional<BlockedResolution>> cloud_name_holder_on(Connection& conn, const SyncBinding& binding,
                                                                  const SyncConflict& conflict) {
  OSTREL_TRY_ASSIGN(
      auto row,
      stored(conn.query_one(kCloudNameHolderSql, {binding.account_id, binding.cloud_workspace_id, conflict.entity_type,
                                                  conflict.entity_id, binding.local_workspace_id})));
  // No row means that the name is free, which is an ordinary answer and not an error.
  if (!row) return std::optional<BlockedResolution>();
  OSTREL_TRY_ASSIGN(auto b, blocked_from_row("keepLocal", *row));
  return std::optional<BlockedResolution>(std::move(b));
}

// SQLite has no boolean type, so a flag is bound as 1 or 0, which the queries can use directly in
// terms such as ?3 AND EXISTS.
Param flag(bool v) { return Param(v ? 1LL : 0LL); }

// Builds ?1 to ?8 for both kLocalIntentSql and kConflictsSql, so the order here and the numbering
// in the two queries must change together. The entity id is ?5, which the queries use twice: as
// the entity itself and as the parent of its variables or steps.
std::vector<Param> scope_params(const SyncBinding& binding, SyncEntityType type, std::string_view entity_id,
                                const conflict_scope::HierarchyScope& scope) {
  return {binding.account_id, binding.cloud_workspace_id,        flag(scope.whole_workspace), as_str(type),
          entity_id,          flag(scope.environment_variables), scope.descendant_api_ids,    flag(scope.task_steps)};
}

// The entity's present local state as a new intent based on the conflict's server version.
SyncResult<void> requeue_local_on(Connection& conn, const SyncBinding& binding, const SyncConflict& conflict,
                                  SyncEntityType type, std::string operation_id, core::time::Instant now) {
  // Revision and deletion state are read from the local tables on the same connection, so in
  // keep_local they belong to the transaction that queues the intent. The lookups take the local
  // workspace id, while the outbox is addressed by the cloud workspace id.
  OSTREL_TRY_ASSIGN(auto revision,
                    entity_registry::local_revision_on(conn, type, conflict.entity_id, binding.local_workspace_id));
  OSTREL_TRY_ASSIGN(auto deleted,
                    entity_registry::local_deleted_on(conn, type, conflict.entity_id, binding.local_workspace_id));
  core::domain::DomainMutation mutation;
  mutation.key = core::domain::DomainEntityKey::make(to_domain(type), binding.local_workspace_id, conflict.entity_id);
  // The parent comes from the stored conflict and not from the local row.
  mutation.key.parent_entity_id = conflict.conflict_parent_entity_id;
  // Keeping the local version can mean keeping a deletion: an entity deleted on this computer is
  // queued as a delete, even when the cloud's side of the conflict is an upsert.
  mutation.operation = deleted ? core::domain::DomainOperation::Delete : core::domain::DomainOperation::Upsert;
  mutation.revision = revision;
  OSTREL_TRY(enqueue_on(conn, binding.account_id, binding.local_workspace_id, binding.cloud_workspace_id, mutation,
                        std::move(operation_id), now));
  // Runs after the enqueue because it changes the row found there. The base becomes the version at
  // which the conflict was seen: with a server_version of 7 the intent is based on 7, whatever
  // base the enqueue gave it.
  OSTREL_TRY(execute(conn, kKeepLocalBaseSql,
                     {binding.account_id, binding.cloud_workspace_id, conflict.entity_type, conflict.entity_id,
                      Param(static_cast<long long>(conflict.server_version))}));
  return {};
}

}  // namespace

namespace conflict_scope {

// The view refers to a constant, so it stays valid for the whole run of the program.
std::string_view detail::local_intent_sql() noexcept { return kLocalIntentSql; }
std::string_view detail::conflicts_sql() noexcept { return kConflictsSql; }

// Lists the folders and requests below a collection or a folder, without the entity itself. The
// ids of both kinds come back in one list with no mark of which is which, so the queries that use
// the list test for both kinds.
SyncResult<std::vector<std::string>> api_descendant_ids(Connection& conn, const SyncBinding& binding,
                                                        SyncEntityType type, std::string_view entity_id) {
  std::string_view query;
  if (type == SyncEntityType::ApiCollection) {
    query = kCollectionDescendantsSql;
  } else if (type == SyncEntityType::ApiFolder) {
    query = kFolderDescendantsSql;
  } else {
    // Other kinds have no API descendants, and an empty list is returned without touching the
    // database.
    return std::vector<std::string>{};
  }
  // The API tables are keyed by the local workspace id, unlike the sync tables, which use the
  // account and the cloud workspace id.
  OSTREL_TRY_ASSIGN(auto rows, stored(conn.query(query, {binding.local_workspace_id, entity_id})));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto id, stored(row.text("id")));
    ids.push_back(std::move(id));
  }
  return ids;
}

// Works out what a remote change reaches beyond the entity itself. A delete takes the children
// along, so intents and conflicts on them count too; at most one of the three flags is set, as
// each asks for a different kind.
SyncResult<HierarchyScope> hierarchy_scope(Connection& conn, const SyncBinding& binding, SyncEntityType type,
                                           std::string_view entity_id, bool remote_delete) {
  HierarchyScope scope;
  // An upsert touches the entity alone. The scope stays as constructed, and the queries still
  // match the entity through their own clause for it.
  if (!remote_delete) return scope;
  scope.whole_workspace = type == SyncEntityType::Workspace;
  scope.environment_variables = type == SyncEntityType::WorkspaceEnvironment;
  scope.task_steps = type == SyncEntityType::SshTask;
  OSTREL_TRY_ASSIGN(auto ids, api_descendant_ids(conn, binding, type, entity_id));
  // The ids are bound as one JSON text, because ?7 is a single parameter that json_each unpacks.
  // Descendants f1 and r2 become ["f1","r2"], so the query text is the same for any number of ids.
  if (!ids.empty()) {
    json::Array array;
    for (auto& id : ids) array.push_back(json::Value(std::move(id)));
    scope.descendant_api_ids = json::to_string(json::Value(std::move(array)));
  }
  return scope;
}

// Lists the conflicts that have to be resolved together with the given one. The argument supplies
// only the kind, the id and the remote operation; the conflicts themselves are read from the
// database. If the given one is no longer stored as a conflict, it is missing from the result,
// which may then be empty.
SyncResult<std::vector<SyncConflict>> conflicts_on(Connection& conn, const SyncBinding& binding,
                                                   const SyncConflict& conflict) {
  OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(conflict.entity_type));
  const auto& operation = conflict.conflict_remote_operation;
  // A missing or unknown remote operation is refused, since the scope depends on it. A caller that
  // got a list back can therefore dereference the operation without checking it again.
  if (!operation || (*operation != "upsert" && *operation != "delete")) return sync_fail(SyncError::InvalidData);
  OSTREL_TRY_ASSIGN(auto scope, hierarchy_scope(conn, binding, type, conflict.entity_id, *operation == "delete"));
  return stored(core::sqlite::from_rows<SyncConflict>(
      conn.query(kConflictsSql, scope_params(binding, type, conflict.entity_id, scope))));
}

// Looks at this one record only; keep_local calls it for each conflict of the scope.
SyncResult<bool> name_taken_on(Connection& conn, const SyncBinding& binding, const SyncConflict& conflict) {
  OSTREL_TRY_ASSIGN(auto holder, cloud_name_holder_on(conn, binding, conflict));
  return holder.has_value();
}

// Tells in advance which ways of resolving a conflict would be refused, and by which record. The
// result holds at most one entry for keepLocal, followed by at most one for useRemote, and is
// empty when neither is blocked. It only reads. For useRemote the checks run from a deleted parent
// to a parent not here yet to a taken name, and the first hit ends them.
SyncResult<std::vector<BlockedResolution>> blocked_resolutions_on(Connection& conn, const SyncBinding& binding,
                                                                  const SyncConflict& conflict) {
  std::vector<BlockedResolution> out;
  // Keeping this computer's version is refused when any record of its scope meets a name.
  OSTREL_TRY_ASSIGN(auto scope, conflicts_on(conn, binding, conflict));
  // One holder is enough to refuse the whole scope, so the loop stops at the first. The reported
  // entity is the holder of the name, not the conflict that meets it.
  for (const auto& c : scope) {
    OSTREL_TRY_ASSIGN(auto holder, cloud_name_holder_on(conn, binding, c));
    if (!holder) continue;
    out.push_back(std::move(*holder));
    break;
  }
  // The cloud's upsert goes below its parent, which this computer may have deleted.
  if (*conflict.conflict_remote_operation == "upsert" && conflict.conflict_parent_entity_id) {
    OSTREL_TRY_ASSIGN(
        auto row,
        stored(conn.query_one(kDeletedParentSql, {binding.account_id, binding.cloud_workspace_id, conflict.entity_type,
                                                  *conflict.conflict_parent_entity_id, binding.local_workspace_id})));
    // The checks that follow are skipped on a hit, as the record cannot be placed here whatever
    // its name is.
    if (row) {
      OSTREL_TRY_ASSIGN(auto b, blocked_from_row("useRemote", *row));
      b.reason = "parentDeleted";
      out.push_back(std::move(b));
      return out;
    }
  }
  std::optional<json::Value> payload;
  // The operation is known to be present because conflicts_on succeeded above. For a remote
  // delete, or an upsert without a retained payload, this optional stays empty and the two checks
  // below are skipped. Text that does not parse is an error and not a blocked resolution.
  if (*conflict.conflict_remote_operation == "upsert" && conflict.conflict_remote_payload_json) {
    auto parsed = json::parse(*conflict.conflict_remote_payload_json);
    if (!parsed) return sync_fail(SyncError::InvalidData);
    payload = std::move(*parsed);
  }
  // The cloud's upsert goes below a parent this computer has not pulled yet (a push's answer
  // brought the conflict before the pull): it can be used once the parent is here.
  if (payload && conflict.conflict_parent_entity_id) {
    // The query is a bare expression without a FROM, so it always gives one row and the result can
    // be dereferenced. It counts deleted parents as present, which is why the deleted parent check
    // has to come before it.
    OSTREL_TRY_ASSIGN(auto here,
                      stored(conn.query_one(kParentHereSql, {conflict.entity_type, *conflict.conflict_parent_entity_id,
                                                             binding.local_workspace_id})));
    OSTREL_TRY_ASSIGN(auto present, stored(here->boolean("here")));
    if (!present) {
      BlockedResolution b;
      b.resolution = "useRemote";
      b.reason = "parentNotPulled";
      // There is no local row to read from, so the entry is filled by hand: the id is the parent's
      // from the conflict, and the kind follows from the kind of the child.
      b.entity_id = *conflict.conflict_parent_entity_id;
      if (conflict.entity_type == "workspaceEnvironmentVariable") {
        b.entity_type = "workspaceEnvironment";
      } else if (conflict.entity_type == "sshTaskStep") {
        b.entity_type = "sshTask";
      } else {
        // A folder or a request can lie in either a folder or a collection, and the parent id
        // alone does not tell which. A string in parentFolderId means a folder; a null or absent
        // one means that the parent is the collection itself.
        const json::Value* folder = payload->is_object() ? payload->find("parentFolderId") : nullptr;
        b.entity_type = folder != nullptr && folder->is_string() ? "apiFolder" : "apiCollection";
      }
      // Its name, where the cloud's version of it is retained here.
      OSTREL_TRY_ASSIGN(auto named, stored(conn.query_one(
                                        "SELECT json_extract(canonical_payload_json, '$.name')"
                                        " AS name FROM cloud_sync_remote_entity WHERE account_id = ?1"
                                        " AND cloud_workspace_id = ?2 AND entity_type = ?3"
                                        " AND entity_id = ?4 AND operation = 'upsert'",
                                        {binding.account_id, binding.cloud_workspace_id, b.entity_type, b.entity_id})));
      // Without a retained upsert of the parent the entry is still reported, only without a name.
      if (named) {
        OSTREL_TRY_ASSIGN(b.entity_name, stored(named->opt_text("name")));
      }
      out.push_back(std::move(b));
      return out;
    }
  }
  // The cloud's upsert takes its name here beside the records this computer keeps.
  if (payload) {
    const json::Value* name = nullptr;
    if (payload->is_object()) {
      // The two variable kinds are unique by key, the others by name. kLocalNameHolderSql has
      // branches for four kinds only, so a collection, for example, gets no row and is not blocked
      // by its name.
      name = payload->find(conflict.entity_type == "workspaceVariable" ||
                                   conflict.entity_type == "workspaceEnvironmentVariable"
                               ? "key"
                               : "name");
    }
    if (name && name->is_string()) {
      // The name is trimmed before the comparison, so a cloud key of " HOST " meets a local HOST.
      // Environment and workspace names also ignore ASCII case, so Prod meets prod, while variable
      // keys must match exactly. The parent id is read only by the environment variable branch.
      OSTREL_TRY_ASSIGN(auto row,
                        stored(conn.query_one(
                            kLocalNameHolderSql,
                            {binding.account_id, binding.cloud_workspace_id, conflict.entity_type, conflict.entity_id,
                             binding.local_workspace_id, std::string(core::text::trim(name->as_string())),
                             conflict.conflict_parent_entity_id.value_or("")})));
      if (row) {
        OSTREL_TRY_ASSIGN(auto b, blocked_from_row("useRemote", *row));
        out.push_back(std::move(b));
      }
    }
  }
  return out;
}

// Answers whether applying a remote change would meet work of this computer that is not settled
// yet: an outbox row in one of the four listed statuses, dead ones included, or a stored conflict.
// With remote_delete set the children count as well, so a step waiting to be pushed is found when
// its task is deleted in the cloud.
SyncResult<bool> has_local_intent_on(Connection& conn, const SyncBinding& binding, SyncEntityType type,
                                     std::string_view entity_id, bool remote_delete) {
  OSTREL_TRY_ASSIGN(auto scope, hierarchy_scope(conn, binding, type, entity_id, remote_delete));
  // The query selects a single expression and so always returns one row, which is why the row is
  // used without a check.
  OSTREL_TRY_ASSIGN(auto row, stored(conn.query_one(kLocalIntentSql, scope_params(binding, type, entity_id, scope))));
  return stored(row->boolean("found"));
}

}  // namespace conflict_scope

// Resolves a conflict, and every conflict in its scope, in favour of the local state, in one
// transaction. Each record gets a new outbox intent based on the cloud's version, and then its
// conflict is cleared. Any failure returns before the commit. With an empty scope nothing is
// queued or cleared and the call still succeeds.
SyncResult<void> SyncRepository::keep_local(const SyncBinding& binding, const SyncConflict& conflict,
                                            const IdGenerator& ids, const Clock& clock) const {
  // The clock is read once, so all intents and cleared conflicts carry the same moment.
  const core::time::Instant now_instant = clock.now();
  const std::string now = core::time::format_rfc3339_utc(now_instant);
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  // The binding is checked inside the transaction, ahead of all reads and writes that rely on it.
  OSTREL_TRY(assert_binding_generation_on(*tx, binding));
  OSTREL_TRY_ASSIGN(auto scope, conflict_scope::conflicts_on(*tx, binding, conflict));
  // All names are checked before the first intent is queued. kCloudNameHolderSql leaves out
  // records that have an outbox row, so queueing in this same loop could hide a holder from a
  // later check. It also means that a taken name is found before anything is written.
  for (const auto& c : scope) {
    OSTREL_TRY_ASSIGN(auto taken, conflict_scope::name_taken_on(*tx, binding, c));
    if (taken) return sync_fail(SyncError::KeepLocalNameTaken);
  }
  for (const auto& c : scope) {
    OSTREL_TRY_ASSIGN(auto type, parse_sync_entity_type(c.entity_type));
    // Each record gets an operation id of its own, and the order of the list queues a parent's
    // intent ahead of those of its children.
    OSTREL_TRY(requeue_local_on(*tx, binding, c, type, ids.next_id(), now_instant));
  }
  for (const auto& c : scope) {
    // The intent must be kept here: it is the one queued by the loop above, and dropping it would
    // clear the conflict without ever sending the local version.
    OSTREL_TRY(clear_conflict_on(*tx, binding, c, now, /*drop_outbox_intent=*/false));
  }
  return stored(tx.commit());
}

// Writes the skip as a diagnostic on the caller's connection and does not commit, so it can share
// a transaction with the caller's other work. Of the request context only the phase is filled in,
// as passed.
SyncResult<void> SyncRepository::record_remote_skip_on(Connection& conn, std::string_view account_id,
                                                       std::string_view cloud_workspace_id, std::string_view error_code,
                                                       std::string_view entity_type, std::string_view entity_id,
                                                       std::string_view occurred_at, std::optional<SyncPhase> phase) {
  DiagnosticRequestContext context;
  context.phase = phase;
  return record_diagnostic_context_on(conn, account_id, std::string(cloud_workspace_id), "permanent", error_code,
                                      std::string("remote"), context, std::string(entity_type), std::string(entity_id),
                                      occurred_at);
}

// The same record in a transaction of its own, for callers that have none open. It takes an
// instant and formats it as RFC 3339 UTC text, which the other form expects ready made.
SyncResult<void> SyncRepository::record_remote_skip(std::string_view account_id, std::string_view cloud_workspace_id,
                                                    std::string_view error_code, std::string_view entity_type,
                                                    std::string_view entity_id, std::optional<SyncPhase> phase,
                                                    core::time::Instant now) const {
  OSTREL_TRY_ASSIGN(auto tx, stored(db_.begin()));
  OSTREL_TRY(record_remote_skip_on(*tx, account_id, cloud_workspace_id, error_code, entity_type, entity_id,
                                   core::time::format_rfc3339_utc(now), phase));
  return stored(tx.commit());
}

}  // namespace ostrel::sync
