/*
 * Checks which entities a remote change reaches, whether local work stands in its way, and how
 * keeping the local side turns conflicts back into outbox intents. The base fixture fills a store
 * with folders, requests and two account bindings, and its helpers build SQL for intents and
 * conflicts that each test adds for itself. Scope tests call the conflict_scope functions on a
 * connection, while keep-local tests go through the repository and then read the outbox, entity
 * state and binding back as text. The binding read at the end of SetUp is what ties these calls to
 * account A.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "counting_ids.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/sync/conflict_scope.hpp"
#include "ostrel/sync/outbox_hook.hpp"
#include "store_fixture.hpp"

namespace ostrel::sync {
namespace {

using Ids = std::vector<std::string>;

// w1 bound for the active account A to cloud-w1-A and, unowned, for B to cloud-w1-B.
// Collection c1 holds the folder chain fa > fb > fc with r1 in fc, r2 in fa and r0 at the
// collection's root; collection c2 holds the folder cycle x1 <-> x2 with rx in x2.
class SyncConflictScopeTest : public SyncStoreTest {
 protected:
  void SetUp() override {
    SyncStoreTest::SetUp();
    // The two strings are extra columns and their values, so A's binding starts in state
    // 'conflict' with generation 4. The keep-local tests watch that state, and one of them passes
    // a generation that no longer matches.
    bind("A", "w1", ", state, generation", ", 'conflict', 4");
    bind("B", "w1", "", "", /*owned=*/false);
    exec("INSERT INTO cloud_sync_account_settings (account_id, sync_enabled, updated_at) VALUES ('A', 1, 't');"
         "INSERT INTO cloud_sync_runtime_context (singleton, active_account_id, generation, updated_at)"
         " VALUES (1, 'A', 1, 't');"
         "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES"
         " ('c1', 'w1', 'C', 't', 't'), ('c2', 'w1', 'Cycle', 't', 't');"
         "INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, created_at,"
         " updated_at) VALUES ('fa', 'w1', 'c1', NULL, 'A', 't', 't'), ('fb', 'w1', 'c1', 'fa', 'B', 't', 't'),"
         " ('fc', 'w1', 'c1', 'fb', 'C', 't', 't'), ('x1', 'w1', 'c2', NULL, 'X1', 't', 't'),"
         " ('x2', 'w1', 'c2', 'x1', 'X2', 't', 't');"
         // Cycles are refused by a trigger today; files written before it may still hold them.
         "DROP TRIGGER trg_api_collection_folders_no_cycle_update;"
         "UPDATE api_collection_folders SET parent_folder_id = 'x2' WHERE id = 'x1';"
         "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, url, created_at,"
         " updated_at) VALUES ('r1', 'w1', 'R1', 'c1', 'fc', 'GET', 'u', 't', 't'),"
         " ('r2', 'w1', 'R2', 'c1', 'fa', 'GET', 'u', 't', 't'), ('r0', 'w1', 'R0', 'c1', NULL, 'GET', 'u', 't', 't'),"
         " ('rx', 'w1', 'RX', 'c2', 'x2', 'GET', 'u', 't', 't')");
    // Read after the rows are in place, so that the copy carries the stored state and generation.
    // Tests that need a stale binding change a copy of it.
    binding_ = read("A", "w1");
  }

  // An empty view becomes SQL NULL, which is how a test leaves out a parent. Quotes inside the
  // value are not escaped, so the ids used here must not contain any.
  static std::string q(std::string_view v) { return v.empty() ? std::string("NULL") : "'" + std::string(v) + "'"; }

  // Builds the statement without running it. The closing semicolon lets tests join several of
  // them, and the operation id is made of account and entity, so r1 for A gets 'op-Ar1' and the
  // same entity for B gets a different one.
  static std::string intent(std::string_view type, std::string_view id, std::string_view parent,
                            std::string_view status = "pending", std::string_view account = "A") {
    const std::string cloud = "cloud-w1-" + std::string(account);
    return "INSERT INTO cloud_sync_outbox (account_id, local_workspace_id, cloud_workspace_id, entity_type,"
           " entity_id, operation_id, parent_entity_id, operation, canonical_payload_json, content_revision, status,"
           " created_at, updated_at) VALUES (" +
           q(account) + ", 'w1', " + q(cloud) + ", " + q(type) + ", " + q(id) + ", 'op-" + std::string(account) +
           std::string(id) + "', " + q(parent) + ", 'upsert', '{}', 1, " + q(status) + ", 't', 't');";
  }

  // The op argument is what the remote side did, not what the local side wants. A 'delete' widens
  // the scope to what lies below the entity, and the version is what a later keep-local takes as
  // its base.
  static std::string conflict(std::string_view type, std::string_view id, std::string_view parent,
                              std::string_view op = "upsert", std::int64_t version = 3,
                              std::string_view account = "A") {
    const std::string cloud = "cloud-w1-" + std::string(account);
    return "INSERT INTO cloud_sync_entity_state (account_id, cloud_workspace_id, entity_type, entity_id,"
           " server_version, sync_status, conflict_remote_operation, conflict_parent_entity_id, updated_at) VALUES (" +
           q(account) + ", " + q(cloud) + ", " + q(type) + ", " + q(id) + ", " + std::to_string(version) +
           ", 'conflict', " + q(op) + ", " + q(parent) + ", 't');";
  }

  // Reads the conflict back through the repository, so tests pass what the store returns and not a
  // hand-made value. A function with a return value cannot use ASSERT, so a missing conflict is
  // reported as a failure and an empty one is returned.
  SyncConflict stored_conflict(SyncEntityType type, std::string_view id) {
    auto c = repo_->conflict("A", "cloud-w1-A", type, id);
    EXPECT_TRUE(c && *c) << id;
    return c && *c ? **c : SyncConflict{};
  }

  SyncBinding binding_;
};

