// The database commands on a SQLite file: arguments the shell refuses, the operations' errors,
// a statement with its history row, a held write, a row edit and an export, each checked
// with the sqlite3 client.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db_support.hpp"

namespace ostrel::desktop::testing {
namespace {

// Runs the database commands against a real SQLite file and checks their effect by reading the
// same file with the sqlite3 client. The fixture makes the table first and then saves a connection
// to it, so the tests that touch the table start from the same three rows and address them through
// conn. Calls go in as JSON text, mostly built by input(), which adds the workspace and the
// connection. Two separate stores are watched: the items file through sqlite3(), and the
// activity_events table through scalar(), which shows what a command recorded about itself.
class DbSqliteCommandsTest : public DbCommandsTest {
 protected:
  // The order matters: save_connection() writes ws into its arguments, so ws must be set before
  // the connection is saved, and both the workspace and the data path are read only after the base
  // SetUp has run.
  void SetUp() override {
    DbCommandsTest::SetUp();
    ws = active_workspace();
    sqlite_file = data.path().parent_path() / "items.sqlite";
    // The rows are chosen for the tests below: the NULL quantity shows how a missing value
    // travels, only 'nut' contains "ut" for the browse filter, and 10 and 7 are the quantities the
    // export filter picks.
    shell_output("sqlite3 " + sqlite_file.string() +
                 " \"CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);"
                 " INSERT INTO items VALUES (1,'bolt',10),(2,'nut',NULL),(3,'gear',7);\"");
    // json_text() adds the quotes and escapes the path, so the raw string before it ends at the
    // colon. A failed save marks the test as failed but leaves conn empty, and the test body still
    // runs.
    conn = save_connection(R"("driver":"sqlite","sqlitePath":)" + json_text(sqlite_file.string()));
  }
  // Quotes both the path and the SQL, so a statement may hold spaces and single quotes. The result
  // is the client's raw output: columns split by |, NULL as nothing and a newline after each row,
  // which is why expected values look like "3\n". A non-zero exit fails the test.
  std::string sqlite3(const std::string& sql) {
    return shell_output("sqlite3 " + shell_word(sqlite_file.string()) + " " + shell_word(sql));
  }

