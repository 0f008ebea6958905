// Local saves and deletes of database connections and the saved SQL reads, on a migrated
// database file.
#include "connection_inputs.hpp"
#include "connection_rows.hpp"
#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/db/database_service.hpp"

namespace ostrel::db::testing {
namespace {

// Drives the static save and delete functions through the inherited committed helper, and reads
// rows back with plain SQL to compare the stored state with the returned values.
class LifecycleTest : public ConnectionRowsTest {
 protected:
  Result<core::domain::DomainCommandResult<DatabaseConnection>> save(DatabaseConnectionInput input) {
    return committed([&](core::sqlite::Connection& conn) {
      return DatabaseService::save_connection_on(conn, CommandContext::local("database.connection.save"),
                                                 std::move(input));
    });
  }
  Result<core::domain::DomainCommandResult<DatabaseConnectionDeleted>> remove(std::string_view ws,
                                                                              std::string_view id) {
    return committed([&](core::sqlite::Connection& conn) {
      return DatabaseService::delete_connection_on(conn, CommandContext::local("database.connection.delete"), ws, id);
    });
  }
  // The shared PostgreSQL input, with a name to trim and TLS required.
  static DatabaseConnectionInput postgres(std::optional<std::string> id = {}) {
    auto input = ::ostrel::testing::postgres_input("w1", std::move(id));
    input.name = "  Orders  ";
    input.ssl_mode = "Require";
    return input;
  }
  // Packs the row into one string so that a single comparison shows whether anything changed. The
  // reference comes last so a test can swap it out, and ifnull is needed because joining with NULL
  // would make the whole result NULL.
  std::string state(const std::string& id) {
    return text("SELECT revision || '|' || sync_status || '|' || updated_at || '|' || ifnull(credential_ref, '-') "
                "FROM connections WHERE id = ?1",
                {Param(id)});
  }
};

TEST_F(LifecycleTest, SaveInsertsThenChangesOnlySyncedFieldsRaiseTheRevision) {
  // An id of blanks counts as no id, so the save inserts a row with a newly made version 7 id
  // instead of looking one up.
  ASSERT_OK_AND_ASSIGN(auto created, save(postgres(std::string("   "))));
  const DatabaseConnection& c = created.value;
  EXPECT_EQ(core::id::uuid_version(c.id), 7);
  EXPECT_EQ(c.name, "Orders");
  EXPECT_EQ(c.ssl_mode, "require");
  EXPECT_EQ(c.revision, 1);
  EXPECT_EQ(c.sync_status, "local");
  EXPECT_EQ(c.created_at, c.updated_at);
  ASSERT_EQ(created.mutations.size(), 1u);
  EXPECT_EQ(created.mutations[0].operation, DomainOperation::Upsert);
  EXPECT_EQ(created.mutations[0].revision, 1);
  EXPECT_EQ(created.mutations[0].key.entity_id, c.id);
  EXPECT_EQ(text("SELECT config_json FROM database_connections WHERE connection_id = ?1", {Param(c.id)}), "{}");

  // Only the credential reference: no mutation, revision, status and updated_at stay.
  const std::string before = state(c.id);
  // The blanks around the id must be trimmed before the lookup, or this save would not find the
  // row it is meant to update.
  auto same = postgres(" " + c.id + " ");
  same.credential_ref = "  ostrel:w1:database-password:p1 ";
  ASSERT_OK_AND_ASSIGN(auto ref_only, save(same));
  EXPECT_TRUE(ref_only.mutations.empty());
  EXPECT_EQ(ref_only.value.credential_ref, "ostrel:w1:database-password:p1");
  // Cuts the old state at its last "|" and appends the new reference, so revision, status and
  // updated_at must match the earlier values exactly.
  EXPECT_EQ(state(c.id), before.substr(0, before.rfind('|')) + "|ostrel:w1:database-password:p1");

  // A synced field (the port): revision + 1, 'pending', one Upsert; a blank reference clears.
  auto moved = postgres(c.id);
  moved.port = 6543;
  moved.credential_ref = " ";
  ASSERT_OK_AND_ASSIGN(auto changed, save(moved));
  ASSERT_EQ(changed.mutations.size(), 1u);
  EXPECT_EQ(changed.mutations[0].revision, 2);
  EXPECT_EQ(changed.value.port, 6543);
  EXPECT_EQ(changed.value.sync_status, "pending");
  EXPECT_EQ(changed.value.credential_ref, std::nullopt);

  // A SQLite connection whose only change is the file path: config_json rewritten, no mutation.
  DatabaseConnectionInput lite;
  lite.workspace_id = "w1";
  lite.name = "Local";
  lite.driver = " SQLite ";
  lite.sqlite_path = " /data/a.db ";
  ASSERT_OK_AND_ASSIGN(auto file, save(lite));
  EXPECT_EQ(file.value.driver, "sqlite");
  // Passing the returned id turns the second save into an update. The driver is still written "
  // SQLite ", so it has to be normalized again before it is compared with the stored one.
  lite.id = file.value.id;
  lite.sqlite_path = "/data/b.db";
  ASSERT_OK_AND_ASSIGN(auto repath, save(lite));
  EXPECT_TRUE(repath.mutations.empty());
  EXPECT_EQ(repath.value.sqlite_path, "/data/b.db");
  EXPECT_EQ(repath.value.revision, 1);
  EXPECT_EQ(text("SELECT config_json FROM database_connections WHERE connection_id = ?1", {Param(file.value.id)}),
            R"({"sqlitePath":"/data/b.db"})");
}

// Each refused save must report its own error kind and leave the tables as they were.
TEST_F(LifecycleTest, SaveRefusals) {
  // Three rows an update must not reach: one deleted, one of another connection type and one in
  // another workspace. All three give the same NotFound answer.
  add({.id = "gone", .deleted_at = kThen});
  add({.id = "shell", .type = "ssh"});
  add({.id = "other", .workspace_id = "w2"});
  // One bad input: edit spoils a valid input in one respect. An empty text means that only the
  // error kind is compared.
  struct Case {
    const char* what;
    std::function<void(DatabaseConnectionInput&)> edit;
    ErrorKind kind;
    std::string text;
  };
  // The long name has 81 characters, one over the limit of 80. The ssl mode message shows the
  // trimmed value, " Strict " becoming Strict. The last two cases expect a Database error, not a
  // Validation one.
  const std::vector<Case> cases = {
      {"blank workspace", [](auto& i) { i.workspace_id = " "; }, ErrorKind::Validation, "workspace id cannot be empty"},
      {"driver", [](auto& i) { i.driver = "Oracle"; }, ErrorKind::Validation, "unsupported database driver: Oracle"},
      {"sqlite path", [](auto& i) { i.driver = "sqlite"; }, ErrorKind::Validation, "SQLite path is required"},
      {"ssl mode", [](auto& i) { i.ssl_mode = " Strict "; }, ErrorKind::Validation,
       "unsupported database ssl mode: Strict"},
      {"blank name", [](auto& i) { i.name = "  "; }, ErrorKind::Validation, "database connection name cannot be empty"},
      {"long name", [](auto& i) { i.name = std::string(81, 'n'); }, ErrorKind::Validation,
       "database connection name must be 80 characters or fewer"},
      {"malformed reference", [](auto& i) { i.credential_ref = "ostrel:w1:x"; }, ErrorKind::Validation,
       "credential reference is invalid"},
      {"foreign reference", [](auto& i) { i.credential_ref = "ostrel:w2:database-password:1"; }, ErrorKind::Validation,
       "credential reference does not belong to the workspace"},
      {"deleted", [](auto& i) { i.id = "gone"; }, ErrorKind::NotFound, "database connection"},
      {"ssh", [](auto& i) { i.id = "shell"; }, ErrorKind::NotFound, "database connection"},
      {"other workspace", [](auto& i) { i.id = "other"; }, ErrorKind::NotFound, "database connection"},
      {"port out of range", [](auto& i) { i.port = 0; }, ErrorKind::Database, ""},
      {"unknown workspace", [](auto& i) { i.workspace_id = "w9"; }, ErrorKind::Database, ""},
  };
  for (const auto& c : cases) {
    // A fresh valid input for each case keeps one edit from leaking into the next.
    auto input = postgres();
    c.edit(input);
    auto out = save(input);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind(), c.kind) << c.what;
    if (!c.text.empty()) {
      EXPECT_EQ(out.error().text(), c.text) << c.what;
    }
  }
  // The count is still the three rows added above, so no refused save left a row behind.
  EXPECT_EQ(text("SELECT COUNT(*) FROM connections"), "3");
}

// Covers two ways to lack a subtype row, with different results: missing before the save gives
// NotFound, lost during the save gives Config.
TEST_F(LifecycleTest, SaveOfARowWithoutSubtypeIsAConfigError) {
  // Inserted with raw SQL so that only the connections row exists, with nothing in
  // database_connections.
  exec("INSERT INTO connections (id, workspace_id, connection_type, name, host, port, created_at, updated_at) VALUES "
       "('bare', 'w1', 'database', 'bare', 'h', 1, 'x', 'x')");
  // The read before the update joins the subtype row, so a row without one is not found; a
  // subtype row that disappears during the save is the Config error.
  auto out = save(postgres("bare"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::NotFound);

  add({.id = "half"});
  // A temporary trigger belongs to the connection that created it, so the trigger and the save
  // must share this transaction's connection. That is why save_connection_on is called directly
  // below.
  auto tx = db_->begin_immediate().value();
  // An UPDATE OF trigger fires whenever the statement sets that column, even to the same value.
  // The subtype row is therefore still there for the first read and gone once the update has run.
  ASSERT_TRUE(tx->execute("CREATE TEMP TRIGGER drop_subtype AFTER UPDATE OF credential_ref ON connections BEGIN "
                          "DELETE FROM database_connections WHERE connection_id = NEW.id; END"));
  auto input = postgres("half");
  input.name = "half";
  input.host = "db.local";
  input.database = "app";
  input.username = "admin";
  input.ssl_mode.reset();
  auto refused = DatabaseService::save_connection_on(tx.connection(), CommandContext::local("t"), input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  EXPECT_EQ(refused.error().text(), "database connection subtype row is missing");
}

// Deleting marks the connection row and keeps it, clears the link in live saved SQL, and returns
// the remaining connections of the workspace.
TEST_F(LifecycleTest, DeleteDetachesSavedSqlAndReturnsTheRest) {
  // The times are out of step with the ids: b is newer than c, so the expected rest {b, c} proves
  // newest first and not insertion order alone.
  add({.id = "a", .credential_ref = "ostrel:w1:database-password:a", .updated_at = "2024-01-01T00:00:01+00:00"});
  add({.id = "b", .updated_at = "2024-01-01T00:00:03+00:00"});
  add({.id = "c", .updated_at = "2024-01-01T00:00:02+00:00"});
  for (const char* id : {"q1", "q2", "q3"}) add_saved_sql(id, "w1", "a");
  // Already deleted saved SQL on the same connection. It must keep both its link and its revision,
  // which the "a1" check below confirms.
  add_saved_sql("q4", "w1", "a", kThen, true);
  add_saved_sql("q5", "w1", "b");

  EXPECT_EQ(remove(" ", "a").error().text(), "workspace id cannot be empty");
  EXPECT_EQ(remove("w1", " ").error().text(), "database connection id cannot be empty");
  // The id exists, but in w1. Asking through w2 must not reach it, and the successful delete that
  // follows shows the row was left alone.
  EXPECT_EQ(remove("w2", "a").error().kind(), ErrorKind::NotFound);

  ASSERT_OK_AND_ASSIGN(auto deleted, remove("w1", "a"));
  std::vector<std::string> rest;
  for (const auto& c : deleted.value.connections) rest.push_back(c.id);
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "c"}));
  // The cleanup carries the workspace and the credential reference back to the caller. The row
  // itself keeps the reference too, as the next query shows.
  EXPECT_EQ(deleted.value.cleanup,
            (DatabaseConnectionCleanup{.workspace_id = "w1", .credential_ref = "ostrel:w1:database-password:a"}));
  ASSERT_EQ(deleted.mutations.size(), 1u);
  EXPECT_EQ(deleted.mutations[0].operation, DomainOperation::Delete);
  EXPECT_EQ(deleted.mutations[0].revision, 2);
  // Read back first because the time is set during the delete. The same value must appear in the
  // connection's updated_at and in each detached saved SQL row.
  const std::string deleted_at = text("SELECT deleted_at FROM connections WHERE id = 'a'");
  EXPECT_EQ(text("SELECT sync_status || '|' || updated_at || '|' || credential_ref FROM connections WHERE id = 'a'"),
            "deleted|" + deleted_at + "|ostrel:w1:database-password:a");
  // The subtype row stays, so the deleted connection still has both of its rows.
  EXPECT_EQ(text("SELECT COUNT(*) FROM database_connections WHERE connection_id = 'a'"), "1");
  EXPECT_EQ(text("SELECT group_concat(id) FROM saved_sql WHERE connection_id IS NULL AND revision = 2 AND "
                 "sync_status = 'pending' AND updated_at = ?1 AND catalog = 'cat'",
                 {Param(deleted_at)}),
            "q1,q2,q3");
  EXPECT_EQ(text("SELECT connection_id || revision FROM saved_sql WHERE id = 'q4'"), "a1");
  EXPECT_EQ(text("SELECT connection_id FROM saved_sql WHERE id = 'q5'"), "b");