TEST_F(SyncConflictScopeTest, DescendantsOfFoldersAndCollectionsEndOnCycles) {
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  struct Case {
    SyncEntityType type;
    std::string id;
    Ids expected;
  };
  // From x1 the walk finds x2 and rx and then meets x1 again as a child of x2. It must stop there
  // and leave the starting folder out of its own descendants. Asked for c2, both folders of the
  // cycle are listed. A type without API descendants gives an empty list, not an error.
  for (const Case& c : std::vector<Case>{{SyncEntityType::ApiFolder, "fa", {"fb", "fc", "r1", "r2"}},
                                         {SyncEntityType::ApiFolder, "fc", {"r1"}},
                                         {SyncEntityType::ApiFolder, "x1", {"rx", "x2"}},
                                         {SyncEntityType::ApiCollection, "c2", {"rx", "x1", "x2"}},
                                         {SyncEntityType::ApiCollection, "c1", {"fa", "fb", "fc", "r0", "r1", "r2"}},
                                         {SyncEntityType::SshTask, "c1", {}}}) {
    auto ids = conflict_scope::api_descendant_ids(**conn, binding_, c.type, c.id);
    ASSERT_TRUE(ids) << c.id;
    // The order of the ids is not part of what is checked here, so they are sorted before the
    // comparison.
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, c.expected) << c.id;
  }
  exec("UPDATE api_collection_folders SET deleted_at = 'd' WHERE id = 'fb'");  // soft-deleted rows stay in scope
  // The last argument says that the remote change is a delete. Although fb is now soft-deleted, fc
  // and r1 below it must still be found, or a conflict under a locally deleted folder would be
  // missed.
  auto scope = conflict_scope::hierarchy_scope(**conn, binding_, SyncEntityType::ApiFolder, "fb", true);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->descendant_api_ids, R"(["fc","r1"])");
  // An upsert touches the entity alone, so its scope equals a default-constructed one even though
  // fb has descendants.
  scope = conflict_scope::hierarchy_scope(**conn, binding_, SyncEntityType::ApiFolder, "fb", false);
  ASSERT_TRUE(scope);
  EXPECT_EQ(*scope, conflict_scope::HierarchyScope{});
}

