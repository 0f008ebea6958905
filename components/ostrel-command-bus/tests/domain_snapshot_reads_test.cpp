// Domain snapshot reads through the bus: each kind reaches its engine's reader and comes
// back unchanged; connection keys are checked and routed by their stored type.
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

// Fills one workspace with entities, some through the workspace commands and the rest as plain
// rows, and reads them back as snapshots. The main check is a comparison:
// bus->read_domain_snapshot() has to give what engine_read() gets from the owning engine directly,
// for values and for errors alike. Connections are the special case, since SSH and database
// connections share one entity type and the stored type decides which reader answers. A separate
// test covers the connection keys and stored types that are refused.
constexpr const char* kOld = "2024-01-01T00:00:00+00:00";

class DomainSnapshotReadsTest : public BusTest {
 protected:
  void SetUp() override {
    // main_id and the bus come from the base fixture, so its setup has to run before they are
    // used.
    BusTest::SetUp();
    ws = main_id;
    variable = bus::WorkspaceCommands(*bus).workspace_variable_create(ws, input("HOST", "example.test")).value().id;
    environment = bus::WorkspaceCommands(*bus).workspace_environment_create(ws, "Staging").value().id;
    // The value must not come back in a snapshot: EachKindIsAnsweredByItsEngine expects it
    // redacted.
    environment_variable = bus::WorkspaceCommands(*bus)
                               .workspace_environment_variable_create(ws, environment, input("TOKEN", "canary-token"))
                               .value()
                               .id;
    // From here on parents are inserted before their children (collection, folder, request, then
    // task, step), so each id a row refers to already exists.
    exec("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES ('c1', ?1, 'C', ?2, ?2)",
         {Param(ws), Param(kOld)});
    exec("INSERT INTO api_collection_folders (id, workspace_id, collection_id, name, created_at, updated_at) VALUES "
         "('f1', ?1, 'c1', 'F', ?2, ?2)",
         {Param(ws), Param(kOld)});
    exec("INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, url, created_at, "
         "updated_at) VALUES ('r1', ?1, 'R', 'c1', 'f1', 'GET', 'https://example.test', ?2, ?2)",
         {Param(ws), Param(kOld)});
    exec("INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at) VALUES ('t1', ?1, 'T', ?2, ?2)",
         {Param(ws), Param(kOld)});
    // The config holds a path of the local machine, which the snapshot has to leave out.
    exec("INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, config_json, created_at, "
         "updated_at) VALUES ('s1', ?1, 't1', 'S', 'upload', 0, ?2, ?3, ?3)",
         {Param(ws), Param(R"({"localPath":"/home/me/file","remotePath":"/srv/file"})"), Param(kOld)});
    add_connection(ws, {.type = "ssh", .id = "ssh-1"});
    add_connection(ws, {.type = "database", .id = "db-1"});
    add_connection(ws, {.type = "ssh", .id = "ssh-gone"});
    // A soft delete: the row stays with deleted_at set. The revision of 2 is what the tombstone
    // has to report later.
    exec("UPDATE connections SET deleted_at = ?1, revision = 2 WHERE id = 'ssh-gone'", {Param(kOld)});
  }

  DomainEntityKey key(DomainEntityType type, const std::string& id, std::optional<std::string> parent = {}) const {
    auto k = DomainEntityKey::make(type, ws, id);
    // Assigned even when no parent was passed, so the key then has none.
    k.parent_entity_id = std::move(parent);
    return k;
  }

  // What the owning engine answers on a connection of its own.
  core::Result<DomainSnapshot> engine_read(const DomainEntityKey& k, bool database_connection) {
    auto conn = bus->pool().acquire();
    if (!conn) return core::fail(conn.error());
    switch (k.entity_type) {
      case DomainEntityType::ApiCollection:
      case DomainEntityType::ApiFolder:
      case DomainEntityType::ApiRequest:
        return bus->api_client().read_domain_snapshot_on(**conn, k);
      case DomainEntityType::SshTask:
      case DomainEntityType::SshTaskStep:
        return ssh::SshService::read_task_domain_snapshot_on(**conn, k);
      case DomainEntityType::Connection:
        // The key looks the same for both types, so the caller has to say which reader is right.
        // The flag has no effect on other kinds.
        return database_connection ? db::DatabaseService::read_connection_domain_snapshot_on(**conn, k)
                                   : ssh::SshService::read_connection_domain_snapshot_on(**conn, k);
      // Covers the workspace itself, its variables, its environments and their variables.
      default:
        return workspace::WorkspaceService::read_snapshot_on(**conn, k);
    }
  }

  // Ids given out by the create commands, kept to build keys with. The rows inserted by hand have
  // fixed ids such as "c1" and "t1".
  std::string ws;
  std::string variable;
  std::string environment;
  std::string environment_variable;
};

