// The pull's own operations of the sync store: retaining remote envelopes, the page decision
// of one change (echo, conflict or apply), the replay decision of one retained envelope and
// the entity state after a replay.
#include "ostrel/sync/conflict_scope.hpp"
#include "ostrel/sync/payload.hpp"
#include "ostrel/sync/store.hpp"
#include "store_sql.hpp"

namespace ostrel::sync {

using namespace store_sql;

namespace {

// The binding marks a remote change that met local work.
SyncResult<void> record_conflict_event_on(Connection& conn, const SyncBinding& b, std::string_view entity_type,
                                          std::string_view entity_id, std::string_view now) {
  // Files the event under the cloud workspace of the binding, not the local one, and returns the
  // insert's own result. Both callers pass it through OSTREL_TRY, so an event that cannot be
  // stored fails the whole decision along with the conflict it belongs to.
  return SyncRepository::record_diagnostic_on(conn, b.account_id, b.cloud_workspace_id, "conflict",
                                              "remote_local_conflict", std::string(entity_type), std::string(entity_id),
                                              now);
}

}  // namespace

SyncResult<bool> SyncRepository::record_remote_envelope_on(Connection& conn, std::string_view account_id,
                                                           std::string_view cloud_workspace_id,
                                                           const RemoteChange& change,
                                                           std::string_view compatibility_state, std::string_view now) {
  // The text lives in this frame because the call below takes a pointer to it and the parameter
  // list borrows it without copying. A change without a payload passes a null pointer, which the
  // checks there tell apart from an empty text.
  std::optional<std::string> text;
  if (change.payload) text = canonical_text(*change.payload);
  return record_remote_envelope_text_on(conn, account_id, cloud_workspace_id, change, text ? &*text : nullptr,
                                        compatibility_state, now);
}

// Returns true when the row was inserted or replaced, and false when the retained version is
// already the same or newer. A repeated or late envelope is therefore no error: the upsert's WHERE
// matches nothing and the change count is 0.
SyncResult<bool> SyncRepository::record_remote_envelope_text_on(
    Connection& conn, std::string_view account_id, std::string_view cloud_workspace_id, const RemoteChange& change,
    const std::string* canonical_payload, std::string_view compatibility_state, std::string_view now) {
  const bool upsert = change.operation == SyncOperation::Upsert;
  const bool payload = canonical_payload != nullptr;
  // The last two tests tie the operation to its fields. An upsert needs a payload and no deletion
  // time, a delete needs a deletion time and no payload. A delete with both gives upsert false and
  // payload true, so the fourth test refuses it; a delete with neither gets past that one and
  // fails the fifth, false == false. These checks must stay at least as strict as the table's,
  // since the large-payload path below writes without them.
  if (blank(change.entity_type) || blank(change.entity_id) || change.server_version < 1 ||
      change.payload_schema_version < 1 ||
      (compatibility_state != "supported" && compatibility_state != "deferred_compatibility") || upsert != payload ||
      upsert == change.deleted_at.has_value())
    return sync_fail(SyncError::InvalidData);
  // Example for the base payload: a local change waits with base_version 3 while version 3 is
  // retained. When version 4 arrives, 3 < 3 is false, so the payload of version 3 becomes the
  // base. When version 5 arrives, 3 < 4 holds and COALESCE keeps that base. With no outbox row for
  // the entity the subquery yields NULL, which clears a base left from earlier. The right-hand
  // sides read the row as it was before this update.
  constexpr std::string_view kInsert =
      "INSERT INTO cloud_sync_remote_entity (account_id, cloud_workspace_id, entity_type, entity_id,"
      " parent_entity_id, server_version, payload_schema_version, operation, canonical_payload_json,"
      " deleted_at, operation_id, compatibility_state, created_at, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13)"
      " ON CONFLICT (account_id, cloud_workspace_id, entity_type, entity_id) DO UPDATE SET"
      " parent_entity_id = excluded.parent_entity_id, server_version = excluded.server_version,"
      " payload_schema_version = excluded.payload_schema_version, operation = excluded.operation,"
      " canonical_payload_json = excluded.canonical_payload_json, deleted_at = excluded.deleted_at,"
      " operation_id = excluded.operation_id, compatibility_state = excluded.compatibility_state,"
      " updated_at = excluded.updated_at,"
      // While a change of this computer waits, the base of a conflict is the payload of the
      // version that change was made on: the one this replaces when it is that version, else
      // the one kept when that version was replaced (newer ones never take its place).
      " base_payload_json = (SELECT CASE WHEN o.base_version < cloud_sync_remote_entity.server_version"
      " THEN COALESCE(cloud_sync_remote_entity.base_payload_json, cloud_sync_remote_entity.canonical_payload_json)"
      " ELSE cloud_sync_remote_entity.canonical_payload_json END"
      " FROM cloud_sync_outbox o WHERE o.account_id = ?1"
      " AND o.cloud_workspace_id = ?2 AND o.entity_type = ?3 AND o.entity_id = ?4)"
      " WHERE excluded.server_version > cloud_sync_remote_entity.server_version";
  // The payload's text is read where it stands: a large change is not copied once more.
  const std::vector<Param> params{account_id,
                                  cloud_workspace_id,
                                  change.entity_type,
                                  change.entity_id,
                                  change.parent_entity_id,
                                  i64(change.server_version),
                                  i64(change.payload_schema_version),
                                  sync_operation_text(change.operation),
                                  payload ? Param::borrowed(*canonical_payload) : Param(),
                                  change.deleted_at,
                                  change.operation_id.empty() ? Param() : Param(change.operation_id),
                                  compatibility_state,
                                  now};
  // SQLite's json_valid copies the text it judges. A large payload, the canonical text of a
  // parsed value and so JSON by construction, is written with the table's CHECKs set aside
  // for this one statement: every other rule they hold was checked above.
  if (payload && canonical_payload->size() >= kUncheckedPayloadBytes) {
    OSTREL_TRY_ASSIGN(auto changed, stored(conn.execute_without_checks(kInsert, params)));
    return changed == 1;
  }
  OSTREL_TRY_ASSIGN(auto changed, execute(conn, kInsert, params));
  return changed == 1;
}

SyncResult<bool> SyncRepository::record_remote_change_on(Connection& conn, const SyncBinding& binding,
                                                         const RemoteChange& change,
                                                         std::string_view compatibility_state, std::string_view now) {
  return record_remote_envelope_on(conn, binding.account_id, binding.cloud_workspace_id, change, compatibility_state,
                                   now);
}

// Decides what the page does with one change. True means the caller is to apply it; false means it
// was dealt with here, either as an echo of a push from this computer or as a conflict. The echo
// test comes first, because an own change still in the outbox could otherwise be taken for local
// work that collides with itself.
SyncResult<bool> SyncRepository::prepare_remote_change_with_aggregate_root_on(
    Connection& conn, const SyncBinding& b, const RemoteChange& change, SyncEntityType type,
    const std::optional<std::pair<SyncEntityType, std::string>>& aggregate_root, std::string_view now) {
  // An operation id found among the attempts or still in the outbox marks the change as one sent
  // from here. Both places are asked, since either row alone is enough. A SELECT of EXISTS without
  // a FROM yields exactly one row, so the row is read below without a test for absence.
  OSTREL_TRY_ASSIGN(
      auto echo_row,
      stored(conn.query_one(
          "SELECT EXISTS (SELECT 1 FROM cloud_sync_attempts WHERE account_id = ?1 AND cloud_workspace_id = ?2"
          " AND operation_id = ?3) OR EXISTS (SELECT 1 FROM cloud_sync_outbox WHERE account_id = ?1"
          " AND cloud_workspace_id = ?2 AND operation_id = ?3) AS echo",
          {b.account_id, b.cloud_workspace_id, change.operation_id})));
  OSTREL_TRY_ASSIGN(auto echo, stored(echo_row->boolean("echo")));
  if (echo) {
    // The echo proves that the service took the operation, so the attempt is closed as applied
    // even if its reply was lost. Clearing the lease and the error code removes what an unfinished
    // attempt left behind. An echo known only from the outbox matches no attempt, and that is
    // accepted.
    OSTREL_TRY(execute(conn,
                       "UPDATE cloud_sync_attempts SET status = 'applied', finished_at = ?4,"
                       " result_server_version = ?5, result_cursor = ?6, lease_owner = NULL,"
                       " lease_expires_at = NULL, error_code = NULL"
                       " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND operation_id = ?3",
                       {b.account_id, b.cloud_workspace_id, change.operation_id, now, i64(change.server_version),
                        i64(change.cursor)}));
    // Removes the intent by operation id, not by entity, so a later edit of the same entity that
    // waits under another id survives. The next update then moves that edit onto the version just
    // confirmed.
    OSTREL_TRY(execute(conn,
                       "DELETE FROM cloud_sync_outbox WHERE account_id = ?1 AND cloud_workspace_id = ?2"
                       " AND operation_id = ?3",
                       {b.account_id, b.cloud_workspace_id, change.operation_id}));
    // With an edit waiting on base 7 and an echo of version 8, the base becomes 8, so the next
    // push builds on this computer's own result. MAX keeps a base that is already higher: an echo
    // of version 4 leaves base 5 at 5.
    OSTREL_TRY(
        execute(conn,
                "UPDATE cloud_sync_outbox SET base_version = MAX(base_version, ?5), updated_at = ?6"
                " WHERE account_id = ?1 AND cloud_workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4",
                {b.account_id, b.cloud_workspace_id, as_str(type), change.entity_id, i64(change.server_version), now}));
    OSTREL_TRY(record_remote_state_on(conn, b, change, type, "synced", now));
    return false;
  }
  // For a member of an aggregate the question is put to the root, in place of the entity itself,
  // so that local work anywhere in the root's scope can count. The delete flag goes along because
  // the scope check takes the kind of remote operation into account.
  const bool remote_delete = change.operation == SyncOperation::Delete;
  OSTREL_TRY_ASSIGN(
      auto intent,
      aggregate_root
          ? conflict_scope::has_local_intent_on(conn, b, aggregate_root->first, aggregate_root->second, remote_delete)
          : conflict_scope::has_local_intent_on(conn, b, type, change.entity_id, remote_delete));
  if (!intent) return true;
  // The conflict is stored on the changed entity even when the local work was found through its
  // aggregate root. State, binding and diagnostic are written through the same connection, and the
  // first failure ends the sequence, so the caller's transaction has to cover them together.
  OSTREL_TRY(record_remote_state_on(conn, b, change, type, "conflict", now));
  OSTREL_TRY(
      execute(conn,
              "UPDATE cloud_sync_workspace_bindings SET state = 'conflict', last_error = 'remote_local_conflict',"
              " updated_at = ?1 WHERE account_id = ?2 AND local_workspace_id = ?3",
              {now, b.account_id, b.local_workspace_id}));
  OSTREL_TRY(record_conflict_event_on(conn, b, change.entity_type, change.entity_id, now));
  return false;
}

// Replay counterpart of the page decision, without the echo test. True lets the caller apply the
// retained envelope. False means that the entity is in conflict, either from before or from this
// call; apply_held_workspace_names then leaves the record out of its set.
SyncResult<bool> SyncRepository::prepare_remote_replay_on(Connection& conn, const SyncBinding& b,
                                                          const RemoteChange& change, SyncEntityType type,
                                                          const std::optional<std::string>& operation_id,
                                                          std::string_view now) {
  OSTREL_TRY_ASSIGN(auto intent, conflict_scope::has_local_intent_on(conn, b, type, change.entity_id,
                                                                     change.operation == SyncOperation::Delete));
  OSTREL_TRY_ASSIGN(auto own_row,
                    stored(conn.query_one("SELECT EXISTS (SELECT 1 FROM cloud_sync_entity_state WHERE account_id = ?1"
                                          " AND cloud_workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4"
                                          " AND sync_status = 'conflict') AS own",
                                          {b.account_id, b.cloud_workspace_id, as_str(type), change.entity_id})));
  OSTREL_TRY_ASSIGN(auto own_conflict, stored(own_row->boolean("own")));
  if (!intent && !own_conflict) return true;
  // An entity already in conflict stays as it is: its stored remote side, the binding and the
  // diagnostics are not written again, so repeated replays do not pile up events. What remains
  // below is local work that meets the envelope for the first time.
  if (own_conflict) return false;
  // The operation id is handed over separately because a retained envelope may have none, and the
  // optional keeps that apart from an empty id.
  OSTREL_TRY(record_remote_state_with_operation_id_on(conn, b, change, type, "conflict", operation_id, now));
  // The cloud workspace and the generation are part of the condition, so a binding that was
  // renewed since the caller read it is not marked with a conflict found under the old one.
  OSTREL_TRY(exactly_one(execute(conn,
                                 "UPDATE cloud_sync_workspace_bindings SET state = 'conflict',"
                                 " last_error = 'remote_local_conflict', updated_at = ?1 WHERE account_id = ?2"
                                 " AND local_workspace_id = ?3 AND cloud_workspace_id = ?4 AND generation = ?5",
                                 {now, b.account_id, b.local_workspace_id, b.cloud_workspace_id, i64(b.generation)})));
  OSTREL_TRY(record_conflict_event_on(conn, b, as_str(type), change.entity_id, now));
  return false;
}

SyncResult<void> SyncRepository::record_replayed_state_on(Connection& conn, const SyncBinding& b,
                                                          const RemoteEntityRecord& record, std::string_view now) {
  // The WHERE guards an existing row: one in conflict keeps its conflict columns, and an older
  // replay cannot lower the version. With version 6 stored, a record of version 5 changes nothing,
  // while version 6 refreshes the row. A skipped update still counts as success. For held
  // workspace names this row also ends the retry, since their query leaves out records whose state
  // has reached the record's version.
  OSTREL_TRY(
      execute(conn,
              "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id,"
              " server_version, last_operation_id, sync_status, applied_reader_revision, updated_at)"
              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'synced', ?7, ?8)"
              " ON CONFLICT (account_id, cloud_workspace_id, entity_type, entity_id) DO UPDATE SET"
              " server_version = excluded.server_version, last_operation_id = excluded.last_operation_id,"
              " sync_status = 'synced', applied_reader_revision = excluded.applied_reader_revision,"
              " updated_at = excluded.updated_at, conflict_payload_schema_version = NULL,"
              " conflict_remote_payload_json = NULL, conflict_remote_operation = NULL,"
              " conflict_parent_entity_id = NULL, conflict_deleted_at = NULL, conflict_operation_id = NULL,"
              " conflict_base_payload_json = NULL"
              " WHERE cloud_sync_entity_state.sync_status <> 'conflict'"
              " AND excluded.server_version >= cloud_sync_entity_state.server_version",
              {b.account_id, b.cloud_workspace_id, record.entity_type, record.entity_id, i64(record.server_version),
               record.operation_id, i64(entity_registry::reader_revision_for_wire(record.entity_type)), now}));
  return {};
}

}  // namespace ostrel::sync
