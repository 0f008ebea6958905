#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace ostrel::sync {
namespace {

TEST_F(SyncStoreTest, ActivationPausesOtherAccountsAndRestoresOnlyWhatItPaused) {
  bind("A", "w1", ", state", ", 'active'");
  bind("B", "w2", ", state, generation", ", 'reconciling', 4");
  bind("B", "w3", ", state", ", 'paused'");  // enabled but paused: loses the switch, gains no reason
  bind("B", "w4", ", state, sync_enabled", ", 'paused', 0");  // paused by the user

  // Fresh file, no runtime row: the first activation pauses every other account.
  auto first = repo_->activate_account("A", 7, kNow);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(read("B", "w2").state, "paused");
  EXPECT_FALSE(read("B", "w2").sync_enabled);
  EXPECT_EQ(read("B", "w2").generation, 5);
  EXPECT_FALSE(read("B", "w3").sync_enabled);
  EXPECT_EQ(read("A", "w1").state, "active");
  EXPECT_EQ(cell("SELECT group_concat(local_workspace_id || ':' || previous_state)"
                 " FROM cloud_sync_account_binding_pause_reasons"),
            "w2:reconciling");
  EXPECT_EQ(cell("SELECT active_account_id || '/' || generation || '/' || updated_at FROM cloud_sync_runtime_context"),
            "A/7/" + std::string(kNowText));
  auto enabled = repo_->global_sync_enabled("A");
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(*enabled);

  // Switching to B restores only the binding its own switch paused.
  auto second = repo_->activate_account("B", 8, kNow);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(read("B", "w2").state, "reconciling");
  EXPECT_TRUE(read("B", "w2").sync_enabled);
  EXPECT_EQ(read("B", "w2").generation, 6);
  EXPECT_FALSE(read("B", "w3").sync_enabled);
  EXPECT_EQ(read("B", "w4").state, "paused");
  EXPECT_EQ(read("A", "w1").state, "paused");
  EXPECT_EQ(cell("SELECT group_concat(account_id || ':' || local_workspace_id)"
                 " FROM cloud_sync_account_binding_pause_reasons"),
            "A:w1");

  // The active account again: nobody is paused and nothing changed.
  auto again = repo_->activate_account("B", 8, kNow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read("A", "w1").generation, 1);
}

TEST_F(SyncStoreTest, ActivationClearsUnauthorizedIntentsAndBindings) {
  bind("A", "w1", ", state, last_error, consecutive_failure_count, initial_total, initial_confirmed",
       ", 'error', 'unauthorized', 3, 5, 2");
  bind("A", "w2", ", state, last_error, consecutive_failure_count", ", 'conflict', 'cloud_sync_unauthorized', 2");
  bind("A", "w3", ", state, last_error", ", 'error', 'unauthorized'", /*owned=*/false);
  exec("INSERT INTO cloud_sync_runtime_context (singleton, active_account_id, generation, updated_at)"
       " VALUES (1, 'A', 1, 't')");
  exec("INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
       " operation_id, operation, canonical_payload_json, content_revision, status, attempt_count, last_error,"
       " next_attempt_at, created_at, updated_at) VALUES"
       " ('A', 'w1', 'cloud-w1-A', 'workspace', 'w1', 'op1', 'upsert', '{}', 1, 'dead', 4, 'unauthorized', 'x', 't', "
       "'t'),"
       " ('A', 'w1', 'cloud-w1-A', 'workspaceVariable', 'v1', 'op2', 'upsert', '{}', 1, 'dead', 4, 'other', 'x', 't', "
       "'t')");

  auto changed = repo_->activate_account("A", 1, kNow);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);  // an intent was reset although A already was active
  EXPECT_EQ(cell("SELECT group_concat(operation_id || ':' || status || ':' || attempt_count || ':' ||"
                 " ifnull(last_error, '-') || ':' || ifnull(next_attempt_at, '-'), ' ')"
                 " FROM (SELECT * FROM cloud_sync_outbox ORDER BY operation_id)"),
            "op1:pending:0:-:- op2:dead:4:other:x");
  const auto w1 = read("A", "w1");
  EXPECT_EQ(w1.state, "uploading");  // 2 of 5 confirmed
  EXPECT_EQ(w1.last_error, std::nullopt);
  EXPECT_EQ(w1.consecutive_failure_count, 0);
  const auto w2 = read("A", "w2");
  EXPECT_EQ(w2.state, "conflict");
  EXPECT_EQ(w2.consecutive_failure_count, 0);
  EXPECT_EQ(read("A", "w3").last_error, "unauthorized");  // not owned