// A remote upsert is held against work on the same entity, whereas a remote delete is also held
// against work below it. Intents count in the statuses pending, in_flight, dead and uncertain, and
// a stored conflict counts without an intent.
TEST_F(SyncConflictScopeTest, LocalWorkCountsInsideTheScopeOfTheRemoteChange) {
  using enum SyncEntityType;
  struct Case {
    std::string name;
    std::string setup;
    SyncEntityType type;
    std::string id;
    bool remote_delete;
    bool expected;
  };
  // Folder cases follow the folder rows: r1 sits in fc, fc in fb and fb in fa, so a delete of fa
  // reaches r1. Environment and task cases match on the parent id stored with the intent or
  // conflict, and SetUp adds no rows for them. The type must fit too: a workspaceVariable with
  // parent e1 is not a child of environment e1.
  const std::vector<Case> cases = {
      {"own intent, upsert", intent("apiFolder", "fa", "c1"), ApiFolder, "fa", false, true},
      {"own intent, delete", intent("apiFolder", "fa", "c1"), ApiFolder, "fa", true, true},
      {"request below, upsert", intent("apiRequest", "r1", "fc"), ApiFolder, "fa", false, false},
      {"request two levels below, delete", intent("apiRequest", "r1", "fc"), ApiFolder, "fa", true, true},
      {"sub-folder in flight, delete", intent("apiFolder", "fb", "fa", "in_flight"), ApiFolder, "fa", true, true},
      {"dead intent", intent("apiRequest", "r1", "fc", "dead"), ApiRequest, "r1", false, true},
      {"uncertain intent", intent("apiRequest", "r1", "fc", "uncertain"), ApiRequest, "r1", false, true},
      {"conflict only", conflict("apiRequest", "r0", "c1"), ApiRequest, "r0", false, true},
      {"collection delete over a request conflict", conflict("apiRequest", "r0", "c1"), ApiCollection, "c1", true,
       true},
      {"request outside the folder", conflict("apiRequest", "r0", "c1"), ApiFolder, "fa", true, false},
      {"cyclic folders", intent("apiRequest", "rx", "x2"), ApiFolder, "x1", true, true},
      {"environment delete", intent("workspaceEnvironmentVariable", "ev1", "e1"), WorkspaceEnvironment, "e1", true,
       true},
      {"environment delete, conflicted variable", conflict("workspaceEnvironmentVariable", "ev1", "e1"),
       WorkspaceEnvironment, "e1", true, true},
      {"another environment", intent("workspaceEnvironmentVariable", "ev1", "e1"), WorkspaceEnvironment, "e2", true,
       false},
      {"single variable delete", intent("workspaceEnvironmentVariable", "ev1", "e1"), WorkspaceEnvironmentVariable,
       "ev2", true, false},
      {"workspace variable is no environment child", intent("workspaceVariable", "v1", "e1"), WorkspaceEnvironment,
       "e1", true, false},
      {"task delete", intent("sshTaskStep", "s1", "t1"), SshTask, "t1", true, true},
      {"task upsert", intent("sshTaskStep", "s1", "t1"), SshTask, "t1", false, false},
      {"another task", intent("sshTaskStep", "s1", "t1"), SshTask, "t2", true, false},
      {"workspace delete", intent("connection", "k1", ""), Workspace, "w1", true, true},
      {"workspace delete over a conflict", conflict("sshTaskStep", "s1", "t1"), Workspace, "w1", true, true},
      {"workspace upsert", intent("connection", "k1", ""), Workspace, "w1", false, false},
      {"another account's intent and conflict",
       intent("apiFolder", "fa", "c1", "pending", "B") + conflict("apiFolder", "fa", "c1", "delete", 3, "B"), Workspace,
       "w1", true, false},
  };
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  for (const auto& c : cases) {
    // The tables are emptied before each case, so an intent from an earlier one cannot turn a
    // false into a true.
    exec("DELETE FROM cloud_sync_outbox; DELETE FROM cloud_sync_entity_state;" + c.setup);
    auto found = conflict_scope::has_local_intent_on(**conn, binding_, c.type, c.id, c.remote_delete);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, c.expected) << c.name;
  }
}