  // Lies beside the data directory, not inside it, so the connection points at a file apart from
  // the program's own data.
  std::filesystem::path sqlite_file;
  std::string conn;
};

// These calls fail while their arguments are decoded, before the operation starts. The ids "w" and
// "c" name nothing that was created, yet each error speaks of the argument and not of a missing
// workspace or connection.
TEST_F(DbSqliteCommandsTest, ArgumentsTheShellRefuses) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // A key missing at the top level is reported as "command ... missing required key", while a
  // field missing inside input is reported as "missing field". A null is refused even for a flag
  // that may be left out: the fixture saves its connection without readOnly, but readOnly:null is
  // an error here. Numbers are strict too: -1 does not fit a u32 limit, and "10" in quotes is not
  // an i64.
  const std::vector<Case> cases = {
      {"database_connections_list", "{}",
       "invalid args `workspaceId` for command `database_connections_list`: command database_connections_list missing "
       "required key workspaceId"},
      {"database_connection_delete", R"({"workspaceId":"w"})",
       "invalid args `connectionId` for command `database_connection_delete`: command database_connection_delete "
       "missing required key connectionId"},
      {"database_connection_save", R"({"input":{"workspaceId":"w","name":"n","driver":"sqlite","readOnly":null}})",
       "invalid args `input` for command `database_connection_save`: invalid type: null, expected a boolean"},
      {"database_query_execute", R"({"input":{"workspaceId":"w","connectionId":"c"}})",
       "invalid args `input` for command `database_query_execute`: missing field `sql`"},
      {"database_query_execute", R"({"input":{"workspaceId":"w","connectionId":"c","sql":"x","limit":-1}})",
       "invalid args `input` for command `database_query_execute`: invalid value: integer `-1`, expected u32"},
      {"database_script_execute", R"({"input":{"workspaceId":"w","connectionId":"c","sql":"x"}})",
       "invalid args `input` for command `database_script_execute`: missing field `runId`"},
      {"database_script_stop", R"({"workspaceId":"w","runId":5})",
       "invalid args `runId` for command `database_script_stop`: invalid type: integer `5`, expected a string"},
      {"database_query_history_list", R"({"workspaceId":"w","limit":"10"})",
       "invalid args `limit` for command `database_query_history_list`: invalid type: string \"10\", expected i64"},
      {"database_query_history_record", R"({"input":{"id":"h","workspaceId":"w"}})",
       "invalid args `input` for command `database_query_history_record`: missing field `connectionName`"},
      {"database_saved_sql_save", R"({"input":{"workspaceId":"w","name":"n"}})",
       "invalid args `input` for command `database_saved_sql_save`: missing field `sql`"},
      {"database_saved_sql_delete", R"({"workspaceId":"w"})",
       "invalid args `id` for command `database_saved_sql_delete`: command database_saved_sql_delete missing required "
       "key id"},
      {"database_schema_get", R"({"workspaceId":"w","connectionId":"c","catalog":1})",
       "invalid args `catalog` for command `database_schema_get`: invalid type: integer `1`, expected a string"},
      {"database_table_browse",
       R"({"input":{"workspaceId":"w","connectionId":"c","tableName":"t","orderDescending":null}})",
       "invalid args `input` for command `database_table_browse`: invalid type: null, expected a boolean"},
      {"database_table_structure", R"({"input":{"workspaceId":"w","connectionId":"c"}})",
       "invalid args `input` for command `database_table_structure`: missing field `tableName`"},
      {"database_row_mutate",
       R"({"input":{"workspaceId":"w","connectionId":"c","tableName":"t","operation":"delete","confirmMutation":null}})",
       "invalid args `input` for command `database_row_mutate`: invalid type: null, expected a boolean"},
      {"database_export_table",
       R"({"input":{"workspaceId":"w","connectionId":"c","tableName":"t","content":"data","format":"xml","destinationPath":"/tmp/x"}})",
       "invalid args `input` for command `database_export_table`: unknown variant `xml`, expected one of `sql`, `csv`, "
       "`json`"},
      {"database_connection_test_input", R"({"secret":"s"})",
       "invalid args `input` for command `database_connection_test_input`: command database_connection_test_input "
       "missing required key input"},
  };
  // Taken once around the whole table, so a single refused call that left an activity row would
  // break the equality at the end.
  const auto before = scalar("SELECT COUNT(*) FROM activity_events");
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    // The answer must be a bare JSON string. An object with a code and a message, as the next test
    // expects, would not compare equal. The arguments are printed as well because some commands
    // appear more than once.
    EXPECT_EQ(a.value, core::json::Value(c.error)) << c.command << " " << c.args;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events"), before);
}

// Here the arguments decode, so the operation itself runs and refuses. Its error is an object
// whose code names the kind of failure and whose message starts with the matching words, as in
// NOT_FOUND with "not found: saved SQL".
TEST_F(DbSqliteCommandsTest, EachFailureIsTheAppErrorObject) {
  // Already a quoted JSON literal, so it is spliced into the raw strings without quotes around it.
  const std::string w = json_text(ws);
  const std::string c = json_text(conn);
  // Both export cases name this file as their destination, and the end of the test checks that
  // neither of them created it.
  const std::string dest = json_text((data.path().parent_path() / "never.csv").string());
  struct Case {
    std::string command;
    std::string args;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"database_connections_list", R"({"workspaceId":"  "})", "VALIDATION_ERROR",
       "validation error: workspace id cannot be empty"},
      {"database_connection_delete", R"({"workspaceId":)" + w + R"(,"connectionId":"missing"})", "NOT_FOUND",
       "not found: database connection"},
      {"database_catalogs_list", R"({"workspaceId":)" + w + R"(,"connectionId":" "})", "VALIDATION_ERROR",
       "validation error: database connection id cannot be empty"},
      {"database_connection_save", R"({"input":{"workspaceId":)" + w + R"(,"name":"x","driver":"oracle"}})",
       "VALIDATION_ERROR", "validation error: unsupported database driver: oracle"},
      {"database_connection_test_input",
       R"({"input":{"workspaceId":)" + w + R"(,"name":"x","driver":"sqlite","sqlitePath":"  "}})", "VALIDATION_ERROR",
       "validation error: SQLite path is required"},
      {"database_query_execute", input(conn, R"("sql":"SELECT 1; SELECT 2")"), "VALIDATION_ERROR",
       "validation error: exactly one SQL statement is required"},
      {"database_query_execute", input(conn, R"("sql":"SELECT 1","schema":"a\u0001b")"), "VALIDATION_ERROR",
       "validation error: database or schema name contains invalid characters"},
      {"database_script_execute", input(conn, R"("sql":"SELECT 1","runId":"  ")"), "VALIDATION_ERROR",
       "validation error: invalid SQL run id"},
      {"database_script_execute", input(conn, R"("sql":"SELECT 1; SELECT 2","runId":"r","explain":true)"),
       "VALIDATION_ERROR", "validation error: EXPLAIN requires one statement"},
      {"database_query_history_record",
       R"({"input":{"id":"h","workspaceId":)" + w +
           R"(,"connectionName":"n","sql":"SELECT 1","status":"ok","executedAt":"2026-01-01T00:00:00+00:00"}})",
       "VALIDATION_ERROR", "validation error: database query history status must be success or failed"},
      {"database_saved_sql_delete", R"({"workspaceId":)" + w + R"(,"id":"missing"})", "NOT_FOUND",
       "not found: saved SQL"},
      {"database_table_browse", input(conn, R"("tableName":"items","orderBy":"ID")"), "VALIDATION_ERROR",
       "validation error: unknown sort column: ID"},
      {"database_table_structure", input(conn, R"("tableName":"nothing")"), "NOT_FOUND", "not found: nothing"},
      {"database_row_mutate",
       input(conn, R"("tableName":"items","operation":"delete","primaryKey":[{"column":"id","value":"1"}])"),
       "CONFIRMATION_REQUIRED", "confirmation required: row changes require explicit confirmation"},
      {"database_export_table",
       input(conn, R"("tableName":"items","content":"data","format":"csv","columns":[],"destinationPath":)" + dest),
       "VALIDATION_ERROR", "validation error: export columns cannot be empty"},
      {"database_export_table",
       input(conn, R"("tableName":"items","content":"structure","format":"csv","destinationPath":)" + dest),
       "VALIDATION_ERROR", "validation error: structure export requires SQL format"},
  };
  const auto before = scalar("SELECT COUNT(*) FROM activity_events");
  for (const auto& k : cases) {
    // The checks sit in expect_error(), so without this trace a failure would point at the helper
    // and not say which case was running.
    SCOPED_TRACE(k.command + " " + k.args);
    auto a = call(k.command, k.args);
    expect_error(a, k.code, k.message);
  }
  // Failed operations record no activity; the next two checks show that they also left the three
  // rows in place and wrote no export file.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events"), before);
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM items"), "3\n");
  EXPECT_FALSE(std::filesystem::exists(data.path().parent_path() / "never.csv"));
}