  auto unchanged = repo_->activate_account("A", 1, kNow);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
}

TEST_F(SyncStoreTest, SetBindingStateIsFencedByGenerationAndOwnership) {
  bind("A", "w1", ", state, generation, consecutive_failure_count", ", 'error', 3, 4");
  struct Case {
    std::string state;
    std::optional<std::string> error;
    std::int64_t failures;
  };
  for (const Case& c : std::vector<Case>{{"reconciling", std::nullopt, 4},
                                         {"active", std::string("cloud_sync_dead_letter_blocked"), 4},
                                         {"active", std::nullopt, 0},
                                         {"error", std::string("x"), 0}}) {
    auto set = repo_->set_binding_state(read("A", "w1"), c.state, c.error, kNow);
    ASSERT_TRUE(set) << c.state;
    const auto now = read("A", "w1");
    EXPECT_EQ(now.state, c.state);
    EXPECT_EQ(now.last_error, c.error);
    EXPECT_EQ(now.consecutive_failure_count, c.failures) << c.state;
  }

  auto stale = read("A", "w1");
  stale.generation = 2;
  auto refused = repo_->set_binding_state(stale, "active", std::nullopt, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::AccountChanged);
  EXPECT_EQ(read("A", "w1").state, "error");

  bind("A", "w2", "", "", /*owned=*/false);
  auto unowned = repo_->set_binding_state(read("A", "w2"), "active", std::nullopt, kNow);
  ASSERT_FALSE(unowned);
  EXPECT_EQ(unowned.error(), SyncError::AccountChanged);
}

TEST_F(SyncStoreTest, GenerationGuardNeedsARunnableOwnedBinding) {
  exec("INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('A', 1, 't'),"
       " ('Off', 0, 't')");
  bind("A", "w1", ", generation", ", 2");
  bind("A", "w2", ", state", ", 'paused'");
  bind("A", "w3", ", sync_enabled", ", 0");
  bind("Off", "w4");
  bind("Nobody", "w1", "", "", /*owned=*/false);  // no settings row, not owned
  struct Case {
    std::string account, workspace;
    std::int64_t generation;
    bool passes;
  };
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  for (const Case& c : std::vector<Case>{{"A", "w1", 2, true},
                                         {"A", "w1", 1, false},
                                         {"A", "w2", 0, false},
                                         {"A", "w3", 0, false},
                                         {"Off", "w4", 0, false},
                                         {"Nobody", "w1", 0, false}}) {
    auto b = read(c.account, c.workspace);
    b.generation = c.generation;
    auto guard = SyncRepository::assert_binding_generation_on(**conn, b);
    EXPECT_EQ(guard.has_value(), c.passes) << c.account << " " << c.workspace;
    if (!guard) {
      EXPECT_EQ(guard.error(), SyncError::AccountChanged);
    }
  }
  auto missing = repo_->global_sync_enabled("Nobody");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(*missing);  // no row reads as on here, though the guard refuses it
}

