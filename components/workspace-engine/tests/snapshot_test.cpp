// Domain snapshots of the four workspace kinds: live records, tombstones, lookups scoped to
// the workspace, the kind checks, and secret values that never leave.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>

#include "ostrel/core/json.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

// These differ from one another and from the date add_workspace writes, so a snapshot that mixed
// up its time columns would fail the whole-struct comparisons below.
constexpr const char* kCreated = "2025-02-01T10:00:00+00:00";
constexpr const char* kUpdated = "2025-02-02T10:00:00+00:00";
// The fraction of a second matters: the tests store this text and expect the same constant in the
// tombstone, so a read that rewrote or rounded the time would fail.
constexpr const char* kDeleted = "2025-03-01T00:00:00.5+00:00";

class SnapshotTest : public EngineTest {
 protected:
  // The base SetUp has to run first, because it opens the database and fills main_id, which this
  // insert binds. The row's sort order 3 and revision 4 come back in the live environment test,
  // and its id 'env' is the parent that the environment variables below are stored under.
  void SetUp() override {
    EngineTest::SetUp();
    exec("INSERT INTO workspace_environments (id, workspace_id, name, sort_order, created_at, updated_at, revision) "
         "VALUES ('env', ?1, 'Staging', 3, ?2, ?3, 4)",
         {main_id, kCreated, kUpdated});
  }

  // What a test chooses about a stored variable; add_variable fixes the other columns. Leaving
  // deleted_at unset stores a live row, setting it stores a tombstone.
  struct VariableRow {
    std::string id;
    std::string key;
    std::string value;
    bool is_secret = false;
    std::optional<std::string> deleted_at{};
  };
  // Writes straight to the table, so nothing checks or alters the value on its way in. With an
  // environment the row goes to the environment's variables, without one to the workspace's.
  // Disabled, 'about', sort order 7 and revision 5 are the same in both branches, and the expected
  // snapshots and tombstones repeat them, so a change here must be made there too.
  void add_variable(const VariableRow& v, std::optional<std::string> environment = {}) {
    if (environment) {
      exec("INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, value, is_secret, "
           "is_enabled, description, sort_order, created_at, updated_at, deleted_at, revision) VALUES "
           "(?1, ?2, ?3, ?4, ?5, ?6, 0, 'about', 7, ?7, ?8, ?9, 5)",
           {v.id, main_id, *environment, v.key, v.value, v.is_secret, kCreated, kUpdated, Param(v.deleted_at)});
    } else {
      // There is no environment_id here, so the parameters after the workspace id sit one place
      // lower than in the other branch: is_secret is ?5 instead of ?6, deleted_at ?8 instead of
      // ?9.
      exec("INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, is_enabled, description, "
           "sort_order, created_at, updated_at, deleted_at, revision) VALUES "
           "(?1, ?2, ?3, ?4, ?5, 0, 'about', 7, ?6, ?7, ?8, 5)",
           {v.id, main_id, v.key, v.value, v.is_secret, kCreated, kUpdated, Param(v.deleted_at)});
    }
  }

  // The workspace is fixed to main_id. Tests that need another workspace in the key call
  // DomainEntityKey::make themselves.
  DomainEntityKey key(DomainEntityType type, const std::string& id, std::optional<std::string> parent = {}) {
    auto k = DomainEntityKey::make(type, main_id, id);
    k.parent_entity_id = std::move(parent);
    return k;
  }
  // Goes through the service built in SetUp. Tests that need a certain connection or transaction
  // call the static read_snapshot_on instead.
  core::Result<DomainSnapshot> read(const DomainEntityKey& k) { return service->read_snapshot(k); }
};