// A read answers the rows sqlite3 sees and the page records it in the history; a write is
// held until confirmed and then recorded as activity.
TEST_F(DbSqliteCommandsTest, QueryHistoryAndHeldWrite) {
  const std::string w = json_text(ws);
  // A SQLite connection answers an empty list of catalogs rather than an error.
  EXPECT_EQ(
      call("database_catalogs_list", R"({"workspaceId":)" + w + R"(,"connectionId":)" + json_text(conn) + "}").text(),
      "[]");

  // Values come back as text whatever the column type, so the integer 10 is "10", while NULL stays
  // a JSON null. The client prints the same NULL as an empty column, giving "nut|".
  auto read = call("database_query_execute", input(conn, R"("sql":"SELECT name, qty FROM items ORDER BY id")"));
  ASSERT_TRUE(read.ok) << read.text();
  EXPECT_EQ(core::json::to_string(read["rows"]), R"([["bolt","10"],["nut",null],["gear","7"]])");
  EXPECT_EQ(sqlite3("SELECT name, qty FROM items ORDER BY id"), "bolt|10\nnut|\ngear|7\n");
  // Running the query does not write history by itself: the list below holds exactly one row, h1,
  // although the query ran before this call.
  auto recorded = call("database_query_history_record",
                       R"({"input":{"id":"h1","workspaceId":)" + w + R"(,"connectionId":)" + json_text(conn) +
                           R"(,"connectionName":"Test","sql":"SELECT name, qty FROM items ORDER BY id",)"
                           R"("status":"success","executedAt":"2026-01-01T00:00:00+00:00","rowCount":3}})");
  ASSERT_TRUE(recorded.ok) << recorded.text();
  EXPECT_EQ(recorded.text(), "null");
  auto history = call("database_query_history_list", R"({"workspaceId":)" + w + R"(,"limit":10})");
  ASSERT_TRUE(history.ok) << history.text();
  ASSERT_EQ(history.value.as_array().size(), 1u) << history.text();
  EXPECT_EQ(history.value.as_array()[0].find("id")->as_string(), "h1");
  // Compared as serialized JSON, so the count must be the number 3; a string would print with
  // quotes around it.
  EXPECT_EQ(core::json::to_string(*history.value.as_array()[0].find("rowCount")), "3");
  EXPECT_EQ(call("database_query_history_clear", R"({"workspaceId":)" + w + "}").text(), "null");
  // The limit may be left out, unlike workspaceId.
  EXPECT_EQ(call("database_query_history_list", R"({"workspaceId":)" + w + "}").text(), "[]");

  // Counted after the read above, so whatever that read recorded is outside the difference checked
  // below.
  const auto activities = scalar("SELECT COUNT(*) FROM activity_events WHERE action = 'database.query.execute'");
  // No confirmMutation is sent, so the statement is classified and held instead of run. The page
  // can tell from details why it was held and ask the person.
  auto held = call("database_query_execute", input(conn, R"("sql":"DELETE FROM items WHERE id = 3")"));
  expect_error(held, "CONFIRMATION_REQUIRED",
               "confirmation required: This SQL statement may change data. Confirm to execute it.");
  EXPECT_EQ(core::json::to_string(held["details"]),
            R"({"classification":"mutation","confirmed":false,"requiresConfirmation":true})");
  // Asks the file itself, since an error answer alone would not prove that the delete did not run.
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM items"), "3\n");
  auto done =
      call("database_query_execute", input(conn, R"("sql":"DELETE FROM items WHERE id = 3","confirmMutation":true)"));
  ASSERT_TRUE(done.ok) << done.text();
  EXPECT_EQ(core::json::to_string(done["affectedRows"]), "1");
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM items"), "2\n");
  // Two calls carried the same DELETE, but the count rises by one: the held attempt leaves no
  // activity, the confirmed one does.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE action = 'database.query.execute'"), activities + 1);

  // A single changing statement holds the whole script, including the harmless SELECT 1 in front
  // of it. The confirmation then covers all the statements at once.
  auto script = call("database_script_execute",
                     input(conn, R"("sql":"SELECT 1; UPDATE items SET qty = 0 WHERE id = 2","runId":"r1")"));
  expect_error(script, "CONFIRMATION_REQUIRED",
               "confirmation required: This script may modify data, schema or session state. Confirm the entire "
               "script before execution.");
  // Uses run id r1 again, so a run that was held must not keep its id occupied.
  script = call("database_script_execute", input(conn, R"("sql":"SELECT 1; UPDATE items SET qty = 0 WHERE id = 2",)"
                                                       R"("runId":"r1","confirmMutation":true)"));
  ASSERT_TRUE(script.ok) << script.text();
  // The quantity was NULL before the script, so the 0 can only come from its UPDATE.
  EXPECT_EQ(sqlite3("SELECT qty FROM items WHERE id = 2"), "0\n");
  // The run has already finished, so there is nothing to stop. That is answered with false and not
  // with an error.
  EXPECT_EQ(call("database_script_stop", R"({"workspaceId":)" + w + R"(,"runId":"r1"})").text(), "false");
}