TEST_F(SyncStoreTest, OwnerResolutionAndOwnershipChecks) {
  bind("A", "w1");
  bind("A", "w2", "", "", /*owned=*/false);  // one binding without its row
  bind("A", "w3", "", "", /*owned=*/false);
  bind("B", "w3", "", "", /*owned=*/false);  // two bindings, no row
  bind("B", "w1", "", "", /*owned=*/false);  // not the owner of w1

  struct Case {
    std::string workspace;
    std::optional<SyncError> error;
    std::optional<SyncWorkspaceOwner> owner;
  };
  for (const Case& c : std::vector<Case>{{"w1", std::nullopt, SyncWorkspaceOwner{"A", "cloud-w1-A"}},
                                         {"w2", SyncError::WorkspaceOwnershipInvariant, std::nullopt},
                                         {"w3", SyncError::WorkspaceOwnershipAmbiguous, std::nullopt},
                                         {"w4", std::nullopt, std::nullopt}}) {
    auto owner = repo_->resolve_cloud_sync_owner(c.workspace);
    if (c.error) {
      ASSERT_FALSE(owner) << c.workspace;
      EXPECT_EQ(owner.error(), *c.error) << c.workspace;
    } else {
      ASSERT_TRUE(owner) << c.workspace;
      EXPECT_EQ(*owner, c.owner) << c.workspace;
    }
  }

  EXPECT_TRUE(repo_->assert_workspace_owner(read("A", "w1")));
  EXPECT_EQ(repo_->assert_workspace_owner(read("B", "w1")).error(), SyncError::WorkspaceOwnedByAnotherAccount);
  auto other_cloud = read("A", "w1");
  other_cloud.cloud_workspace_id = "elsewhere";
  EXPECT_EQ(repo_->assert_workspace_owner(other_cloud).error(), SyncError::WorkspaceOwnershipInvariant);

  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(SyncRepository::ensure_new_binding_owner_available_on(**conn, "A", "w4"));
  EXPECT_EQ(SyncRepository::ensure_new_binding_owner_available_on(**conn, "A", "w1").error(),
            SyncError::WorkspaceOwnershipInvariant);
  EXPECT_EQ(SyncRepository::ensure_new_binding_owner_available_on(**conn, "B", "w1").error(),
            SyncError::WorkspaceOwnedByAnotherAccount);
  // An existing owner is never replaced, not even by the same account.
  EXPECT_EQ(SyncRepository::insert_workspace_owner_on(**conn, "A", "w1", "cloud-w1-A", kNowText).error(),
            SyncError::WorkspaceOwnedByAnotherAccount);
  bind("A", "w4", "", "", /*owned=*/false);
  EXPECT_TRUE(SyncRepository::insert_workspace_owner_on(**conn, "A", "w4", "cloud-w4-A", kNowText));
  EXPECT_EQ(cell("SELECT account_id || '/' || created_at FROM cloud_sync_workspace_ownership"
                 " WHERE local_workspace_id = 'w4'"),
            "A/" + std::string(kNowText));
}

TEST_F(SyncStoreTest, CursorAdvanceRecomputesTheErrorFromTheIntents) {
  bind("A", "w1", ", generation, last_error, state", ", 2, 'remote_local_conflict', 'conflict'");
  auto intent = [&](std::string_view status, std::string_view error) {
    exec("DELETE FROM cloud_sync_outbox");
    exec("INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
         " operation_id, operation, canonical_payload_json, content_revision, status, last_error, created_at,"
         " updated_at) VALUES ('A', 'w1', 'cloud-w1-A', 'workspace', 'w1', 'op', 'upsert', '{}', 1, '" +
         std::string(status) + "', '" + std::string(error) + "', 't', 't')");
  };
  struct Case {
    std::string status, intent_error;
    std::optional<std::string> stored, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"dead", "x", std::string("remote_local_conflict"), std::string("remote_local_conflict")},
           {"dead", "x", std::nullopt, std::string("cloud_sync_dead_letter_blocked")},
           {"pending", "field_unsupported", std::nullopt, std::string("cloud_sync_compatibility_waiting")},
           {"uncertain", "field_unsupported", std::string("old"), std::nullopt},
           {"pending", "other", std::string("old"), std::nullopt}}) {
    intent(c.status, c.intent_error);
    exec(c.stored ? "UPDATE cloud_sync_workspace_bindings SET last_error = '" + *c.stored + "'"
                  : std::string("UPDATE cloud_sync_workspace_bindings SET last_error = NULL"));
    auto tx = repo_->db().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(SyncRepository::advance_cursor_on(**tx, read("A", "w1"), 42, kNowText));
    ASSERT_TRUE(tx->commit());
    const auto b = read("A", "w1");
    EXPECT_EQ(b.last_error, c.expected) << c.status << " " << c.intent_error;
    EXPECT_EQ(b.last_pulled_cursor, 42);
    EXPECT_EQ(b.last_success_at, std::string(kNowText));
    EXPECT_EQ(b.state, "conflict");
  }

  auto stale = read("A", "w1");
  stale.generation = 1;
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  EXPECT_EQ(SyncRepository::advance_cursor_on(**conn, stale, 50, kNowText).error(), SyncError::AccountChanged);
  EXPECT_EQ(SyncRepository::mark_binding_compatibility_waiting_on(**conn, stale, kNowText).error(),
            SyncError::AccountChanged);
  ASSERT_TRUE(SyncRepository::mark_binding_compatibility_waiting_on(**conn, read("A", "w1"), kNowText));
  EXPECT_EQ(read("A", "w1").state, "error");
  EXPECT_EQ(read("A", "w1").last_error, "cloud_sync_compatibility_waiting");
}

