// Connection snapshots and external apply: the rules of one change, and a round trip between
// two database files whose keychains stay apart.
#include <algorithm>

#include "connection_rows.hpp"
#include "core_names.hpp"
#include "ostrel/db/connections.hpp"
#include "ostrel/db/database_service.hpp"
#include "synced_fields.hpp"

namespace ostrel::db::testing {
namespace {

// Builds a key of type Connection with no parent. Tests that need a malformed key set the parent
// afterwards or call make with another entity type.
DomainEntityKey key(std::string ws, std::string id) {
  return DomainEntityKey::make(DomainEntityType::Connection, ws, id);
}

// A postgres upsert that the apply accepts as it stands, so a test edits only the part it is
// about. The name has blanks around it on purpose: " Reports " must be stored as "Reports".
ExternalConnectionUpsert upsert(std::string id, std::string driver = "postgres") {
  return {.id = std::move(id),
          .workspace_id = "w1",
          .connection_type = "database",
          .name = " Reports ",
          .host = "db.example",
          .port = 5432,
          .config = {.settings = ConnectionSnapshotConfig::Database{.driver = std::move(driver),
                                                                    .database_name = "reports",
                                                                    .username = "reader",
                                                                    .ssl_mode = "prefer",
                                                                    .read_only = true}},
          .created_at = "2024-02-01T00:00:00+00:00",
          .updated_at = "2024-02-02T00:00:00+00:00"};
}

// The two overloads wrap either kind of change in the one type that apply takes.
ExternalConnectionApply as_change(ExternalConnectionUpsert u) { return ExternalConnectionApply{std::move(u)}; }
ExternalConnectionApply as_change(ExternalDelete d) { return ExternalConnectionApply{std::move(d)}; }

class SyncTest : public ConnectionRowsTest {
 protected:
  // Runs one change in a transaction of its own. A refused change returns its error and is not
  // committed, so a test can go on to check that the rows are untouched. The default context is
  // External because a local one is refused.
  Result<ExternalConnectionApplied> apply(ExternalConnectionApply change,
                                          CommandContext context = CommandContext::external("sync.apply")) {
    return committed([&](core::sqlite::Connection& conn) {
      return DatabaseService::apply_external_connection_on(conn, context, std::move(change));
    });
  }
  Result<core::domain::DomainSnapshot> snapshot(const DomainEntityKey& k) {
    auto conn = db_->acquire().value();
    return DatabaseService::read_connection_domain_snapshot_on(*conn, k);
  }
  // Ten values of a connection joined with '|': name, host, port, reference, revision, sync
  // status, deletion time, driver, ssl mode and settings. In SQL a NULL operand makes the whole
  // concatenation NULL, so each nullable column is turned into "-" first. The inner join means
  // that an id without a database_connections row gives "(none)".
  std::string row(const std::string& id) {
    return text(
        "SELECT c.name || '|' || ifnull(c.host, '-') || '|' || ifnull(c.port, '-') || '|' || "
        "ifnull(c.credential_ref, '-') || '|' || c.revision || '|' || c.sync_status || '|' || "
        "ifnull(c.deleted_at, '-') || '|' || d.driver || '|' || ifnull(d.ssl_mode, '-') || '|' || d.config_json "
        "FROM connections c JOIN database_connections d ON d.connection_id = c.id WHERE c.id = ?1",
        {Param(id)});
  }
};

// A live row gives a ConnectionSnapshot and a deleted one a TombstoneSnapshot. A row of another
// kind or workspace, a port out of range and a malformed key are errors.
TEST_F(SyncTest, SnapshotsAndTombstones) {
  add({.id = "live", .port = 6432});
  add({.id = "gone", .deleted_at = "2024-03-03T00:00:00+00:00"});
  add({.id = "shell", .type = "ssh"});
  {
    // A port the schema would refuse, stored past its check.
    auto conn = db_->acquire().value();
    ASSERT_OK(conn->execute("PRAGMA ignore_check_constraints = ON"));
    ASSERT_OK(conn->execute("INSERT INTO connections (id, workspace_id, connection_type, name, port, created_at, "
                            "updated_at) VALUES ('bad-port', 'w1', 'database', 'b', 70000, 'x', 'x')"));
    ASSERT_OK(conn->execute("INSERT INTO database_connections (connection_id, driver) VALUES ('bad-port', 'mysql')"));
    ASSERT_OK(conn->execute("PRAGMA ignore_check_constraints = OFF"));
  }

  ASSERT_OK_AND_ASSIGN(auto live, snapshot(key("w1", "live")));
  const auto& s = std::get<core::domain::ConnectionSnapshot>(live);
  EXPECT_EQ(s.connection_type, "database");
  EXPECT_EQ(s.host, "db.local");
  EXPECT_EQ(s.port, 6432);
  // "app" and "admin" are what add() writes for each database row. They come from
  // database_connections, while host and port come from connections, so the snapshot has to read
  // both tables.
  EXPECT_EQ(s.config.database()->driver, "postgres");
  EXPECT_EQ(s.config.database()->database_name, "app");
  EXPECT_EQ(s.config.database()->username, "admin");
  // add() does not write a revision, so 1 is the column's default.
  EXPECT_EQ(s.revision, 1);

  ASSERT_OK_AND_ASSIGN(auto gone, snapshot(key("w1", "gone")));
  EXPECT_EQ(std::get<TombstoneSnapshot>(gone),
            (TombstoneSnapshot{.key = key("w1", "gone"), .deleted_at = "2024-03-03T00:00:00+00:00", .revision = 1}));

  EXPECT_EQ(snapshot(key("w1", "shell")).error().text(), "database connection");
  // "live" exists, but in w1. Asked for through w2 it is reported as not found, just like an id
  // that does not exist.
  EXPECT_EQ(snapshot(key("w2", "live")).error().kind(), ErrorKind::NotFound);
  // 70000 is above 65535, the highest port. Cut down to 16 bits it would become 4464 and look
  // valid, so the read has to fail instead of converting it.
  EXPECT_EQ(snapshot(key("w1", "bad-port")).error().text(), "database connection snapshot port out of range: 70000");
  auto parented = key("w1", "live");
  parented.parent_entity_id = "p";
  // Three malformed keys: one with a parent, one whose workspace id is only a blank, one of
  // another entity type. The first and third name a row that does exist, so the refusal comes from
  // the key's shape and not from a failed lookup.
  for (const auto& k : {parented, key(" ", "live"), DomainEntityKey::make(DomainEntityType::SshTask, "w1", "live")}) {
    EXPECT_EQ(snapshot(k).error().text(),
              "connection domain key must use entity type Connection without a parent and include ids");
  }
}

// The refusals come first and the real delete of "a" last. Its revision is then exactly 2, which
// shows that the refused attempts left the row alone.
TEST_F(SyncTest, ExternalDeletes) {
  add({.id = "a", .credential_ref = "ostrel:w1:database-password:a"});
  add({.id = "b"});
  add({.id = "shell", .type = "ssh"});
  add({.id = "gone", .deleted_at = kThen});
  add_saved_sql("q", "w1", "a");
  const std::string when = "2024-05-05T00:00:00+00:00";

  auto local = apply(as_change(ExternalDelete{.key = key("w1", "a"), .deleted_at = when}), CommandContext::local("x"));
  EXPECT_EQ(local.error().text(), "external connection apply requires an External command context");
  EXPECT_EQ(apply(as_change(ExternalDelete{.key = key("w1", "a"), .deleted_at = " "})).error().text(),
            "external connection delete requires deleted_at");
  // "gone" is already deleted, yet naming the wrong workspace is still an error: ownership is
  // checked before the delete is treated as having nothing to do. With w1 the same id succeeds
  // below.
  EXPECT_EQ(apply(as_change(ExternalDelete{.key = key("w2", "gone"), .deleted_at = when})).error().text(),
            "external connection workspace ownership mismatch");
  EXPECT_EQ(apply(as_change(ExternalDelete{.key = key("w1", "shell"), .deleted_at = when})).error().text(),
            "external database delete cannot target an SSH connection");
  // An unknown id and an already deleted row both succeed without a mutation or a clean-up, so the
  // same delete can arrive twice.
  for (const char* id : {"unknown", "gone"}) {
    ASSERT_OK_AND_ASSIGN(auto nothing, apply(as_change(ExternalDelete{.key = key("w1", id), .deleted_at = when})));
    EXPECT_TRUE(nothing.mutations.empty());
    EXPECT_FALSE(nothing.cleanup);
  }

  ASSERT_OK_AND_ASSIGN(auto a, apply(as_change(ExternalDelete{.key = key("w1", "a"), .deleted_at = when})));
  ASSERT_EQ(a.mutations.size(), 1u);
  EXPECT_EQ(a.mutations[0].operation, DomainOperation::Delete);
  EXPECT_EQ(a.mutations[0].origin, core::domain::CommandOrigin::External);
  EXPECT_EQ(a.mutations[0].revision, 2);
  // The apply hands the released reference back to its caller, which can remove the secret from
  // the keychain once the transaction is committed.
  EXPECT_EQ(a.cleanup,
            (DatabaseConnectionCleanup{.workspace_id = "w1", .credential_ref = "ostrel:w1:database-password:a"}));
  // The concatenation reads as the time, "deleted" and revision 2. updated_at takes the time given
  // in the change, not the time at which it was applied.
  EXPECT_EQ(text("SELECT updated_at || sync_status || revision FROM connections WHERE id = 'a'"), when + "deleted2");
  // The saved query outlives its connection: its link is cleared, it takes the time of the delete
  // and it becomes 'pending'.
  EXPECT_EQ(text("SELECT ifnull(connection_id, '-') || sync_status || updated_at FROM saved_sql WHERE id = 'q'"),
            "-pending" + when);
  ASSERT_OK_AND_ASSIGN(auto b, apply(as_change(ExternalDelete{.key = key("w1", "b"), .deleted_at = when})));
  // A row that had no reference still yields a clean-up, with the reference empty. That differs
  // from a delete that found nothing to do, which yields none.
  EXPECT_EQ(b.cleanup, (DatabaseConnectionCleanup{.workspace_id = "w1", .credential_ref = std::nullopt}));
}

// Each case breaks one rule of an otherwise valid upsert, so the message shows which check refused
// it. The row count at the end shows that nothing was written.
TEST_F(SyncTest, UpsertRefusals) {
  add({.id = "shell", .type = "ssh"});
  add({.id = "theirs", .workspace_id = "w2"});
  // Done after add(), so that w2 is a deleted workspace which still owns "theirs". The row serves
  // the ownership check and the workspace serves the "deleted workspace" case.
  exec("UPDATE workspaces SET deleted_at = 'x' WHERE id = 'w2'");
  struct Case {
    // Names the case in a failure message, since all of them run through the same two checks.
    const char* what;
    std::function<void(ExternalConnectionUpsert&)> edit;
    std::string text;
  };
  // Points at the database settings inside the upsert and is null if they are of another kind. The
  // cases use the pointer without a test, which holds because upsert() fills in database settings
  // and no case replaces them before calling this.
  auto db_config = [](ExternalConnectionUpsert& u) {
    return std::get_if<ConnectionSnapshotConfig::Database>(&u.config.settings);
  };
  // The driver is trimmed and put in lower case before it is looked up, so the message says
  // "postgresql" for " PostgreSQL ". That spelling is no alias of "postgres". The connection type
  // gets no such help: "Database" is refused for its capital letter.
  const std::vector<Case> cases = {
      {"blank id", [](auto& u) { u.id = " "; }, "external connection upsert requires ids, type, and timestamps"},
      {"blank time", [](auto& u) { u.updated_at = ""; },
       "external connection upsert requires ids, type, and timestamps"},
      {"type case", [](auto& u) { u.connection_type = "Database"; },
       "external database connection must use connection_type=database"},
      {"ssh config",
       [](auto& u) { u.config.settings = ConnectionSnapshotConfig::Ssh{.username = "u", .auth_method = "password"}; },
       "external database connection requires database config"},
      {"deleted workspace", [](auto& u) { u.workspace_id = "w2"; }, "workspace"},
      {"blank name", [](auto& u) { u.name = " "; }, "database connection name cannot be empty"},
      {"port 0", [](auto& u) { u.port = 0; }, "external database port cannot be 0"},
      {"ssl mode", [&](auto& u) { db_config(u)->ssl_mode = "sometimes"; }, "unsupported database ssl mode: sometimes"},
      {"driver", [&](auto& u) { db_config(u)->driver = " PostgreSQL "; },
       "unsupported external database driver: postgresql"},
      {"sqlite host",
       [&](auto& u) {
         // The other endpoint fields are cleared so that the host is the only one left. It is
         // empty but present, and that alone is enough for a refusal: an SQLite upsert must leave
         // the host out.
         db_config(u)->driver = "sqlite";
         u.port.reset();
         db_config(u)->database_name.reset();
         db_config(u)->username.reset();
         db_config(u)->ssl_mode.reset();
         u.host = "";
       },
       "external SQLite connection contains non-SQLite endpoint fields"},
      {"type change", [](auto& u) { u.id = "shell"; }, "external connection cannot change an existing connection type"},
  };
  for (const auto& c : cases) {
    // A fresh upsert for each case, so that one edit cannot carry over into the next.
    auto u = upsert("new");
    c.edit(u);
    auto out = apply(as_change(u));
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().text(), c.text) << c.what;
  }
  auto foreign = upsert("theirs");
  // The id belongs to a row of w2 while the change names w1. An upsert cannot move a connection to
  // another workspace.
  EXPECT_EQ(apply(as_change(foreign)).error().text(), "external connection workspace ownership mismatch");
  EXPECT_EQ(apply(as_change(upsert("n")), CommandContext::local("x")).error().kind(), ErrorKind::Config);
  // The two rows are "shell" and "theirs", both written by add().
  EXPECT_EQ(text("SELECT COUNT(*) FROM connections"), "2");
}

// The steps build on each other: "kept" goes from revision 1 to 2 to 3, and "dead" is first
// revived and then updated again.
TEST_F(SyncTest, UpsertsCreateCarryOverAndReset) {
  // New: no reference, "{}" settings, normalised values, revision 1.
  auto first = upsert("n");
  // Blanks and capitals are put in to be normalised: the driver is stored as "postgres", the ssl
  // mode as "verify-full", and the blank host set below as NULL.
  std::get<ConnectionSnapshotConfig::Database>(first.config.settings).driver = " POSTGRES ";
  std::get<ConnectionSnapshotConfig::Database>(first.config.settings).ssl_mode = "Verify-Full";
  first.host = "  ";
  ASSERT_OK_AND_ASSIGN(auto created, apply(as_change(first)));
  ASSERT_EQ(created.mutations.size(), 1u);
  EXPECT_EQ(created.mutations[0].revision, 1);
  EXPECT_EQ(row("n"), "Reports|-|5432|-|1|local|-|postgres|verify-full|{}");

  // The same upsert again writes nothing.
  ASSERT_OK_AND_ASSIGN(auto again, apply(as_change(first)));
  // The comparison must use the normalised values: " POSTGRES " counts as equal to the stored
  // "postgres". Comparing the raw text would raise the revision each time the same change arrived.
  EXPECT_TRUE(again.mutations.empty());
  EXPECT_FALSE(again.cleanup);

  // Same driver: the local reference and settings stay, no clean-up.
  add({.id = "kept", .credential_ref = "ostrel:w1:database-password:k", .config_json = R"({"connectTimeoutMs":5})"});
  ASSERT_OK_AND_ASSIGN(auto kept, apply(as_change(upsert("kept"))));
  // Name, host and other values differ from what add() wrote, so this is a real update to revision
  // 2. The upsert sets no connectTimeoutMs and no reference, so both must come from the stored
  // row.
  EXPECT_EQ(kept.mutations.size(), 1u);
  EXPECT_FALSE(kept.cleanup);
  EXPECT_EQ(row("kept"),
            "Reports|db.example|5432|ostrel:w1:database-password:k|2|local|-|postgres|prefer|{\"connectTimeoutMs\":5}");

  // Another driver: reference and settings dropped, clean-up of the old reference.
  ASSERT_OK_AND_ASSIGN(auto switched, apply(as_change(upsert("kept", "mysql"))));
  // The revision counts on from the 2 of the previous step. Reference and settings belong to the
  // old driver, so they are not carried over to mysql.
  EXPECT_EQ(switched.mutations[0].revision, 3);
  EXPECT_EQ(switched.cleanup,
            (DatabaseConnectionCleanup{.workspace_id = "w1", .credential_ref = "ostrel:w1:database-password:k"}));
  EXPECT_EQ(row("kept"), "Reports|db.example|5432|-|3|local|-|mysql|prefer|{}");

  // A locally deleted row is revived; a row equal in every value but not 'local' is updated.
  add({.id = "dead", .deleted_at = kThen});
  ASSERT_OK_AND_ASSIGN(auto revived, apply(as_change(upsert("dead"))));
  EXPECT_EQ(revived.mutations.size(), 1u);
  // The deletion time is back to NULL, and the revision goes on from 1 to 2 instead of starting
  // again.
  EXPECT_EQ(row("dead"), "Reports|db.example|5432|-|2|local|-|postgres|prefer|{}");
  // Written past the service, so the revision stays at 2 and sync_status is the only difference.
  // The 3 expected below therefore comes from the upsert itself.
  exec("UPDATE connections SET sync_status = 'pending' WHERE id = 'dead'");
  ASSERT_OK_AND_ASSIGN(auto relocal, apply(as_change(upsert("dead"))));
  EXPECT_EQ(relocal.mutations.size(), 1u);
  EXPECT_EQ(row("dead"), "Reports|db.example|5432|-|3|local|-|postgres|prefer|{}");

  // SQLite keeps its settings but never a reference.
  add({.id = "file",
       .driver = "sqlite",
       .credential_ref = "ostrel:w1:database-password:f",
       .port = std::nullopt,
       .config_json = R"({"sqlitePath":"/data/x.db"})"});
  // add() writes a host, a database name and a user name for each database row. They are cleared
  // so that the stored row looks like an SQLite connection.
  exec("UPDATE connections SET host = NULL WHERE id = 'file'");
  exec("UPDATE database_connections SET database_name = NULL, username = NULL WHERE connection_id = 'file'");
  auto lite = upsert("file", "sqlite");
  lite.host.reset();
  lite.port.reset();
  // Replacing the settings as a whole also drops the database name, user name and ssl mode that
  // upsert() fills in. Left in place they would be refused as endpoint fields.
  lite.config.settings = ConnectionSnapshotConfig::Database{.driver = "sqlite"};
  ASSERT_OK_AND_ASSIGN(auto file, apply(as_change(lite)));
  // The driver has not changed, yet the reference is released. The sqlitePath is kept, as the
  // upsert sets none and the row would otherwise lose it.
  EXPECT_EQ(file.cleanup,
            (DatabaseConnectionCleanup{.workspace_id = "w1", .credential_ref = "ostrel:w1:database-password:f"}));
  EXPECT_EQ(row("file"), "Reports|-|-|-|2|local|-|sqlite|-|{\"sqlitePath\":\"/data/x.db\"}");
}

// ---------------------------------------------------------------- two database files

std::vector<core::domain::DomainSnapshot> snapshot_workspace(const storage::LocalDb& db, const std::string& ws) {
  auto conn = db.acquire().value();
  // Deleted rows are read too, since there is no filter on deleted_at: their tombstones carry a
  // delete to the other file. The order by id lets two files be compared element by element.
  auto rows = conn->query("SELECT id FROM connections WHERE workspace_id = ?1 AND connection_type = 'database' "
                          "ORDER BY id",
                          {Param(ws)})
                  .value();
  std::vector<core::domain::DomainSnapshot> out;
  for (const auto& r : rows) {
    out.push_back(DatabaseService::read_connection_domain_snapshot_on(*conn, key(ws, r.text("id").value())).value());
  }
  return out;
}

// The snapshots as a sync page: live ones as upserts, tombstones as deletes.
std::vector<ExternalConnectionApply> as_page(const std::vector<core::domain::DomainSnapshot>& snapshots) {
  std::vector<ExternalConnectionApply> out;
  for (const auto& s : snapshots) {
    if (const auto* live = std::get_if<core::domain::ConnectionSnapshot>(&s)) {
      // The snapshot's revision is left behind, as the receiving file numbers its own changes.
      out.push_back(as_change(ExternalConnectionUpsert{.id = live->id,
                                                       .workspace_id = live->workspace_id,
                                                       .connection_type = live->connection_type,
                                                       .name = live->name,
                                                       .host = live->host,
                                                       .port = live->port,
                                                       .config = live->config,
                                                       .created_at = live->created_at,
                                                       .updated_at = live->updated_at}));
    } else {
      // Anything that is not a live connection must be a tombstone here; std::get throws if it is
      // not.
      const auto& t = std::get<TombstoneSnapshot>(s);
      out.push_back(as_change(ExternalDelete{.key = t.key, .deleted_at = t.deleted_at}));
    }
  }
  return out;
}

// Revisions are local to each file; everything else must match.
std::vector<core::domain::DomainSnapshot> without_revisions(std::vector<core::domain::DomainSnapshot> snapshots) {
  // Works on a copy, as the parameter is taken by value, so the caller's page keeps its revisions.
  for (auto& s : snapshots) {
    std::visit([](auto& v) { v.revision = 0; }, s);
  }
  return snapshots;
}

// Sends the whole of w1 from one file to the other twice, with local changes on both sides in
// between. Rows must end up equal while each side keeps its own secrets.
TEST_F(SyncTest, RoundTripBetweenTwoFiles) {
  storage::testing::TempDir other_dir;
  auto second = storage::LocalDb::connect_path(other_dir / "ostrel.sqlite").value();
  ASSERT_OK(second.migrate());
  // The second file starts empty. After the schema it needs w1, the workspace that the page's
  // upserts name.
  storage::testing::exec_script(second, kSeedSql);

  // The test holds on to the keychains so that it can look into them later. VisibleKeychain
  // ignores the service name, so only the two separate maps keep the devices apart.
  auto first_keys = std::make_shared<VisibleKeychain>();
  auto second_keys = std::make_shared<VisibleKeychain>();
  DatabaseService first_service = DatabaseService(*db_).with_secret_store(secrets::SecretStore("ostrel", first_keys));
  DatabaseService second_service =
      DatabaseService(second).with_secret_store(secrets::SecretStore("ostrel", second_keys));

  add({.id = "pg", .credential_ref = "ostrel:w1:database-password:pg"});
  add({.id = "my", .driver = "mysql", .credential_ref = "ostrel:w1:database-password:my", .port = 3306});
  add({.id = "old", .credential_ref = "ostrel:w1:database-password:old"});
  // add() leaves both columns unset, so they are given values here to make the round trip cover
  // them.
  exec("UPDATE database_connections SET ssl_mode = 'require', read_only = 1 WHERE connection_id = 'my'");
  for (const char* ref : {"pg", "my", "old"})
    first_keys->items[std::string("ostrel:w1:database-password:") + ref] = "s";

  // Applies a page in one transaction and gathers the clean-ups until it is committed. A removed
  // secret cannot be rolled back: with the clean-up done first, a failed commit would leave rows
  // that refer to passwords already gone.
  auto sync = [&](const std::vector<core::domain::DomainSnapshot>& page) {
    std::vector<DatabaseConnectionCleanup> cleanups;
    auto tx = second.begin_immediate().value();
    for (auto& change : as_page(page)) {
      auto applied = DatabaseService::apply_external_connection_on(tx.connection(),
                                                                   CommandContext::external("sync.apply"), change);
      ASSERT_TRUE(applied) << applied.error().message();
      if (applied->cleanup) cleanups.push_back(*applied->cleanup);
    }
    ASSERT_TRUE(tx.commit());
    second_service.cleanup_connection_changes(std::move(cleanups));
  };

  // Round one: every live connection arrives without a reference.
  auto page = snapshot_workspace(*db_, "w1");
  // A failed ASSERT inside the lambda only returns from the lambda. This wrapper is what stops the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(sync(page));
  EXPECT_EQ(without_revisions(snapshot_workspace(second, "w1")), without_revisions(page));
  EXPECT_EQ(
      (*second.query_one("SELECT COUNT(*) AS n FROM connections WHERE credential_ref IS NOT NULL"))->i64("n").value(),
      0);

  // The second device keeps passwords of its own for two of them.
  ASSERT_OK(second.execute("UPDATE connections SET credential_ref = 'ostrel:w1:database-password:mine-' || id WHERE id "
                           "IN ('pg', 'my')"));
  // The account must equal the reference built by the SQL above: 'mine-' and the id give
  // "mine-pg". The first device has no such name, so a secret that leaked across would show up.
  second_keys->items["ostrel:w1:database-password:mine-pg"] = "p";
  second_keys->items["ostrel:w1:database-password:mine-my"] = "m";

  // Round two: "old" is deleted, "my" changes its driver, "pg" only its name.
  auto tx = db_->begin_immediate().value();
  ASSERT_OK(DatabaseService::delete_connection_on(tx.connection(), CommandContext::local("d"), "w1", "old"));
  // Unlike the rename below, this leaves the revision as it was. The change still reaches the
  // second file, because a page carries values and no revisions.
  ASSERT_OK(tx->execute("UPDATE database_connections SET driver = 'postgres' WHERE connection_id = 'my'"));
  ASSERT_OK(tx->execute("UPDATE connections SET name = 'renamed', revision = revision + 1 WHERE id = 'pg'"));
  ASSERT_TRUE(tx.commit());
  // Comes after the commit because snapshot_workspace acquires a connection of its own, which
  // cannot see uncommitted changes.
  page = snapshot_workspace(*db_, "w1");
  ASSERT_NO_FATAL_FAILURE(sync(page));
  auto mirrored = snapshot_workspace(second, "w1");
  EXPECT_EQ(without_revisions(mirrored), without_revisions(page));
  // Sorted by id the rows are "my", "old", "pg", so index 1 is "old".
  EXPECT_TRUE(std::holds_alternative<TombstoneSnapshot>(mirrored[1]));

  // None of the first device's secrets ever reached the second; of its own, only the one the
  // apply released (the driver change of "my") is gone.
  std::vector<std::string> second_secrets;
  for (const auto& [account, secret] : second_keys->items) second_secrets.push_back(account);
  // "old" had no reference on this side, so its delete released nothing. "pg" kept its driver
  // through the rename, and with it its password.
  EXPECT_EQ(second_secrets, (std::vector<std::string>{"ostrel:w1:database-password:mine-pg"}));
  // The count includes the secret of "old": delete_connection_on changes rows and leaves the
  // keychain alone.
  EXPECT_EQ(first_keys->items.size(), 3u);
}

}  // namespace
}  // namespace ostrel::db::testing