// An edit against the values last read changes the row; the same edit again meets the
// changed row and is refused without writing.
TEST_F(DbSqliteCommandsTest, RowEditAndBrowse) {
  // Describes row 1 as the fixture made it: id 1, bolt, 10. Both edits below send this same text,
  // so it is correct for the first and out of date for the second. It also carries the
  // confirmation.
  const std::string original =
      R"("primaryKey":[{"column":"id","value":"1"}],"originalValues":[{"column":"id","value":"1"},)"
      R"({"column":"name","value":"bolt"},{"column":"qty","value":"10"}],"confirmMutation":true)";
  auto held = call("database_row_mutate", input(conn, R"("tableName":"items","operation":"update",)"
                                                      R"("values":[{"column":"name","value":"washer"}],"primaryKey":)"
                                                      R"([{"column":"id","value":"1"}])"));
  expect_error(held, "CONFIRMATION_REQUIRED", "confirmation required: row changes require explicit confirmation");
  // The details name the operation and the table. The whole text is compared, so a key added to
  // this object would fail the check.
  EXPECT_EQ(core::json::to_string(held["details"]), R"({"operation":"update","tableName":"items"})");

  auto edit = call("database_row_mutate", input(conn, R"("tableName":"items","operation":"update",)"
                                                      R"("values":[{"column":"name","value":"washer"}],)" +
                                                          original));
  ASSERT_TRUE(edit.ok) << edit.text();
  EXPECT_EQ(core::json::to_string(edit["affectedRows"]), "1");
  EXPECT_EQ(sqlite3("SELECT name FROM items WHERE id = 1"), "washer\n");
  // The primary key still finds row 1, but its name is now washer while originalValues says bolt.
  // No row matches both, so the update affects 0 rows where exactly one is required, and the
  // answer is ROW_CONFLICT.
  auto stale = call("database_row_mutate", input(conn, R"("tableName":"items","operation":"update",)"
                                                       R"("values":[{"column":"name","value":"rivet"}],)" +
                                                           original));
  expect_error(stale, "ROW_CONFLICT",
               "row conflict: expected to affect exactly one row, affected 0; reload the table before retrying");
  EXPECT_EQ(sqlite3("SELECT name FROM items WHERE id = 1"), "washer\n");
  // Of three attempts, only the edit that changed the row is recorded; the held one and the
  // conflicting one leave no activity.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE action = 'database.row.mutate'"), 1);

  // After the edit the names are washer, nut and gear, so the filter "ut" finds only nut.
  // totalRows counts the matching rows, 1, and not the three in the table.
  auto page = call("database_table_browse",
                   input(conn, R"("tableName":"items","filter":"ut","orderBy":"id","orderDescending":true)"));
  ASSERT_TRUE(page.ok) << page.text();
  EXPECT_EQ(core::json::to_string(*page["result"].find("rows")), R"([["2","nut",null]])");
  EXPECT_EQ(core::json::to_string(page["totalRows"]), "1");
}