TEST_F(SyncConflictScopeTest, ConflictsOfAScopeComeParentsFirst) {
  // The insert order puts r1 and fc ahead of fb, so a list in row order would name children before
  // their parents. The last conflict belongs to B and lies inside the same folder fa.
  exec(conflict("apiFolder", "fa", "c1", "delete") + conflict("apiRequest", "r1", "fc") +
       conflict("apiFolder", "fc", "fb") + conflict("apiFolder", "fb", "fa") + conflict("apiRequest", "r0", "c1") +
       conflict("workspaceVariable", "v1", "w1") + conflict("apiRequest", "r2", "fa", "upsert", 3, "B"));
  auto conn = repo_->db().acquire();
  ASSERT_TRUE(conn);
  auto ids = [&](const SyncConflict& c) {
    auto list = conflict_scope::conflicts_on(**conn, binding_, c);
    EXPECT_TRUE(list);
    Ids out;
    if (list) {
      for (const auto& s : *list) out.push_back(s.entity_id);
    }
    return out;
  };
  // r0 sits at the root of c1 and v1 is a workspace variable, so neither is reached by a delete of
  // fa.
  EXPECT_EQ(ids(stored_conflict(SyncEntityType::ApiFolder, "fa")), (Ids{"fa", "fb", "fc", "r1"}));
  auto upsert = stored_conflict(SyncEntityType::ApiFolder, "fa");
  // With the remote operation changed to an upsert, the conflicts on fb, fc and r1 drop out, since
  // an upsert of fa does not remove them.
  upsert.conflict_remote_operation = "upsert";
  EXPECT_EQ(ids(upsert), (Ids{"fa"}));
  // The copy keeps the remote operation 'delete' stored for fa, so with the two fields changed it
  // stands for a remote delete of the whole workspace. No conflict is stored for w1 itself, which
  // is why w1 is not in the expected list.
  auto whole = stored_conflict(SyncEntityType::ApiFolder, "fa");
  whole.entity_type = "workspace";
  whole.entity_id = "w1";
  EXPECT_EQ(ids(whole), (Ids{"v1", "fa", "fb", "fc", "r0", "r1"}));  // never B's conflict

  // In turn: no remote operation, an operation that is neither upsert nor delete, and an unknown
  // entity type. Each must be an error, because an empty list would look like a scope without
  // conflicts.
  for (auto [type, operation] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"apiFolder", std::nullopt}, {"apiFolder", "update"}, {"folder", "delete"}}) {
    auto bad = stored_conflict(SyncEntityType::ApiFolder, "fa");
    bad.entity_type = type;
    bad.conflict_remote_operation = operation;
    EXPECT_EQ(conflict_scope::conflicts_on(**conn, binding_, bad).error(), SyncError::InvalidData) << type;
  }
}

// Keep-local over real rows, with intents made by domain commands through the outbox hook.
class SyncKeepLocalTest : public SyncConflictScopeTest {
 protected:
  void SetUp() override {
    SyncConflictScopeTest::SetUp();
    // The bus works on the repository's own database, so the intents its hook writes are the ones
    // keep_local finds and replaces.
    auto bus = bus::CommandBus::from_db_with_extensions(repo_->db(),
                                                        bus::CommandBusExtensions({make_sync_outbox_hook(deps_)}));
    ASSERT_TRUE(bus) << bus.error().message();
    bus_.emplace(std::move(*bus));
  }

  std::string outbox(std::string_view id) {
    return cell("SELECT operation || '|' || operation_id || '|' || status || '|' || attempt_count || '|' ||"
                " base_version || '|' || content_revision || '|' || ifnull(parent_entity_id, '-') || '|' ||"
                " ifnull(canonical_payload_json, '-') || '|' || ifnull(deleted_at, '-')"
                " FROM cloud_sync_outbox WHERE entity_id = '" +
                std::string(id) + "'");
  }
  std::string revision(std::string_view table, std::string_view id) {
    return cell("SELECT revision FROM " + std::string(table) + " WHERE id = '" + std::string(id) + "'");
  }
  // The inner select puts the rows in id order before they are joined, which gives the tests a
  // fixed text to compare.
  std::string states() {
    return cell("SELECT group_concat(entity_id || ':' || sync_status, ' ') FROM"
                " (SELECT * FROM cloud_sync_entity_state ORDER BY entity_id)");
  }

  // The hook has its own id counter, apart from ids_ below. Intents made by bus commands therefore
  // do not use up ids_, and the first keep_local of a test still starts at 'new-1'.
  SyncDependencies deps_{std::make_shared<FixedClock>(kNow), std::make_shared<CountingIds>("new-")};
  CountingIds ids_{"new-"};
  FixedClock clock_{kNow};
  std::optional<bus::CommandBus> bus_;
};