  // A second delete finds only the marked row and answers NotFound's text, so it is not silently
  // accepted.
  auto again = remove("w1", "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "database connection");
}

TEST_F(LifecycleTest, SavedSqlReads) {
  add({.id = "a"});
  add_saved_sql("old", "w1", "a", "2024-01-01T00:00:01+00:00");
  // Has no connection, yet must appear in the list: saved SQL belongs to a workspace, and the link
  // is optional.
  add_saved_sql("new", "w1", std::nullopt, "2024-01-01T00:00:09+00:00");
  add_saved_sql("gone", "w1", "a", kThen, true);
  add_saved_sql("theirs", "w2", std::nullopt);
  DatabaseService service(*db_);

  ASSERT_OK_AND_ASSIGN(auto one, service.get_saved_sql("w1", "old"));
  EXPECT_EQ(one.connection_id, "a");
  EXPECT_EQ(one.catalog, "cat");
  EXPECT_EQ(one.schema, "sch");
  EXPECT_EQ(one.sync_status, "local");
  // Deleted, in another workspace, or an empty id: all three give the same error, so the answer
  // does not tell whether the id exists elsewhere.
  for (auto [ws, id] : std::vector<std::pair<const char*, const char*>>{{"w1", "gone"}, {"w1", "theirs"}, {"w1", ""}}) {
    auto missing = service.get_saved_sql(ws, id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().text(), "saved SQL");
  }

  ASSERT_OK_AND_ASSIGN(auto list, service.list_saved_sql("w1"));
  // Only two of the four rows remain, since the deleted one and the one in w2 are left out. The
  // newest comes first, the reverse of insertion order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[1].id, "old");
  // An unknown workspace is an empty list and not an error; only a blank workspace id is refused.
  EXPECT_TRUE(service.list_saved_sql("w9").value().empty());
  EXPECT_EQ(service.list_saved_sql("  ").error().text(), "workspace id cannot be empty");
}

}  // namespace
}  // namespace ostrel::db::testing