TEST_F(SyncStoreTest, EntityStateKeepsConflictsUntilSyncedAndPushConflictsFenceOnGeneration) {
  exec("INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('A', 1, 't')");
  bind("A", "w1", ", generation", ", 3");
  const auto binding = read("A", "w1");
  const std::string state_sql =
      "SELECT server_version || '|' || sync_status || '|' || applied_reader_revision || '|' ||"
      " ifnull(last_operation_id, '-') || '|' || ifnull(conflict_remote_payload_json, '-') || '|' ||"
      " ifnull(conflict_remote_operation, '-') || '|' || ifnull(conflict_payload_schema_version, '-') || '|' ||"
      " ifnull(conflict_operation_id, '-') FROM cloud_sync_entity_state WHERE entity_id = 'v1'";

  RemoteChange change;
  change.operation_id = "op-remote";
  change.entity_type = "ignored text";  // the given kind's wire name is stored
  change.entity_id = "v1";
  change.server_version = 4;
  change.payload_schema_version = 1;
  change.payload = core::json::parse(R"({"z":1,"a":"x"})").value();
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(SyncRepository::record_remote_state_on(**conn, binding, change, SyncEntityType::WorkspaceVariable,
                                                     "synced", kNowText));
  EXPECT_EQ(cell(state_sql), "4|synced|1|op-remote|-|-|-|-");
  change.server_version = 5;
  ASSERT_TRUE(SyncRepository::record_remote_state_on(**conn, binding, change, SyncEntityType::WorkspaceVariable,
                                                     "conflict", kNowText));
  EXPECT_EQ(cell(state_sql), R"(5|conflict|1|op-remote|{"a":"x","z":1}|upsert|1|op-remote)");
  EXPECT_EQ(cell("SELECT entity_type FROM cloud_sync_entity_state WHERE entity_id = 'v1'"), "workspaceVariable");

  SyncConflictDetails details;
  details.entity_type = SyncEntityType::WorkspaceVariable;
  details.entity_id = "v1";
  details.server_version = 0;
  details.operation = SyncOperation::Delete;
  details.payload_schema_version = 1;
  auto stale = binding;
  stale.generation = 2;
  EXPECT_EQ(repo_->record_push_conflict(stale, details, kNow).error(), SyncError::AccountChanged);
  EXPECT_EQ(cell(state_sql), R"(5|conflict|1|op-remote|{"a":"x","z":1}|upsert|1|op-remote)");

  ASSERT_TRUE(repo_->record_push_conflict(binding, details, kNow));
  EXPECT_EQ(cell(state_sql), "1|conflict|1|-|-|delete|1|-");  // version 0 is stored as 1
  EXPECT_EQ(read("A", "w1").state, "conflict");
  EXPECT_EQ(read("A", "w1").last_error, "base_version_conflict");

  change.server_version = 6;
  ASSERT_TRUE(SyncRepository::record_remote_state_on(**conn, binding, change, SyncEntityType::WorkspaceVariable,
                                                     "synced", kNowText));
  EXPECT_EQ(cell(state_sql), "6|synced|1|op-remote|-|-|-|-");
}

