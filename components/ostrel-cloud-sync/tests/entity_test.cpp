/*
 * Checks the tables that the sync code relies on, and the query that lists what a workspace has to
 * sync. The plain tests walk the entity registry, the error codes and the remote problem kinds,
 * and compare each mapping with its inverse or with a table of expected results. The LiveKeysTest
 * cases run against a migrated database filled from one seed script, and describe() turns the
 * listed keys into a single string, so that one comparison covers order, type, id and parent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/core/id.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/error.hpp"
#include "test_support.hpp"

namespace ostrel::sync {
namespace {

using core::domain::DomainEntityType;
using storage::testing::MigratedDbTest;

// The loop runs over the registry itself, so a type added there is covered without a change here:
// its wire name must parse back to the same type and its domain type must match.
TEST(SyncEntityType, WireNamesAreExactAndUnknownTextsFallBack) {
  for (const auto& row : sync_entity_registry()) {
    auto parsed = parse_sync_entity_type(row.wire_name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, row.entity_type);
    EXPECT_EQ(as_str(row.entity_type), row.wire_name);
    EXPECT_EQ(to_domain(row.entity_type), row.domain_entity_type);
  }
  // These are near misses in case or spacing, and the empty text. Parsing neither trims nor folds
  // case, so each one is InvalidData, while the two lookups by wire name do not fail: they fall
  // back to rank 100 and reader revision 0.
  for (std::string_view text : {"Workspace", " workspace", "apifolder", "", "sshTaskStep "}) {
    auto parsed = parse_sync_entity_type(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), SyncError::InvalidData);
    EXPECT_EQ(entity_registry::topology_rank_for_wire(text), 100);
    EXPECT_EQ(entity_registry::reader_revision_for_wire(text), 0);
  }
  EXPECT_EQ(entity_registry::topology_rank_for_wire("apiRequest"), 3);
  EXPECT_EQ(entity_registry::reader_revision_for_wire("sshTask"), 1);
}

TEST(SyncDependencies, DefaultsGiveTheTimeAndRandomUuids) {
  auto deps = SyncDependencies::defaults();
  const std::string a = deps.ids->next_id(), b = deps.ids->next_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(core::id::uuid_version(a), 4);
  EXPECT_EQ(a, core::text::ascii_lower(a));
  // The default clock runs on real time, so a lower bound is checked instead of a value.
  EXPECT_GT(deps.clock->now().seconds, 1'700'000'000);
}

TEST(SyncError, CodesRoundTripAndProblemKindsMap) {
  // The cast from an index needs the enum values to run from 0 without gaps and sync_error_count
  // to keep step with them. Two errors sharing one code would fail here, since the code can lead
  // back to just one of them.
  for (std::size_t i = 0; i < sync_error_count; ++i) {
    auto e = static_cast<SyncError>(i);
    EXPECT_EQ(sync_error_from_code(sync_error_code(e)), e);
    EXPECT_FALSE(sync_error_message(e).empty());
  }
  EXPECT_EQ(sync_error_code(SyncError::WorkspaceDeleted), "cloud_sync_workspace_deleted");
  EXPECT_EQ(to_app_error(SyncError::StorageFailed).text(), "cloud_sync_storage_failed");

  struct Case {
    RemoteProblemKind kind;
    std::string code;
    SyncError error;
    std::string_view category;
  };
  // The category follows from the kind alone. For NotFound the code also decides the error: the
  // exact text sync_workspace_deleted gives WorkspaceDeleted, while the same text with a trailing
  // space or in capitals stays NotFound. Transient and OutcomeUnknown both end as TransportFailed,
  // so they can't be told apart by the error.
  const std::vector<Case> cases = {
      {RemoteProblemKind::Unauthorized, "unauthorized", SyncError::Unauthorized, "retryable"},
      {RemoteProblemKind::ProtocolIncompatible, "x", SyncError::ProtocolIncompatible, "permanent"},
      {RemoteProblemKind::CompatibilityWaiting, "x", SyncError::CompatibilityWaiting, "retryable"},
      {RemoteProblemKind::Conflict, "base_version_conflict", SyncError::Conflict, "conflict"},
      {RemoteProblemKind::OperationRejected, "invalid_sync_entity", SyncError::PermanentFailure, "permanent"},
      {RemoteProblemKind::RequestRejected, "payload_too_large", SyncError::PermanentFailure, "permanent"},
      {RemoteProblemKind::NotFound, "sync_workspace_deleted", SyncError::WorkspaceDeleted, "permanent"},
      {RemoteProblemKind::NotFound, "sync_workspace_deleted ", SyncError::NotFound, "permanent"},
      {RemoteProblemKind::NotFound, "SYNC_WORKSPACE_DELETED", SyncError::NotFound, "permanent"},
      {RemoteProblemKind::SnapshotRequired, "snapshot_required", SyncError::SnapshotRequired, "permanent"},
      {RemoteProblemKind::InvalidResponse, "invalid_api_response", SyncError::InvalidData, "permanent"},
      {RemoteProblemKind::Transient, "server_error", SyncError::TransportFailed, "retryable"},
      {RemoteProblemKind::OutcomeUnknown, "request_timeout", SyncError::TransportFailed, "retryable"},
  };
  for (const auto& c : cases) {
    RemoteSyncProblem p;
    p.kind = c.kind;
    p.code = c.code;
    EXPECT_EQ(p.sync_error(), c.error) << c.code;
    EXPECT_EQ(remote_problem_category(c.kind), c.category) << c.code;
  }
  for (auto phase : {SyncPhase::Account, SyncPhase::ListWorkspaces, SyncPhase::Snapshot})
    EXPECT_EQ(parse_sync_phase(sync_phase_text(phase)), phase);
  EXPECT_EQ(sync_phase_text(SyncPhase::CreateWorkspace), "create_workspace");
}

// Passes itself to the base template, which gives each test a migrated database holding the rows
// of kSeedSql.
class LiveKeysTest : public MigratedDbTest<LiveKeysTest> {
 public:
  // Some rows are inserted against their id order (v2 before v1, r1 before r0), so a sorted result
  // can't come from insertion order. Others must not be listed for w1: the deleted request rd, the
  // workspace w2, and the collection cg, which is live itself but sits in a deleted workspace.
  static constexpr const char* kSeedSql =
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'Main', 't', 't'),"
      " ('w2', 'Other', 't', 't');"
      "INSERT INTO workspaces (id, name, created_at, updated_at, deleted_at) VALUES ('gone', 'Gone', 't', 't', 't');"
      "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES ('c1', 'w1', 'C', 't', 't'),"
      " ('cg', 'gone', 'C', 't', 't');"
      "INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, created_at,"
      " updated_at) VALUES ('f1', 'w1', 'c1', NULL, 'F', 't', 't'), ('f2', 'w1', 'c1', 'f1', 'G', 't', 't');"
      "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, url, created_at,"
      " updated_at) VALUES ('r1', 'w1', 'R', 'c1', 'f1', 'GET', 'u', 't', 't'),"
      " ('r0', 'w1', 'R', 'c1', NULL, 'GET', 'u', 't', 't');"
      "INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, created_at, updated_at,"
      " deleted_at) VALUES ('rd', 'w1', 'R', 'c1', 'GET', 'u', 't', 't', 't');"
      "INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES"
      " ('v2', 'w1', 'b', 't', 't'), ('v1', 'w1', 'a', 't', 't');"
      "INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at) VALUES ('t1', 'w1', 'T', 't', 't');"
      "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, created_at, updated_at)"
      " VALUES ('s1', 'w1', 't1', 'S', 'command', 0, 't', 't');"
      "INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at) VALUES"
      " ('e1', 'w1', 'E', 't', 't');"
      "INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, created_at, updated_at)"
      " VALUES ('ev1', 'w1', 'e1', 'k', 't', 't');";
};

// Writes type:id, then <parent if there is one, then a space: folder f2 inside f1 becomes
// "apiFolder:f2<f1 ". The last key is followed by a space too, so expected strings end with one.
std::string describe(const std::vector<core::domain::DomainEntityKey>& keys) {
  std::string out;
  for (const auto& k : keys) {
    out += as_str(from_domain(k.entity_type));
    out += ":" + k.entity_id;
    if (k.parent_entity_id) out += "<" + *k.parent_entity_id;
    out += " ";
  }
  return out;
}

TEST_F(LiveKeysTest, ListsLiveRowsParentsFirstWithRawParents) {
  ASSERT_OK_AND_ASSIGN(auto conn, db_->acquire());
  auto keys = entity_registry::live_syncable_entity_keys_on(*conn, "w1");
  ASSERT_TRUE(keys);
  // A parent is a bare id without its type. An item at the top of a collection names the
  // collection (f1<c1, r0<c1), a nested one names its folder (f2<f1, r1<f1), and items directly
  // under the workspace, such as v1, name none.
  EXPECT_EQ(describe(*keys), "workspace:w1 apiCollection:c1 sshTask:t1 workspaceEnvironment:e1 workspaceVariable:v1 "
                             "workspaceVariable:v2 apiFolder:f1<c1 apiFolder:f2<f1 sshTaskStep:s1<t1 "
                             "workspaceEnvironmentVariable:ev1<e1 apiRequest:r0<c1 apiRequest:r1<f1 ");
  for (const auto& k : *keys) EXPECT_EQ(k.workspace_id, "w1");

  // A deleted workspace and an unknown one both give an empty list and no error, so a caller can't
  // tell them apart by this result.
  for (std::string_view missing : {"gone", "nope"}) {
    auto none = entity_registry::live_syncable_entity_keys_on(*conn, missing);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << missing;
  }
}

TEST_F(LiveKeysTest, SqlFailureIsStorageFailed) {
  // One missing table fails the whole listing; the keys of the other types are not returned as a
  // partial result.
  exec("DROP TABLE ssh_task_step;");
  ASSERT_OK_AND_ASSIGN(auto conn, db_->acquire());
  auto keys = entity_registry::live_syncable_entity_keys_on(*conn, "w1");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), SyncError::StorageFailed);
}

}  // namespace
}  // namespace ostrel::sync