TEST_F(SyncKeepLocalTest, KeepingALocalFolderRequeuesEveryConflictOfTheDeletedTree) {
  // The update has no WHERE clause and so must come right after the insert of r1's intent, the one
  // outbox row. It gives that intent a higher base version (12 against 9), used-up attempts and an
  // old content revision, all of which must be gone afterwards.
  exec("UPDATE api_collection_folders SET deleted_at = 'gone-at', revision = revision + 1 WHERE id = 'fb';" +
       intent("apiRequest", "r1", "fc", "dead") +
       "UPDATE cloud_sync_outbox SET base_version = 12, attempt_count = 4, last_error = 'x', content_revision = 0;" +
       conflict("apiFolder", "fa", "c1", "delete", 7) + conflict("apiFolder", "fb", "fa", "upsert", 5) +
       conflict("apiRequest", "r1", "fc", "upsert", 9) + conflict("apiRequest", "r0", "c1", "upsert", 4));
  // One call settles fa, fb and r1, because the conflict on fa is a remote delete. fc lies in the
  // same tree but has no conflict, so it is not queued.
  ASSERT_TRUE(repo_->keep_local(binding_, stored_conflict(SyncEntityType::ApiFolder, "fa"), ids_, clock_));

  const std::string now(kNowText);
  const std::string revision_fa = revision("api_collection_folders", "fa");
  // The base version 7 comes from the conflict and the content revision from the folder row. The
  // two dashes show that neither payload nor deletion time is stored for API entities.
  EXPECT_EQ(outbox("fa"), "upsert|new-1|pending|0|7|" + revision_fa + "|c1|-|-");
  const std::string revision_fb = revision("api_collection_folders", "fb");
  // fb was soft-deleted locally, so keeping the local side means sending a delete, even though the
  // remote change was an upsert.
  EXPECT_EQ(outbox("fb"), "delete|new-2|pending|0|5|" + revision_fb + "|fa|-|-");
  // The dead intent is replaced and based on the conflict's version, not its own higher one.
  const std::string revision_r1 = revision("api_requests", "r1");
  EXPECT_EQ(outbox("r1"), "upsert|new-3|pending|0|9|" + revision_r1 + "|fc|-|-");
  EXPECT_EQ(outbox("r0"), "<none>");
  // r0 is outside the tree of fa and keeps its conflict, which in turn holds the binding in its
  // conflict state.
  EXPECT_EQ(states(), "fa:synced fb:synced r0:conflict r1:synced");
  EXPECT_EQ(read("A", "w1").state, "conflict");  // a conflict of the workspace remains

  ASSERT_TRUE(repo_->keep_local(binding_, stored_conflict(SyncEntityType::ApiRequest, "r0"), ids_, clock_));
  const std::string revision_r0 = revision("api_requests", "r0");
  EXPECT_EQ(outbox("r0"), "upsert|new-4|pending|0|4|" + revision_r0 + "|c1|-|-");
  const auto after = read("A", "w1");
  // With r0 settled no conflict is left, and only then does the binding move on from 'conflict'.
  EXPECT_EQ(after.state, "reconciling");
  EXPECT_EQ(after.last_error, std::nullopt);
}

TEST_F(SyncKeepLocalTest, WorkspaceLevelEntitiesAreReadAgainWithTheirPayload) {
  // The input does not set the secret flag. The checks below expect the stored variable to be
  // secret all the same, so its value must not reach the payload.
  const core::models::WorkspaceVariableInput input{.key = "api_token",  // judged sensitive by its name
                                                   .value = "abc"};
  auto variable = bus::WorkspaceCommands(*bus_).workspace_variable_create("w1", input);
  ASSERT_TRUE(variable) << variable.error().message();
  auto environment = bus::WorkspaceCommands(*bus_).workspace_environment_create("w1", "Staging");
  ASSERT_TRUE(environment) << environment.error().message();
  // The environment is deleted by plain SQL and not through the bus, so an intent from its
  // creation would still describe a live row. keep_local has to read the row again to queue a
  // delete.
  exec("UPDATE workspace_environments SET deleted_at = 'gone-at', revision = revision + 1 WHERE id = '" +
       environment->id + "';" + conflict("workspaceVariable", variable->id, "w1", "upsert", 3) +
       conflict("workspaceEnvironment", environment->id, "w1", "upsert", 6));

  ASSERT_TRUE(
      repo_->keep_local(binding_, stored_conflict(SyncEntityType::WorkspaceVariable, variable->id), ids_, clock_));
  // The payload follows the parent in this text, so the start is compared exactly and the payload
  // is searched for single fields.
  const std::string v = outbox(variable->id);
  EXPECT_TRUE(v.starts_with("upsert|new-1|pending|0|3|" + revision("workspace_variables", variable->id) + "|w1|")) << v;
  EXPECT_NE(v.find(R"("isSecret":true)"), std::string::npos) << v;
  EXPECT_NE(v.find(R"("value":null)"), std::string::npos) << v;
  // The search covers the whole row, so the value may not turn up under another field either.
  EXPECT_EQ(v.find("abc"), std::string::npos) << v;

  ASSERT_TRUE(repo_->keep_local(binding_, stored_conflict(SyncEntityType::WorkspaceEnvironment, environment->id), ids_,
                                clock_));
  const std::string revision_environment = revision("workspace_environments", environment->id);
  // Unlike the API folders above, a deleted environment carries its deletion time in the intent.
  // The payload stays empty, as there is no content left to send.
  EXPECT_EQ(outbox(environment->id), "delete|new-2|pending|0|6|" + revision_environment + "|w1|-|gone-at");
}