namespace ostrel::db::testing {
namespace {

// The synced values every field of the tests below is changed from, one at a time.
SyncedDatabaseValues base_values() {
  // The values are already in normalised form, since the tests compare what they read with what
  // they wrote. A driver given as " POSTGRES " would come back from an apply as "postgres" and
  // fail.
  return {.name = "n",
          .driver = "postgres",
          .host = "h",
          .port = 5432,
          .database_name = "d",
          .username = "u",
          .ssl_mode = "require",
          .read_only = false};
}

// Every synced field of a database connection's rows (test-support synced_fields.hpp), read as
// a save reads the stored row and as an external change does.
TEST_F(ConnectionRowsTest, EverySyncedFieldIsWrittenReadAndCompared) {
  auto conn = db_->acquire().value();
  const SyncedDatabaseValues base = base_values();
  const auto& rows = connections::statements();
  // The first write inserts c1 and each later one updates it, so both ways of storing a field are
  // run.
  bool inserted = false;
  auto write = [&](const SyncedDatabaseValues& values) {
    if (!inserted) {
      auto done = rows.insert_on(
          *conn, {.id = "c1", .workspace_id = "w1", .created_at = kThen, .updated_at = kThen, .config_json = "{}"},
          values);
      ASSERT_TRUE(done) << done.error().message();
      inserted = true;
      return;
    }
    static const std::string sql = rows.update_connection_sql("revision = revision + 1", "");
    // The update returns a row when it has matched one, so an empty result means that no
    // connection has this id in this workspace.
    auto revision = conn->query_one(sql, connections::Rows::update_connection_values(values, {}, "c1", "w1"));
    ASSERT_TRUE(revision && *revision) << (revision ? "no row" : revision.error().message());
    // A connection is spread over two tables, so an update takes two statements. Without this one,
    // fields such as the driver or user name would keep their old values.
    auto changed = rows.update_kind_row_on(*conn, "c1", values, "{}");
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, 1);
  };
  auto read_current = [&] {
    auto row = conn->query_one(connections::kSelectCurrentSaveSql, {Param("c1"), Param("w1")});
    EXPECT_TRUE(row && *row);
    // The lambda returns a value, so it cannot use ASSERT. EXPECT records the failure and a
    // default object is returned, which avoids reading through a missing row.
    auto read = row && *row ? CurrentDatabaseConnectionSave::from_row(**row)
                            : core::Result<CurrentDatabaseConnectionSave>(CurrentDatabaseConnectionSave{});
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : CurrentDatabaseConnectionSave{};
  };
  auto read_synced = [&] {
    // Looks up by id alone, unlike the save's read. An external change must be able to tell a row
    // of another workspace from no row at all.
    auto row = conn->query_one(connections::kSelectCurrentExternalSql, {Param("c1")});
    EXPECT_TRUE(row && *row);
    auto read = row && *row ? CurrentExternalDatabaseConnection::from_row(**row)
                            : core::Result<CurrentExternalDatabaseConnection>(CurrentExternalDatabaseConnection{});
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : CurrentExternalDatabaseConnection{};
  };
  // Driver and ssl mode accept only certain words, so an invented text would not do. Each word
  // differs from the base value ("postgres", "require"), or a dropped field would go unnoticed.
  const std::map<std::string, std::string> allowed{{"driver", "mysql"}, {"ssl_mode", "prefer"}};
  ostrel::testing::expect_each_synced_field_stored_and_compared<connections::SyncedColumns>(base, write, read_current,
                                                                                            allowed);
  // c1 exists by now, so this pass goes through updates alone.
  ostrel::testing::expect_each_synced_field_stored_and_compared<connections::SyncedColumns>(base, write, read_synced,
                                                                                            allowed);
  // Neither the type nor the sync status is among the values that write passes in, so the
  // statements or the schema must supply them.
  EXPECT_EQ(text("SELECT connection_type FROM connections WHERE id = 'c1'"), "database");
  EXPECT_EQ(text("SELECT sync_status FROM connections WHERE id = 'c1'"), "local");
}

// The synced values as a save's input and as an external change's settings carry them: the
// members on one line of database_connection.def with the view. Those with a rule of their own
// are set by the test's hand code (the database's name, the settings' driver; the upsert's name,
// host and port).
#define OSTREL_ENTITY_COPY external, SyncedDatabaseValues, input, DatabaseConnectionInput, copy_fields
#include "ostrel/core/entities/database_connection.def"
// Each include generates a copy_fields overload for its pair of types, so the .def must work when
// included repeatedly and must undefine the macro before it is defined again.
#define OSTREL_ENTITY_COPY external, SyncedDatabaseValues, settings, ConnectionSnapshotConfig::Database, copy_fields
#include "ostrel/core/entities/database_connection.def"

// Every synced field through the real paths: a save (input, storage, row) and an external
// change (upsert, synced values, row) each write it and the stored row reads it back, as a save
// and as an external change read it. A field that input_to_storage or the external values drop
// fails here.
TEST_F(ConnectionRowsTest, EverySyncedFieldSurvivesTheSaveAndTheExternalApply) {
  const SyncedDatabaseValues base = base_values();
  const std::map<std::string, std::string> allowed{{"driver", "mysql"}, {"ssl_mode", "prefer"}};
  // Acquires a connection for each read, after the save has committed. The id is a parameter
  // because the saved one is only known once the first save has returned.
  auto read_current = [&](const std::string& id) {
    auto conn = db_->acquire().value();
    auto row = conn->query_one(connections::kSelectCurrentSaveSql, {Param(id), Param("w1")});
    EXPECT_TRUE(row && *row);
    auto read = row && *row ? CurrentDatabaseConnectionSave::from_row(**row)
                            : core::Result<CurrentDatabaseConnectionSave>(CurrentDatabaseConnectionSave{});
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : CurrentDatabaseConnectionSave{};
  };
  auto read_synced = [&](const std::string& id) {
    auto conn = db_->acquire().value();
    auto row = conn->query_one(connections::kSelectCurrentExternalSql, {Param(id)});
    EXPECT_TRUE(row && *row);
    auto read = row && *row ? CurrentExternalDatabaseConnection::from_row(**row)
                            : core::Result<CurrentExternalDatabaseConnection>(CurrentExternalDatabaseConnection{});
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : CurrentExternalDatabaseConnection{};
  };

  std::string saved_id;
  auto save = [&](const SyncedDatabaseValues& values) {
    DatabaseConnectionInput input{.workspace_id = "w1"};
    // Without an id the save creates a connection. Passing back the id it returned makes each
    // later save update that same row, which the reads then look at.
    if (!saved_id.empty()) input.id = saved_id;
    copy_fields(values, input);
    // The input calls this member database and not database_name, so copy_fields does not cover
    // it.
    input.database = values.database_name;
    auto saved = committed([&](core::sqlite::Connection& conn) {
      return DatabaseService::save_connection_on(conn, CommandContext::local("t"), input);
    });
    ASSERT_TRUE(saved) << saved.error().message();
    saved_id = saved->value.id;
  };
  ostrel::testing::expect_each_synced_field_stored_and_compared<connections::SyncedColumns>(
      base, save, [&] { return read_current(saved_id); }, allowed);
  ostrel::testing::expect_each_synced_field_stored_and_compared<connections::SyncedColumns>(
      base, save, [&] { return read_synced(saved_id); }, allowed);

  auto apply = [&](const SyncedDatabaseValues& values) {
    ConnectionSnapshotConfig::Database settings;
    copy_fields(values, settings);
    settings.driver = values.driver;
    // Name, host and port sit on the upsert itself and not in its settings. The timestamps are the
    // same for each change, so a changed field has to be noticed by its value, not by a later
    // updated_at.
    ExternalConnectionUpsert upsert{.id = "c2",
                                    .workspace_id = "w1",
                                    .connection_type = "database",
                                    .name = values.name,
                                    .host = values.host,
                                    .port = values.port,
                                    .config = {.settings = std::move(settings)},
                                    .created_at = kThen,
                                    .updated_at = kThen};
    // The lambda moves the upsert out, which works because committed calls it exactly once.
    auto applied = committed([&](core::sqlite::Connection& conn) {
      return DatabaseService::apply_external_connection_on(conn, CommandContext::external("sync"),
                                                           ExternalConnectionApply{std::move(upsert)});
    });
    ASSERT_TRUE(applied) << applied.error().message();
  };
  // c2 is not the saved row: the first apply creates it and the later ones update it.
  ostrel::testing::expect_each_synced_field_stored_and_compared<connections::SyncedColumns>(
      base, apply, [&] { return read_synced("c2"); }, allowed);
}

}  // namespace
}  // namespace ostrel::db::testing
