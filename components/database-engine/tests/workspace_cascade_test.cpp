// The workspace cascade of database connections, the post-commit keychain clean-up and the
// device-local connection fields, on a migrated database file.
#include <gtest/gtest.h>

#include "connection_rows.hpp"
#include "test_support.hpp"

#include <filesystem>

#include "ostrel/core/id.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/secrets/keychain.hpp"

namespace ostrel::db::testing {
namespace {

namespace fs = std::filesystem;

// The time given to the cascade. Rows are seeded with kThen, so a column that reads kNow was
// written by the cascade and one that still reads kThen was left as it was.
constexpr const char* kNow = "2030-05-06T07:08:09+00:00";

class DatabaseEngineTest : public testing::ConnectionRowsTest {
 protected:
  // Seeds one row stamped with kThen. With deleted set, the same time also goes into deleted_at,
  // which makes the row a connection that was already deleted before the test acts.
  void add_connection(const std::string& ws, const std::string& id, const std::string& type,
                      std::optional<std::string> ref, const std::string& config = "{}", bool deleted = false) {
    storage::testing::insert_connection(*db_, {ws, id, type, std::move(ref), config, kThen,
                                               deleted ? std::optional<std::string>(kThen) : std::nullopt});
  }
};

// The four rows cover the cases of one workspace: "b" is live with a stored reference, "a" is live
// without one, "c" is already deleted and "s" is not a database connection. "b" is inserted before
// "a", so a result in insertion order would fail the order checks below.
TEST_F(DatabaseEngineTest, CascadeDeletesLiveConnectionsAndDetachesSavedSql) {
  add_connection("w1", "b", "database", "ostrel:w1:database-password:1");
  add_connection("w1", "a", "database", std::nullopt);
  add_connection("w1", "c", "database", std::nullopt, "{}", true);
  add_connection("w1", "s", "ssh", std::nullopt);
  for (const char* id : {"q1", "q2", "q3"}) {
    exec("INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at) VALUES "
         "(?1, 'w1', 'b', 'n', 'select 1', ?2, ?2)",
         {Param(id), Param(kThen)});
  }
  // A saved statement that was deleted earlier but still names "b". It shows that detaching is
  // limited to live statements.
  exec("INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at, deleted_at) "
       "VALUES ('q4', 'w1', 'b', 'n', 'select 1', ?1, ?1, ?1)",
       {Param(kThen)});

  // The cascade works on the caller's transaction and does not commit it, so the commit comes
  // before the checks that read the tables.
  auto tx = db_->begin().value();
  const auto context = core::domain::CommandContext::external("sync.apply");
  auto out = DatabaseService::delete_workspace_connections_on(tx.connection(), context, "w1", kNow);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(tx.commit());

  // ASSERT rather than EXPECT, because the next two checks index into the list.
  ASSERT_EQ(out->mutations.size(), 2u);
  EXPECT_EQ(out->mutations[0].key.entity_id, "a");
  EXPECT_EQ(out->mutations[1].key.entity_id, "b");
  for (const auto& m : out->mutations) {
    EXPECT_EQ(m.key.entity_type, DomainEntityType::Connection);
    EXPECT_EQ(m.operation, DomainOperation::Delete);
    EXPECT_EQ(m.origin, core::domain::CommandOrigin::External);
    EXPECT_EQ(m.revision, 2);
  }
  std::vector<std::string> keys;
  for (const auto& k : out->keys) keys.push_back(k.entity_id);
  // The first two keys are those of the mutations. After them come the database connections of w1
  // with the deleted "c" among them, so "a" and "b" are expected twice. "s" must not appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a", "b", "c"}));
  // One entry for each connection deleted now, in the order of the mutations. "a" has an entry
  // although it holds no reference, and "c" has none because it was deleted before.
  EXPECT_EQ(out->cleanups,
            (std::vector<DatabaseConnectionCleanup>{{"w1", std::nullopt}, {"w1", "ostrel:w1:database-password:1"}}));
  // In SQL, joining with a NULL gives NULL, so one comparison checks that the three columns are
  // set and what they hold.
  EXPECT_EQ(text("SELECT deleted_at || '|' || updated_at || '|' || sync_status FROM connections WHERE id = 'b'"),
            std::string(kNow) + "|" + kNow + "|deleted");
  EXPECT_EQ(text("SELECT deleted_at FROM connections WHERE id = 'c'"), kThen);
  EXPECT_EQ(text("SELECT deleted_at FROM connections WHERE id = 's'"), "null");
  // A statement is listed only if it meets every condition, so an id drops out of the result when
  // its link, revision, status or time is not updated.
  EXPECT_EQ(text("SELECT group_concat(id) FROM saved_sql WHERE connection_id IS NULL AND revision = 2 AND "
                 "sync_status = 'pending' AND updated_at = ?1",
                 {Param(kNow)}),
            "q1,q2,q3");
  EXPECT_EQ(text("SELECT connection_id FROM saved_sql WHERE id = 'q4'"), "b");
}

// "z" is already deleted and still holds a reference, yet it yields no mutation and no clean-up,
// only its key. The ssh row yields nothing. The transaction is not committed, as the test looks
// only at the returned value.
TEST_F(DatabaseEngineTest, CascadeOfAWorkspaceWithoutLiveConnections) {
  add_connection("w2", "z", "database", "ostrel:w2:database-password:z", "{}", true);
  add_connection("w2", "s", "ssh", std::nullopt);
  auto tx = db_->begin().value();
  auto out = DatabaseService::delete_workspace_connections_on(
      tx.connection(), core::domain::CommandContext::local("workspace.delete"), "w2", kNow);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->mutations.empty());
  EXPECT_TRUE(out->cleanups.empty());
  ASSERT_EQ(out->keys.size(), 1u);
  EXPECT_EQ(out->keys[0], core::domain::DomainEntityKey::make(DomainEntityType::Connection, "w2", "z"));
}

// A visible keychain that counts removals and refuses to remove `fail_for`.
class ControlledKeychain : public testing::VisibleKeychain {
 public:
  // Counts before it decides, so a refused removal is counted too. The account is compared with
  // fail_for, which the test sets to a whole credential reference.
  core::Status remove(std::string_view service, std::string_view account) override {
    ++removals;
    if (std::string(account) == fail_for) return core::fail(core::AppError::config("refused"));
    return VisibleKeychain::remove(service, account);
  }
  std::string fail_for;
  int removals = 0;
};

TEST_F(DatabaseEngineTest, CleanupDeletesOnlyUnusedSecrets) {
  auto keychain = std::make_shared<ControlledKeychain>();
  secrets::SecretStore store("ostrel", keychain);
  const std::string shared = "ostrel:w1:database-password:shared";
  const std::string journaled = "ostrel:w1:database-password:journaled";
  const std::string unused = "ostrel:w1:database-password:unused";
  const std::string other_ws_text = "ostrel:w1:database-password:elsewhere";
  const std::string refused = "ostrel:w1:database-password:refused";
  const std::string foreign = "ostrel:w2:database-password:foreign";
  // Each reference starts with an item in the keychain, so an item missing at the end can only
  // have been removed by the clean-up.
  for (const auto& ref : {shared, journaled, unused, other_ws_text, refused, foreign}) keychain->items[ref] = "s";
  // The user of this secret is an ssh connection: a reference counts as used whatever the type of
  // the connection that holds it.
  add_connection("w1", "ssh-live", "ssh", shared);
  add_connection("w2", "elsewhere", "database", other_ws_text);  // same text, another workspace
  // The journal row alone must keep the secret, even with a state text such as 'garbage'.
  exec("INSERT INTO workspace_bundle_credential_journal (workspace_id, credential_ref, state) VALUES ('w1', ?1, "
       "'garbage')",
       {Param(journaled)});
  keychain->fail_for = refused;

  // Without a secret store nothing happens.
  DatabaseService(*db_).cleanup_connection_changes({{"w1", unused}});
  EXPECT_EQ(keychain->removals, 0);

  DatabaseService service = DatabaseService(*db_).with_secret_store(store);
  // The refused reference stands before two that must be deleted, so the test also shows that a
  // failed removal does not end the loop. The empty and the absent reference have nothing to
  // remove and must not stop it either.
  service.cleanup_connection_changes({{"w1", shared},
                                      {"w1", journaled},
                                      {"w1", ""},
                                      {"w1", std::nullopt},
                                      {"w1", refused},
                                      {"w1", unused},
                                      {"w1", other_ws_text},
                                      {"w1", foreign}});
  EXPECT_TRUE(keychain->items.contains(shared));
  EXPECT_TRUE(keychain->items.contains(journaled));
  EXPECT_TRUE(keychain->items.contains(refused));
  EXPECT_FALSE(keychain->items.contains(unused));
  // Use is looked up within the workspace of the clean-up entry, so the row in w2 with the same
  // text does not keep this secret.
  EXPECT_FALSE(keychain->items.contains(other_ws_text));
  // A reference of another workspace is refused by the store and stays.
  EXPECT_TRUE(keychain->items.contains(foreign));
}

TEST_F(DatabaseEngineTest, BundleFields) {
  add_connection("w1", "plain", "database", std::nullopt, "{}");
  add_connection("w1", "file", "database", "ostrel:w1:database-password:1", R"({"sqlitePath":"/data/app.db"})");
  add_connection("w1", "gone", "database", std::nullopt, "{}", true);
  add_connection("w1", "shell", "ssh", std::nullopt);
  auto conn = db_->acquire().value();
  auto fields = DatabaseService::bundle_connection_fields_on(*conn, "w1");
  ASSERT_TRUE(fields) << fields.error().message();
  // The test relies on no order of the returned fields, so it sorts them by id before comparing
  // whole lists.
  std::sort(fields->begin(), fields->end(),
            [](const auto& a, const auto& b) { return a.connection_id < b.connection_id; });
  // "gone" is left out as deleted and "shell" as an ssh connection. The path comes from sqlitePath
  // in the config and is nullopt for "{}", which has no such key.
  EXPECT_EQ(*fields, (std::vector<DatabaseBundleFields>{{"file", "/data/app.db", "ostrel:w1:database-password:1"},
                                                        {"plain", std::nullopt, std::nullopt}}));
  // A blank workspace id gives an empty list, not an error.
  EXPECT_TRUE(DatabaseService::bundle_connection_fields_on(*conn, " ")->empty());
  // One config that does not parse fails the whole call, although "plain" and "file" could still
  // be read.
  add_connection("w1", "broken", "database", std::nullopt, "not json");
  auto broken = DatabaseService::bundle_connection_fields_on(*conn, "w1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), core::ErrorKind::Serialization);
}

}  // namespace
}  // namespace ostrel::db::testing