TEST_F(DomainSnapshotReadsTest, EachKindIsAnsweredByItsEngine) {
  struct Case {
    DomainEntityKey key;
    std::size_t alternative;  // index in DomainSnapshot
    bool database_connection = false;
  };
  // cases[2] and cases.back() are used by position further down, so a new case must not move the
  // database connection or the deleted one.
  const std::vector<Case> cases = {
      {key(DomainEntityType::Workspace, ws), 0},
      {key(DomainEntityType::Connection, "ssh-1"), 1},
      {key(DomainEntityType::Connection, "db-1"), 1, true},
      {key(DomainEntityType::WorkspaceVariable, variable), 2},
      {key(DomainEntityType::WorkspaceEnvironment, environment), 3},
      {key(DomainEntityType::WorkspaceEnvironmentVariable, environment_variable, environment), 4},
      {key(DomainEntityType::ApiCollection, "c1"), 5},
      {key(DomainEntityType::ApiFolder, "f1", "c1"), 6},
      {key(DomainEntityType::ApiRequest, "r1", "f1"), 7},
      {key(DomainEntityType::SshTask, "t1"), 8},
      {key(DomainEntityType::SshTaskStep, "s1", "t1"), 9},
      // A soft-deleted SSH connection is still found and handed to the SSH reader.
      {key(DomainEntityType::Connection, "ssh-gone"), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.entity_id);
    auto read = bus->read_domain_snapshot(c.key);
    ASSERT_TRUE(read) << read.error().message();
    // Comparing with the engine alone would also pass if both sides returned the same wrong kind;
    // the index pins the kind itself.
    EXPECT_EQ(read->index(), c.alternative);
    auto direct = engine_read(c.key, c.database_connection);
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(*read, *direct);
  }

  // Spot checks of what the engines did: the connection types, the secret, the local path.
  EXPECT_EQ(std::get<core::domain::ConnectionSnapshot>(*bus->read_domain_snapshot(cases[2].key)).connection_type,
            "database");
  // The keys of this read and of the step below leave out the parent that the cases above give,
  // and both reads still succeed: a parent is optional here.
  const auto token = std::get<core::domain::WorkspaceEnvironmentVariableSnapshot>(
      *bus->read_domain_snapshot(key(DomainEntityType::WorkspaceEnvironmentVariable, environment_variable)));
  EXPECT_TRUE(token.is_secret);
  EXPECT_EQ(token.value, core::domain::SnapshotVariableValue::secret_redacted());
  const auto step =
      std::get<core::domain::SshTaskStepSnapshot>(*bus->read_domain_snapshot(key(DomainEntityType::SshTaskStep, "s1")));
  // Searches the whole JSON text, so the path is found in whatever field it might turn up.
  EXPECT_EQ(core::json::to_canonical_string(step.config_json).find("/home/me"), std::string::npos);
  // std::get throws on any other alternative, so this also proves that the deleted connection came
  // back as a tombstone and not as a live snapshot.
  EXPECT_EQ(std::get<core::domain::TombstoneSnapshot>(*bus->read_domain_snapshot(cases.back().key)).revision, 2);
}

TEST_F(DomainSnapshotReadsTest, ConnectionKeysAreCheckedBeforeRouting) {
  const std::string other = add_workspace("Other");
  // Exists, but in the other workspace, while key() fills in ws.
  add_connection(other, {.type = "ssh", .id = "foreign"});
  add_connection(ws, {.type = "ssh", .id = "odd-type"});
  {
    // A stored type the schema would refuse: written with the check switched off.
    auto conn = db->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script("PRAGMA ignore_check_constraints = ON; "
                                     "UPDATE connections SET connection_type = 'SSH' WHERE id = 'odd-type'; "
                                     "PRAGMA ignore_check_constraints = OFF;"));
  }
  const std::string malformed =
      "connection domain key must use entity type Connection without a parent and include ids";
  auto blank_workspace = key(DomainEntityType::Connection, "ssh-1");
  // Set by hand because key() always fills in ws. A single blank is not an empty string, so the
  // check has to treat blank ids as missing.
  blank_workspace.workspace_id = " ";
  struct Case {
    DomainEntityKey key;
    ErrorKind kind;
    std::string text;
  };
  // The first three keys are malformed in themselves and share one message. "foreign" is reported
  // as an ownership mismatch and not as missing. "odd-type" is a valid key whose stored row is at
  // fault, hence Config; "SSH" does not pass for "ssh", so the type is compared with its case.
  const std::vector<Case> cases = {
      {key(DomainEntityType::Connection, "ssh-1", "parent"), ErrorKind::Validation, malformed},
      {blank_workspace, ErrorKind::Validation, malformed},
      {key(DomainEntityType::Connection, " "), ErrorKind::Validation, malformed},
      {key(DomainEntityType::Connection, "none"), ErrorKind::NotFound, "connection"},
      {key(DomainEntityType::Connection, "foreign"), ErrorKind::Validation,
       "connection domain key workspace ownership mismatch"},
      {key(DomainEntityType::Connection, "odd-type"), ErrorKind::Config, "unsupported stored connection type: SSH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = bus->read_domain_snapshot(c.key);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), c.kind);
    EXPECT_EQ(read.error().text(), c.text);
  }
}

TEST_F(DomainSnapshotReadsTest, EngineErrorsPassThroughUnchanged) {
  // The keys reach all three engines behind the non-connection kinds: API client, SSH service and
  // workspace service. The last one names a workspace entity whose id differs from the workspace
  // it is looked up in.
  for (const auto& k : {key(DomainEntityType::ApiRequest, "missing"), key(DomainEntityType::SshTaskStep, "missing"),
                        key(DomainEntityType::WorkspaceVariable, "missing"),
                        DomainEntityKey::make(DomainEntityType::Workspace, ws, "not-the-workspace")}) {
    SCOPED_TRACE(k.entity_id);
    auto read = bus->read_domain_snapshot(k);
    auto direct = engine_read(k, false);
    ASSERT_FALSE(read);
    ASSERT_FALSE(direct);
    // Compared with the engine's own error and not with fixed texts: an engine may reword its
    // message, but the bus may not wrap or replace it.
    EXPECT_EQ(read.error().kind(), direct.error().kind());
    EXPECT_EQ(read.error().text(), direct.error().text());
  }
}

}  // namespace
}  // namespace ostrel::bus::testing