// The export writes the file the person chose; sqlite3 reads it back into a fresh table.
TEST_F(DbSqliteCommandsTest, ExportFileReimports) {
  const auto dest = data.path().parent_path() / "items.csv";
  // The filter values are text although qty holds integers, and they still match 10 and 7. The nut
  // row drops out because its quantity is NULL. The id column is not in the list, so it is not
  // exported.
  auto a = call("database_export_table",
                input(conn, R"("tableName":"items","content":"data","format":"csv","columns":["name","qty"],)"
                            R"("filters":[{"column":"qty","op":"in","values":["10","7"]}],"destinationPath":)" +
                                json_text(dest.string())));
  ASSERT_TRUE(a.ok) << a.text();
  // Counts data rows only: the file also holds a header line, which the import below uses for its
  // column names.
  EXPECT_EQ(core::json::to_string(a["rowCount"]), "2");
  EXPECT_EQ(a["path"].as_string(), dest.string());
  // Compared with the size on disk, so the number has to cover the header as well as the rows.
  EXPECT_EQ(core::json::to_string(a["bytesWritten"]), std::to_string(std::filesystem::file_size(dest)));
  // The table copied does not exist yet, so sqlite3 creates it and takes the column names from the
  // first line. Without a header, the query for name and qty below would fail.
  shell_output("sqlite3 " + shell_word(sqlite_file.string()) + " " +
               shell_word(".import --csv " + dest.string() + " copied"));
  EXPECT_EQ(sqlite3("SELECT name, qty FROM copied ORDER BY name"), "bolt|10\ngear|7\n");
}

// Saved SQL keeps its connection until the connection is deleted, then stays detached.
TEST_F(DbSqliteCommandsTest, SavedSqlAndConnectionDelete) {
  const std::string w = json_text(ws);
  auto saved = call("database_saved_sql_save", R"({"input":{"workspaceId":)" + w + R"(,"connectionId":)" +
                                                   json_text(conn) + R"(,"name":"All","sql":"SELECT * FROM items"}})");
  ASSERT_TRUE(saved.ok) << saved.text();
  const std::string id = saved["id"].as_string();
  EXPECT_EQ(call("database_saved_sql_list", R"({"workspaceId":)" + w + "}").value.as_array().size(), 1u);

  // The answer is the list of connections that remain, which is empty because the fixture saved
  // just this one.
  auto left =
      call("database_connection_delete", R"({"workspaceId":)" + w + R"(,"connectionId":)" + json_text(conn) + "}");
  ASSERT_TRUE(left.ok) << left.text();
  EXPECT_EQ(left.text(), "[]");
  EXPECT_EQ(call("database_connections_list", R"({"workspaceId":)" + w + "}").text(), "[]");
  auto list = call("database_saved_sql_list", R"({"workspaceId":)" + w + "}");
  ASSERT_EQ(list.value.as_array().size(), 1u) << list.text();
  // The key must still be present and hold null: find() is dereferenced, so leaving the key out is
  // not an accepted way to show a detached statement.
  EXPECT_TRUE(list.value.as_array()[0].find("connectionId")->is_null()) << list.text();

  EXPECT_EQ(call("database_saved_sql_delete", R"({"workspaceId":)" + w + R"(,"id":)" + json_text(id) + "}").text(),
            "[]");
  // One save, one connection delete and one saved SQL delete add up to 3. Saving the connection in
  // the fixture is a different action and is not counted.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_events WHERE action IN ('database.saved_sql.save', "
                   "'database.saved_sql.delete', 'database.connection.delete')"),
            3);
}

}  // namespace
}  // namespace ostrel::desktop::testing