TEST_F(SyncKeepLocalTest, AFailedKeepLocalLeavesEverythingAsItWas) {
  // The remote delete of the workspace takes every conflict into one run; the failing one
  // (a request) comes after the workspace and its folders have been queued.
  struct Case {
    std::string name;
    std::string setup;
    std::int64_t generation_shift;
    SyncError error;
  };
  // r2 exists but its conflict has a NULL parent. r9 has a parent but no row in api_requests. The
  // last case passes generation 5 while the store holds 4, which must be refused as a change of
  // account.
  const std::vector<Case> cases = {
      {"request conflict without a parent", conflict("apiRequest", "r2", ""), 0, SyncError::InvalidData},
      {"local row gone", conflict("apiRequest", "r9", "fa"), 0, SyncError::StorageFailed},
      {"binding switched", "", 1, SyncError::AccountChanged},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM cloud_sync_outbox; DELETE FROM cloud_sync_entity_state;" +
         conflict("workspace", "w1", "", "delete", 2) + conflict("apiFolder", "fa", "c1", "delete", 7) +
         conflict("apiFolder", "fb", "fa", "upsert", 5) + c.setup);
    auto binding = binding_;
    binding.generation += c.generation_shift;
    // The conflict itself is valid in each case, so the failure comes from another conflict in the
    // run or from the binding.
    auto kept = repo_->keep_local(binding, stored_conflict(SyncEntityType::Workspace, "w1"), ids_, clock_);
    ASSERT_FALSE(kept) << c.name;
    EXPECT_EQ(kept.error(), c.error) << c.name;
    // w1, fa and fb come before the failing request, so a zero here shows that their intents were
    // rolled back with it. The same holds for the entity states and the binding below.
    EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_outbox"), "0") << c.name;
    EXPECT_EQ(cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status = 'synced'"), "0") << c.name;
    EXPECT_EQ(read("A", "w1").state, "conflict") << c.name;
  }
  exec("DELETE FROM cloud_sync_entity_state WHERE entity_id = 'r9'");
  // The conflicts on w1, fa and fb are still there from the last case. The same call now succeeds
  // with the unchanged binding, so the failed runs left nothing that blocks a retry.
  ASSERT_TRUE(repo_->keep_local(binding_, stored_conflict(SyncEntityType::Workspace, "w1"), ids_, clock_));
  // The failed runs may have used up ids, so the numbers are not fixed and only their order is
  // checked. substr from position 5 cuts off 'new-', and the cast sorts by number, since as text
  // 'new-10' would come before 'new-9'.
  EXPECT_EQ(cell("SELECT group_concat(entity_id || ':' || operation, ' ') FROM"
                 " (SELECT * FROM cloud_sync_outbox ORDER BY CAST(substr(operation_id, 5) AS INTEGER))"),
            "w1:upsert fa:upsert fb:upsert");
  EXPECT_EQ(read("A", "w1").state, "reconciling");
}

TEST_F(SyncConflictScopeTest, ASkippedRemoteChangeIsAPermanentRemoteEvent) {
  // The skip is reported by code, entity and phase. No request or operation belongs to it, so the
  // request id, HTTP status, operation id and operation index must stay NULL, shown as dashes in
  // the text below.
  ASSERT_TRUE(repo_->record_remote_skip("A", "cloud-w1-A", "remote_entity_compatibility_deferred", "sshTask", "t1",
                                        SyncPhase::Snapshot, kNow));
  EXPECT_EQ(
      cell("SELECT category || '|' || error_code || '|' || source || '|' || ifnull(request_id, '-') || '|' ||"
           " ifnull(http_status, '-') || '|' || phase || '|' || ifnull(operation_id, '-') || '|' ||"
           " ifnull(operation_index, '-') || '|' || entity_type || '|' || entity_id || '|' || occurred_at"
           " FROM cloud_sync_diagnostics"),
      "permanent|remote_entity_compatibility_deferred|remote|-|-|snapshot|-|-|sshTask|t1|" + std::string(kNowText));
}

}  // namespace
}  // namespace ostrel::sync