TEST_F(SnapshotTest, WorkspaceReadsLiveDeletedAndRefusesAForeignEntityId) {
  // is_default and last_opened_at are changed as well, though the expected snapshot names neither.
  // The statement leaves updated_at alone, so both times expected below are still the default date
  // of WorkspaceRow.
  exec("UPDATE workspaces SET environment_type = 'prod', mcp_policy = 'guarded', revision = 6, is_default = 1, "
       "last_opened_at = ?2 WHERE id = ?1",
       {main_id, kUpdated});
  const auto live = key(DomainEntityType::Workspace, main_id);
  ASSERT_OK_AND_ASSIGN(auto snapshot, read(live));
  EXPECT_EQ(snapshot, DomainSnapshot(core::domain::WorkspaceSnapshot{
                          .id = main_id,
                          .name = "Main",
                          .environment_type = "prod",
                          .mcp_policy = "guarded",
                          .created_at = "2025-01-01T00:00:00+00:00",
                          .updated_at = "2025-01-01T00:00:00+00:00",
                          .revision = 6,
                      }));

  // Revision moves from 6 to 7 together with the deletion, so the tombstone has to take its
  // revision from the row as it is now.
  exec("UPDATE workspaces SET deleted_at = ?2, revision = 7 WHERE id = ?1", {main_id, kDeleted});
  auto parented = live;
  // A workspace key needs no parent to be found, yet the tombstone must hand back the key exactly
  // as it was asked, with this arbitrary parent in it.
  parented.parent_entity_id = "anything";
  ASSERT_OK_AND_ASSIGN(auto gone, read(parented));
  EXPECT_EQ(gone, DomainSnapshot(TombstoneSnapshot{parented, kDeleted, 7}));

  // The check comes before the read: it holds for ids that differ only in case, and for
  // ids that exist nowhere.
  std::string upper = main_id;
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [workspace_id, entity_id] :
       std::vector<std::pair<std::string, std::string>>{{main_id, upper}, {"nowhere", "other"}}) {
    auto refused = read(DomainEntityKey::make(DomainEntityType::Workspace, workspace_id, entity_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(refused.error().text(), "workspace snapshot key must use the workspace id as entity id");
  }
  // Here the two ids agree, so the key passes the check and the lookup itself fails. That is why
  // the kind is NotFound, where the mismatched pair with the same workspace id gave Validation.
  auto missing = read(DomainEntityKey::make(DomainEntityType::Workspace, "nowhere", "nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "workspace");
}

TEST_F(SnapshotTest, SensitiveVariablesAreRedactedAndMarked) {
  // value and secret are what the snapshot must report, which can differ from what row stores: a
  // row with is_secret false may still have to come back marked as secret.
  struct Case {
    const char* name;
    VariableRow row;
    SnapshotVariableValue value;
    bool secret;
  };
  // Three separate grounds for redaction, one per row: the stored flag, a sensitive key with the
  // flag off, and a secret reference in the middle of a longer value with the flag off. The last
  // two rows are the other side: ordinary text passes through, and an empty value stays a plain
  // empty string instead of turning into a redacted one.
  const std::vector<Case> cases = {
      {"stored secret", {"v1", "HOST", "s3cr3t-canary-1", true}, SnapshotVariableValue::secret_redacted(), true},
      {"sensitive key", {"v2", "api_key", "s3cr3t-canary-2", false}, SnapshotVariableValue::secret_redacted(), true},
      {"reference value",
       {"v3", "REGION", "x @ostrel-secret:abc s3cr3t-canary-3", false},
       SnapshotVariableValue::secret_redacted(),
       true},
      {"plain", {"v4", "BASE_URL", "example.test", false}, SnapshotVariableValue::plain("example.test"), false},
      {"empty plain", {"v5", "PATH_PREFIX", "", false}, SnapshotVariableValue::plain(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariableRow ws_row = c.row;
    VariableRow env_row = c.row;
    // The two rows get different ids, such as v1 and ev1, so a read that went to the wrong table
    // would not find its row.
    env_row.id = "e" + env_row.id;
    add_variable(ws_row);
    add_variable(env_row, "env");

    // The fields both kinds of variable snapshot have, as the rows above give them.
    auto expected = [&]<class Snapshot>(std::type_identity<Snapshot>, const VariableRow& row) {
      // One initializer serves both snapshot types because they name these members alike and in
      // the same order; the type_identity argument only carries the type. Value and secret flag
      // come from the case, not from the row, since the row holds the text that must not appear.
      return Snapshot{.id = row.id,
                      .workspace_id = main_id,
                      .key = row.key,
                      .value = c.value,
                      .is_secret = c.secret,
                      .is_enabled = false,
                      .description = "about",
                      .sort_order = 7,
                      .created_at = kCreated,
                      .updated_at = kUpdated,
                      .revision = 5};
    };
    ASSERT_OK_AND_ASSIGN(auto ws_snapshot, read(key(DomainEntityType::WorkspaceVariable, ws_row.id)));
    EXPECT_EQ(ws_snapshot,
              DomainSnapshot(expected(std::type_identity<core::domain::WorkspaceVariableSnapshot>{}, ws_row)));
    ASSERT_OK_AND_ASSIGN(auto env_snapshot,
                         read(key(DomainEntityType::WorkspaceEnvironmentVariable, env_row.id, "env")));
    auto env_expected = expected(std::type_identity<core::domain::WorkspaceEnvironmentVariableSnapshot>{}, env_row);
    // The environment id is the one field the shared initializer leaves out, as a workspace
    // variable has none.
    env_expected.environment_id = "env";
    EXPECT_EQ(env_snapshot, DomainSnapshot(env_expected));
    // What the snapshot writes for sync and bundles holds no trace of the secret.
    for (const auto& json :
         {core::json::to_canonical_string(std::get<core::domain::WorkspaceVariableSnapshot>(ws_snapshot).serialize()),
          core::json::to_canonical_string(
              std::get<core::domain::WorkspaceEnvironmentVariableSnapshot>(env_snapshot).serialize())}) {
      // The stored secrets share this prefix and differ in their last digit, so one search covers
      // the three of them. The reference marker needs its own search, because a partly cleaned
      // value could lose the canary and keep the marker.
      EXPECT_EQ(json.find("s3cr3t-canary"), std::string::npos) << json;
      EXPECT_EQ(json.find("@ostrel-secret:"), std::string::npos) << json;
    }
  }
}

TEST_F(SnapshotTest, DeletedRowsReadAsTombstones) {
  add_variable({"v", "HOST", "x", false, kDeleted});
  add_variable({"ev", "HOST", "x", false, kDeleted}, "env");
  // Revision 9 sets this row apart from the variables, which add_variable stores with revision 5.
  exec("INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at, deleted_at, revision) "
       "VALUES ('gone-env', ?1, 'Old', ?2, ?2, ?3, 9)",
       {main_id, kCreated, kDeleted});

  // Variables and environments: the key as asked, parent included.
  for (const auto& k :
       {key(DomainEntityType::WorkspaceVariable, "v"), key(DomainEntityType::WorkspaceVariable, "v", "stray-parent"),
        key(DomainEntityType::WorkspaceEnvironment, "gone-env", "stray-parent")}) {
    ASSERT_OK_AND_ASSIGN(auto snapshot, read(k));
    // The expected revision follows the stored row: 9 from the insert above for the environment, 5
    // from add_variable for both variable keys.
    const std::int64_t revision = k.entity_type == DomainEntityType::WorkspaceEnvironment ? 9 : 5;
    EXPECT_EQ(snapshot, DomainSnapshot(TombstoneSnapshot{k, kDeleted, revision}));
  }
  // An environment variable's tombstone names its stored environment, whatever was asked.
  for (const std::optional<std::string>& parent : {std::optional<std::string>(), std::optional<std::string>("other")}) {
    // The parent does not narrow the lookup either: asking with 'other' still finds the row stored
    // under 'env' instead of reporting it as missing.
    ASSERT_OK_AND_ASSIGN(auto snapshot, read(key(DomainEntityType::WorkspaceEnvironmentVariable, "ev", parent)));
    EXPECT_EQ(snapshot, DomainSnapshot(TombstoneSnapshot{
                            key(DomainEntityType::WorkspaceEnvironmentVariable, "ev", "env"), kDeleted, 5}));
  }
}

TEST_F(SnapshotTest, LiveEnvironmentAndUncommittedChangesOfTheCallersTransaction) {
  ASSERT_OK_AND_ASSIGN(auto env, read(key(DomainEntityType::WorkspaceEnvironment, "env")));
  EXPECT_EQ(env, DomainSnapshot(core::domain::WorkspaceEnvironmentSnapshot{
                     .id = "env",
                     .workspace_id = main_id,
                     .name = "Staging",
                     .sort_order = 3,
                     .created_at = kCreated,
                     .updated_at = kUpdated,
                     .revision = 4,
                 }));

  add_variable({"v", "HOST", "old", false});
  auto tx = db->begin_immediate();
  ASSERT_TRUE(tx);
  ASSERT_OK((*tx)->execute("UPDATE workspace_variables SET value = 'new', revision = revision + 1 WHERE id = 'v'"));
  // The read is given the open transaction, which has not been committed, so it must run on that
  // same connection to see the update. Another connection would still see the value 'old'.
  ASSERT_OK_AND_ASSIGN(auto inside,
                       WorkspaceService::read_snapshot_on(**tx, key(DomainEntityType::WorkspaceVariable, "v")));
  const auto& variable = std::get<core::domain::WorkspaceVariableSnapshot>(inside);
  EXPECT_EQ(variable.value, SnapshotVariableValue::plain("new"));
  // add_variable stored revision 5 and the update added one.
  EXPECT_EQ(variable.revision, 6);
}

TEST_F(SnapshotTest, MissingRowsAndRowsOfAnotherWorkspaceAreNotFound) {
  // The second workspace gets one live row of each kind, so the refusals below cannot come from a
  // deletion or an empty table.
  const std::string other = add_workspace("Other");
  exec("INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at) "
       "VALUES ('other-env', ?1, 'Elsewhere', ?2, ?2)",
       {other, kCreated});
  exec("INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES ('ov', ?1, 'K', ?2, ?2)",
       {other, kCreated});
  exec("INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, created_at, updated_at) "
       "VALUES ('oev', ?1, 'other-env', 'K', ?2, ?2)",
       {other, kCreated});
  struct Case {
    DomainEntityType type;
    const char* id;
    const char* text;
  };
  // Each kind is asked for twice: for a row that exists in the other workspace and for an id that
  // exists nowhere. Both must give the same error, so a caller cannot learn from it that the id is
  // in use elsewhere.
  for (const auto& c : std::vector<Case>{
           {DomainEntityType::WorkspaceVariable, "ov", "workspace variable"},
           {DomainEntityType::WorkspaceVariable, "none", "workspace variable"},
           {DomainEntityType::WorkspaceEnvironment, "other-env", "workspace environment"},
           {DomainEntityType::WorkspaceEnvironment, "none", "workspace environment"},
           {DomainEntityType::WorkspaceEnvironmentVariable, "oev", "workspace environment variable"},
           {DomainEntityType::WorkspaceEnvironmentVariable, "none", "workspace environment variable"},
       }) {
    SCOPED_TRACE(c.id);
    // key() puts main_id into the key, which makes the ids of the other workspace foreign here.
    auto missing = read(key(c.type, c.id));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().text(), c.text);
  }
}

TEST_F(SnapshotTest, OtherKindsAreRefusedBeforeAnyRead) {
  // On a database without tables any statement would fail: the refusal must come first.
  auto bare = core::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(bare);
  struct Case {
    DomainEntityType type;
    const char* text;
  };
  // The text names the service that does own the kind. The three API kinds share one text and the
  // two SSH kinds another, so a new kind in either group belongs with its neighbours.
  for (const auto& c : std::vector<Case>{
           {DomainEntityType::Connection, "connection snapshots must be read through a connection domain service"},
           {DomainEntityType::ApiCollection, "API snapshots must be read through the API domain service"},
           {DomainEntityType::ApiFolder, "API snapshots must be read through the API domain service"},
           {DomainEntityType::ApiRequest, "API snapshots must be read through the API domain service"},
           {DomainEntityType::SshTask, "SSH Task snapshots must be read through the SSH domain service"},
           {DomainEntityType::SshTaskStep, "SSH Task snapshots must be read through the SSH domain service"},
       }) {
    // The static function takes the connection as an argument; the service member is bound to the
    // migrated database and could not be pointed at this empty one.
    auto refused = WorkspaceService::read_snapshot_on(*bare, key(c.type, "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(refused.error().text(), c.text);
  }
}

}  // namespace
}  // namespace ostrel::workspace