TEST_F(SyncStoreTest, StagedRemoteEntitiesSortByRankAndAreJudgedAgain) {
  bind("A", "w1", ", last_pulled_cursor", ", 9");
  exec("INSERT INTO cloud_sync_remote_entity (account_id, cloud_workspace_id, entity_type, entity_id,"
       " parent_entity_id, server_version, payload_schema_version, operation, canonical_payload_json, deleted_at,"
       " compatibility_state, created_at, updated_at) VALUES"
       " ('A', 'cloud-w1-A', 'futureThing', 'f1', NULL, 1, 1, 'delete', NULL, 'd', 'supported', 't', 't'),"
       " ('A', 'cloud-w1-A', 'apiRequest', 'r2', NULL, 1, 1, 'delete', NULL, 'd', 'supported', 't', 't'),"
       " ('A', 'cloud-w1-A', 'apiRequest', 'r1', NULL, 1, 1, 'delete', NULL, 'd', 'deferred_compatibility', 't', 't'),"
       " ('A', 'cloud-w1-A', 'workspace', 'w1', NULL, 1, 1, 'delete', NULL, 'd', 'supported', 't', 't')");
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  auto listed = SyncRepository::reclassify_remote_entities_on(**conn, read("A", "w1"), kNowText);
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& r : *listed) order.push_back(r.entity_type + "/" + r.entity_id + "/" + r.compatibility_state);
  EXPECT_EQ(order, (std::vector<std::string>{"workspace/w1/supported", "apiRequest/r1/supported",
                                             "apiRequest/r2/supported", "futureThing/f1/deferred_compatibility"}));
}

// The judgement of an envelope judged supported stands unread while its entity is synced, at
// its version or a later one, by a reader of at least this build's revision; every other
// envelope is judged again from its payload. Every payload here names a driver this build
// defers, but for the one stored deferred, which this build reads.
TEST_F(SyncStoreTest, ASupportedEnvelopeThisBuildsReaderHoldsIsNotJudgedAgain) {
  bind("A", "w1");
  const struct {
    std::string_view id;
    std::string_view stored;
    std::string_view state;  // server version, status and reader revision of its entity state
    std::string_view judged;
  } cases[] = {
      {"held", "supported", "3, 'synced', 1", "supported"},
      {"held-newer", "supported", "4, 'synced', 1", "supported"},
      {"older", "supported", "2, 'synced', 1", "deferred_compatibility"},
      {"conflict", "supported", "3, 'conflict', 1", "deferred_compatibility"},
      {"older-reader", "supported", "3, 'synced', 0", "deferred_compatibility"},
      {"no-state", "supported", "", "deferred_compatibility"},
      {"deferred", "deferred_compatibility", "3, 'synced', 1", "supported"},
  };
  for (const auto& c : cases) {
    const std::string id(c.id);
    const std::string driver = c.stored == "supported" ? "oracle" : "postgres";
    exec("INSERT INTO cloud_sync_remote_entity (account_id, cloud_workspace_id, entity_type, entity_id,"
         " server_version, payload_schema_version, operation, canonical_payload_json, compatibility_state,"
         " created_at, updated_at) VALUES ('A', 'cloud-w1-A', 'connection', '" +
         id + "', 3, 1, 'upsert', '{\"config\":{\"driver\":\"" + driver +
         "\",\"kind\":\"database\"},\"connectionType\":\"database\"}', '" + std::string(c.stored) + "', 't', 't')");
    if (!c.state.empty())
      exec("INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id,"
           " server_version, sync_status, applied_reader_revision, updated_at) VALUES ('A', 'cloud-w1-A',"
           " 'connection', '" +
           id + "', " + std::string(c.state) + ", 't')");
  }
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  auto listed = SyncRepository::reclassify_remote_entities_on(**conn, read("A", "w1"), kNowText);
  ASSERT_TRUE(listed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& r) { return r.entity_id == c.id; });
    ASSERT_NE(it, listed->end());
    EXPECT_EQ(it->compatibility_state, c.judged);
    EXPECT_FALSE(it->canonical_payload_json) << "the list holds no payloads";
    EXPECT_EQ(
        cell("SELECT compatibility_state FROM cloud_sync_remote_entity WHERE entity_id = '" + std::string(c.id) + "'"),
        c.judged);
  }
}

