// Database operations that pass through the bus: connection tests, catalogs, single
// queries with their activity, saved SQL writes with theirs, and the query history; on a
// SQLite file and the loopback PostgreSQL and MariaDB servers.
#include <algorithm>

#include "database_support.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/core/models/database.hpp"

namespace ostrel::bus::testing {
namespace {

// Drives the bus's database commands and checks both what they return and what they leave behind.
// A test first saves a connection and passes the id it gets back to later queries, saved SQL
// writes or history records. Return values and error texts are checked first, then activity
// entries, activity counts and stored rows show whether a refused or failed call left a trace. The
// two builders fill in a valid input, so a test changes only the field it is about. Steps inside a
// test build on each other: counts, revisions and list sizes depend on the calls before them.
class DatabaseOperationCommandsTest : public DatabaseBusTest {
 protected:
  // Leaves the id unset, so saving the result creates a new record; a test that wants an update
  // sets the id afterwards. Without a connection id the SQL is saved unattached to any connection.
  SavedSqlInput saved(std::string name, std::string sql, std::optional<std::string> connection_id = {}) {
    return {.workspace_id = main_id,
            .connection_id = std::move(connection_id),
            .name = std::move(name),
            .sql = std::move(sql)};
  }

  // The connection name and SQL are fixed because history stores them as plain text beside the
  // optional connection id. An entry with no connection is therefore still valid, as h3 shows
  // below.
  DbQueryHistoryRecordInput entry(std::string id, std::optional<std::string> connection_id, std::string status,
                                  std::string executed_at) {
    DbQueryHistoryRecordInput in;
    in.id = std::move(id);
    in.workspace_id = main_id;
    in.connection_id = std::move(connection_id);
    in.connection_name = "conn";
    in.sql = "SELECT 1";
    in.status = std::move(status);
    in.executed_at = std::move(executed_at);
    return in;
  }
};

TEST_F(DatabaseOperationCommandsTest, SqliteTestsCatalogsAndQueriesWithTheirActivity) {
  const std::string id = save(sqlite_input("lite"));
  auto tested = bus::DatabaseCommands(*bus).test_database_connection(main_id, id);
  ASSERT_TRUE(tested) << tested.error().message();
  EXPECT_EQ(tested->message, "SQLite connection OK");
  EXPECT_EQ(bus::DatabaseCommands(*bus).test_database_connection(main_id, "missing").error().message(),
            "not found: database connection");
  // An unsaved connection can be tested from its input alone; no password is passed for SQLite.
  EXPECT_TRUE(bus::DatabaseCommands(*bus).test_database_connection_input(sqlite_input("unsaved"), std::nullopt));
  auto no_path = sqlite_input("unsaved");
  // A single space rather than an empty string, so the check has to treat blank paths as missing.
  no_path.sqlite_path = " ";
  EXPECT_EQ(bus::DatabaseCommands(*bus).test_database_connection_input(no_path, std::nullopt).error().message(),
            "validation error: SQLite path is required");
  // SQLite answers with an empty list, not with an error.
  EXPECT_EQ(bus::DatabaseCommands(*bus).database_catalogs(main_id, id), std::vector<std::string>());

  auto created = bus::DatabaseCommands(*bus).execute_database_query(query(id, "CREATE TABLE t(v TEXT)", true));
  ASSERT_TRUE(created) << created.error().message();
  auto inserted =
      bus::DatabaseCommands(*bus).execute_database_query(query(id, "INSERT INTO t VALUES ('a'), ('b')", true));
  ASSERT_TRUE(inserted) << inserted.error().message();
  // The entry is compared as one string of workspace, connection and JSON details, so the
  // alphabetical key order matters. The two inserted rows, 'a' and 'b', give affectedRows 2, while
  // rows and columns stay 0 because an INSERT returns no result set.
  EXPECT_EQ(
      last_activity("database.query.execute"),
      main_id + "|" + id + R"(|{"affectedRows":2,"classification":"mutation","columns":0,"confirmed":true,"rows":0})");
  // Taken after the two confirmed writes, so that neither the read nor the held DELETE below may
  // raise it.
  const auto before = activity_count("database.query.execute");
  auto read = bus::DatabaseCommands(*bus).execute_database_query(query(id, "SELECT v FROM t ORDER BY v"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rows.size(), 2u);
  EXPECT_EQ(activity_count("database.query.execute"), before) << "reads record no activity";
  // Same helper without the confirm argument: the write is turned away before it touches the
  // table.
  auto held = bus::DatabaseCommands(*bus).execute_database_query(query(id, "DELETE FROM t"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code(), "CONFIRMATION_REQUIRED");
  EXPECT_EQ(activity_count("database.query.execute"), before);

  refuse_activity();
  auto unrecorded = bus::DatabaseCommands(*bus).execute_database_query(query(id, "DELETE FROM t WHERE v = 'a'", true));
  ASSERT_FALSE(unrecorded) << "a write whose activity cannot be recorded fails";
  // The count proves two things. It is not 0, so the unconfirmed DELETE never ran, and it is 1
  // rather than 2, so the confirmed DELETE removed 'a' even though its call reported failure. The
  // error means the activity is missing, not that the write was undone.
  EXPECT_EQ(bus::DatabaseCommands(*bus).execute_database_query(query(id, "SELECT count(*) FROM t"))->rows.at(0).at(0),
            "1");
}

TEST_F(DatabaseOperationCommandsTest, SavedSqlWritesAndTheirActivity) {
  const std::string lite = save(sqlite_input("lite"));
  // This test asks for no running server; the connection matters only for its stored database
  // name, which becomes the saved SQL's catalog.
  DatabaseServer remote{"127.0.0.1", 5432, "app", "", "orders"};
  const std::string pg = save(server_input(main_id, "postgres", remote));

  // Name, SQL and connection id are padded with spaces, and the checks below expect them trimmed
  // before the lookup and the write.
  auto first = bus::DatabaseCommands(*bus).save_saved_sql(saved("  Daily  ", "  SELECT 1  ", " " + pg + " "));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "Daily");
  EXPECT_EQ(first->sql, "SELECT 1");
  EXPECT_EQ(first->connection_id, pg);
  EXPECT_EQ(first->catalog, "orders") << "the connection's database";
  EXPECT_EQ(first->revision, 1);
  EXPECT_EQ(first->sync_status, "local");
  EXPECT_EQ(last_activity("database.saved_sql.save"), main_id + "|" + first->id + R"(|{"name":"Daily"})");

  // Carrying an existing id turns the save into an update of that record. Moving it from the
  // PostgreSQL connection to SQLite also clears the catalog, so "orders" must not survive from the
  // first save. The revision goes from 1 to 2 and the sync status from local to pending.
  auto change = saved("Weekly", "SELECT 2", lite);
  change.id = " " + first->id + " ";
  change.schema = " main ";
  auto second = bus::DatabaseCommands(*bus).save_saved_sql(change);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->catalog, std::nullopt) << "SQLite has no catalog";
  EXPECT_EQ(second->schema, "main");
  EXPECT_EQ(second->revision, 2);
  EXPECT_EQ(second->sync_status, "pending");

  struct Refusal {
    SavedSqlInput input;
    std::string error;
  };
  auto with_id = [&](SavedSqlInput in) {
    in.id = "not-there";
    return in;
  };
  // Each case breaks one rule and keeps the other fields valid, so the expected message can come
  // only from that rule. The 121-character name is one over the limit, and an unknown id is
  // refused instead of creating a record under it.
  for (const auto& c : {
           Refusal{saved(" ", "SELECT 1"), "validation error: saved SQL name cannot be empty"},
           Refusal{saved(std::string(121, 'n'), "SELECT 1"),
                   "validation error: saved SQL name must be 120 characters or fewer"},
           Refusal{saved("n", "  "), "validation error: saved SQL cannot be empty"},
           Refusal{saved("n", "SELECT 1", "no-such-connection"), "not found: database connection"},
           Refusal{with_id(saved("n", "SELECT 1")), "not found: saved SQL"},
       }) {
    auto r = bus::DatabaseCommands(*bus).save_saved_sql(c.input);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The longest name allowed, the other side of the 121-character case.
  EXPECT_TRUE(bus::DatabaseCommands(*bus).save_saved_sql(saved(std::string(120, 'n'), "SELECT 1")));
  // Three saves succeeded: the first, its update and the 120-character name. The five refusals
  // added nothing.
  EXPECT_EQ(activity_count("database.saved_sql.save"), 3);

  // Deleting returns the saved SQL that is left in the workspace, here only the 120-character
  // entry.
  auto remaining = bus::DatabaseCommands(*bus).delete_saved_sql(main_id, " " + first->id);
  ASSERT_TRUE(remaining) << remaining.error().message();
  ASSERT_EQ(remaining->size(), 1u);
  EXPECT_EQ(remaining->at(0).name, std::string(120, 'n'));
  // The record is found despite the leading space, while the activity entry keeps the id just as
  // the caller passed it.
  EXPECT_EQ(last_activity("database.saved_sql.delete"), main_id + "| " + first->id + "|{}");
  EXPECT_EQ(bus::DatabaseCommands(*bus).delete_saved_sql(main_id, first->id).error().message(), "not found: saved SQL");
  EXPECT_EQ(bus::DatabaseCommands(*bus).delete_saved_sql(main_id, " ").error().message(),
            "validation error: saved SQL id cannot be empty");
  // The row stays in the table, marked as deleted, and the deletion counts as a change: create 1,
  // update 2, delete 3. Commands treat such a row as gone, hence the not found above and the
  // single listed entry below.
  EXPECT_EQ(*text("SELECT sync_status || '|' || revision FROM saved_sql WHERE id = ?1", {Param(first->id)}),
            "deleted|3");
  EXPECT_EQ(bus::DatabaseCommands(*bus).list_saved_sql(main_id)->size(), 1u);
}

TEST_F(DatabaseOperationCommandsTest, QueryHistoryRecordsListsAndClears) {
  const std::string lite = save(sqlite_input("lite"));
  DatabaseServer remote{"127.0.0.1", 5432, "app", "", "orders"};
  const std::string pg = save(server_input(main_id, "postgres", remote));

  // The padded status and the blank error test normalisation: they are read back below as
  // "success" and as no error at all.
  auto first = entry("h1", pg, " success ", "2026-01-01T00:00:01+00:00");
  first.error = "   ";
  first.classification = "read";
  ASSERT_TRUE(bus::DatabaseCommands(*bus).record_database_query_history(first));
  ASSERT_TRUE(bus::DatabaseCommands(*bus).record_database_query_history(
      entry("h2", lite, "failed", "2026-01-01T00:00:02+00:00")));
  ASSERT_TRUE(bus::DatabaseCommands(*bus).record_database_query_history(
      entry("h3", std::nullopt, "success", "2026-01-01T00:00:03+00:00")));

  struct Refusal {
    DbQueryHistoryRecordInput input;
    std::string error;
  };
  // Takes a pointer to member, so one helper can blank any of the text fields while the rest of
  // the entry stays valid.
  auto blank = [&](auto field) {
    auto in = entry("hx", std::nullopt, "success", "t");
    in.*field = " ";
    return in;
  };
  // The status is matched case-sensitively, so "Success" is refused. These checks compare text(),
  // which carries no "validation error: " prefix, unlike the message() strings elsewhere.
  for (const auto& c : {
           Refusal{blank(&DbQueryHistoryRecordInput::id), "database query history id cannot be empty"},
           Refusal{blank(&DbQueryHistoryRecordInput::sql), "database query history SQL cannot be empty"},
           Refusal{blank(&DbQueryHistoryRecordInput::connection_name),
                   "database query history connection name cannot be empty"},
           Refusal{entry("hx", std::nullopt, "Success", "t"),
                   "database query history status must be success or failed"},
           Refusal{blank(&DbQueryHistoryRecordInput::executed_at), "database query history timestamp cannot be empty"},
       }) {
    auto r = bus::DatabaseCommands(*bus).record_database_query_history(c.input);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The timestamp "t" gets past validation, which refuses only blank ones, so the failure comes
  // from the database. The original h1 must stay as it was; its catalog and classification are
  // checked below.
  EXPECT_EQ(bus::DatabaseCommands(*bus)
                .record_database_query_history(entry("h1", std::nullopt, "success", "t"))
                .error()
                .code(),
            "DATABASE_ERROR")
      << "an id recorded twice";

  auto listed = bus::DatabaseCommands(*bus).list_database_query_history(main_id, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.id);
  // Newest first. The exact list also shows that no refused "hx" entry and no second h1 was
  // stored.
  EXPECT_EQ(ids, (std::vector<std::string>{"h3", "h2", "h1"}));
  const auto& h1 = listed->at(2);
  EXPECT_EQ(h1.status, "success");
  EXPECT_EQ(h1.catalog, "orders");
  EXPECT_EQ(h1.error, std::nullopt);
  EXPECT_EQ(h1.classification, "read");
  EXPECT_EQ(listed->at(1).catalog, std::nullopt) << "SQLite has no catalog";
  // Three entries exist, so a size of 1 comes from the limit and not from a lack of data.
  EXPECT_EQ(bus::DatabaseCommands(*bus).list_database_query_history(main_id, 0)->size(), 1u)
      << "a limit below 1 counts as 1";

  ASSERT_TRUE(bus::DatabaseCommands(*bus).clear_database_query_history(main_id));
  EXPECT_TRUE(bus::DatabaseCommands(*bus).list_database_query_history(main_id, 500)->empty());
  EXPECT_EQ(bus::DatabaseCommands(*bus).clear_database_query_history(" ").error().message(),
            "validation error: workspace id cannot be empty");
}

TEST_F(DatabaseOperationCommandsTest, ServerTestsAndCatalogs) {
  OSTREL_BUS_REQUIRE_SERVER(pg, "PG");
  OSTREL_BUS_REQUIRE_SERVER(my, "MYSQL");
  struct Case {
    std::string driver;
    // Points at the pg and my variables named in the macros above, which outlive the loop.
    const DatabaseServer* server;
    std::string message;
    std::string also_listed;
  };
  for (const auto& c : {Case{"postgres", &pg, "PostgreSQL connection OK", "postgres"},
                        Case{"mysql", &my, "MySQL connection OK", "information_schema"}}) {
    SCOPED_TRACE(c.driver);
    // The password is handed over with the call, since nothing has been saved for this connection
    // yet.
    auto typed = bus::DatabaseCommands(*bus).test_database_connection_input(server_input(main_id, c.driver, *c.server),
                                                                            c.server->password);
    ASSERT_TRUE(typed) << typed.error().message();
    EXPECT_EQ(typed->message, c.message);
    EXPECT_FALSE(bus::DatabaseCommands(*bus).test_database_connection_input(server_input(main_id, c.driver, *c.server),
                                                                            "wrong password"));

    const std::string id = save(server_input(main_id, c.driver, *c.server), c.server->password);
    // No password is passed this time, so the one given to save() has to be found and used.
    auto saved = bus::DatabaseCommands(*bus).test_database_connection(main_id, id);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->message, c.message);
    auto catalogs = bus::DatabaseCommands(*bus).database_catalogs(main_id, id);
    ASSERT_TRUE(catalogs) << catalogs.error().message();
    EXPECT_TRUE(std::is_sorted(catalogs->begin(), catalogs->end()));
    // The second name is a database other than the connection's own, which shows that the list
    // covers the server and not just the configured database.
    for (const auto& name : {c.server->database, c.also_listed}) {
      EXPECT_NE(std::find(catalogs->begin(), catalogs->end(), name), catalogs->end()) << name;
    }
  }
}

}  // namespace
}  // namespace ostrel::bus::testing