// A large snapshot payload is staged in one copy, SQLite's record: the CHECK that judges a
// payload's JSON, which copies it, is set aside for it; the others still hold.
TEST_F(SyncStoreTest, ALargeSnapshotPayloadIsStagedWithoutAnotherCopy) {
  const std::size_t size = 3 * SyncRepository::kUncheckedPayloadBytes;
  SnapshotItem item;
  item.entity_type = "apiCollection";
  item.entity_id = "large";
  item.server_version = 1;
  item.payload_schema_version = 1;
  item.payload = json::Value::object();
  item.payload.insert("description", json::Value(std::string(size, 'd')));
  const sqlite3_int64 before = sqlite3_memory_used();
  sqlite3_memory_highwater(1);
  ASSERT_TRUE(repo_->stage_snapshot_page("s1", "A", "c1", 4, {item}, kNowText));
  // SQLite holds the record and its cache of written pages (some 1.6 times the payload here),
  // where it held a copy more.
  EXPECT_LT(sqlite3_memory_highwater(0) - before, static_cast<sqlite3_int64>(2 * size));
  EXPECT_EQ(cell("SELECT json_valid(payload_json) || ':' || length(payload_json) FROM cloud_sync_snapshot_staging"),
            "1:" + std::to_string(size + std::string_view(R"({"description":""})").size()));

  // A large payload with a rule of the table broken is refused as before.
  item.entity_id = "broken";
  item.server_version = 0;
  EXPECT_FALSE(repo_->stage_snapshot_page("s1", "A", "c1", 4, {item}, kNowText));
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_snapshot_staging"), "1");
}

TEST_F(SyncStoreTest, ClearingTheLastConflictRecomputesTheBinding) {
  bind("A", "w1", ", state, last_error", ", 'conflict', 'remote_local_conflict'");
  exec("INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id, server_version,"
       " sync_status, applied_reader_revision, conflict_remote_operation, conflict_payload_schema_version,"
       " updated_at) VALUES ('A', 'cloud-w1-A', 'workspaceVariable', 'v1', 4, 'conflict', 0, 'delete', 1, 't'),"
       " ('A', 'cloud-w1-A', 'workspaceVariable', 'v2', 4, 'conflict', 7, 'delete', 1, 't');"
       "INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type, entity_id,"
       " operation_id, operation, canonical_payload_json, content_revision, status, created_at, updated_at) VALUES"
       " ('A', 'w1', 'cloud-w1-A', 'workspaceVariable', 'v1', 'o1', 'upsert', '{}', 1, 'dead', 't', 't'),"
       " ('A', 'w1', 'cloud-w1-A', 'workspaceVariable', 'v2', 'o2', 'upsert', '{}', 1, 'dead', 't', 't')");
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  auto v1 = repo_->conflict("A", "cloud-w1-A", SyncEntityType::WorkspaceVariable, "v1");
  ASSERT_TRUE(v1 && *v1);
  EXPECT_EQ((*v1)->conflict_remote_operation, "delete");

  // Keeping the local version: the intent stays; another conflict remains, the binding too.
  ASSERT_TRUE(SyncRepository::clear_conflict_on(**conn, read("A", "w1"), **v1, kNowText, false));
  EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_outbox"), "2");
  EXPECT_EQ(read("A", "w1").state, "conflict");
  EXPECT_EQ(cell("SELECT sync_status || ':' || applied_reader_revision || ':' || server_version || ':' ||"
                 " ifnull(conflict_remote_operation, '-') FROM cloud_sync_entity_state WHERE entity_id = 'v1'"),
            "synced:1:4:-");
  auto gone = repo_->conflict("A", "cloud-w1-A", SyncEntityType::WorkspaceVariable, "v1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // Taking the remote state drops the (dead) intent; a dead one of v1 still blocks.
  auto v2 = repo_->conflict("A", "cloud-w1-A", SyncEntityType::WorkspaceVariable, "v2");
  ASSERT_TRUE(v2 && *v2);
  ASSERT_TRUE(SyncRepository::clear_conflict_on(**conn, read("A", "w1"), **v2, kNowText, true));
  EXPECT_EQ(cell("SELECT group_concat(entity_id) FROM cloud_sync_outbox"), "v1");
  EXPECT_EQ(cell("SELECT applied_reader_revision FROM cloud_sync_entity_state WHERE entity_id = 'v2'"), "7");
  EXPECT_EQ(read("A", "w1").state, "error");
  EXPECT_EQ(read("A", "w1").last_error, "cloud_sync_dead_letter_blocked");

  exec("DELETE FROM cloud_sync_outbox");
  ASSERT_TRUE(SyncRepository::clear_conflict_on(**conn, read("A", "w1"), **v2, kNowText, true));
  EXPECT_EQ(read("A", "w1").state, "reconciling");
  EXPECT_EQ(read("A", "w1").last_error, std::nullopt);
}

}  // namespace
}  // namespace ostrel::sync
