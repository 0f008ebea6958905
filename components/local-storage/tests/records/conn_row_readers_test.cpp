// Row readers of the database, SSH command-history and SSH task records against the
// migrated schema.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "migrated_memory_test.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/models/ssh_task.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::storage {
namespace {

// Checks the readers for SSH command history, database query history, saved SQL and SSH tasks. The
// fixture seeds a workspace, an SSH connection c1 and a database connection d1; the tests insert
// rows that refer to them, read these through from_row and compare the JSON text. Several tests
// then update the same row to hold a bad value and compare the error text from read_outcome, so
// the steps inside a test must keep their order.
class ConnRecordRows : public MigratedMemoryTest {
 protected:
  // Each connection is inserted in two parts, the general row first and then the row of its kind
  // with the same id, because the second refers to the first.
  ConnRecordRows()
      : MigratedMemoryTest(R"(
      INSERT INTO workspaces (id, name, created_at, updated_at)
        VALUES ('w1', 'Main', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
      INSERT INTO connections (id, workspace_id, connection_type, name, host, port, created_at, updated_at)
        VALUES ('c1', 'w1', 'ssh', 'box', 'h', 22, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
      INSERT INTO ssh_connections (connection_id, username, auth_method) VALUES ('c1', 'u', 'none');
      INSERT INTO connections (id, workspace_id, connection_type, name, created_at, updated_at)
        VALUES ('d1', 'w1', 'database', 'db', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
      INSERT INTO database_connections (connection_id, driver, config_json) VALUES ('d1', 'sqlite', '{}');
    )") {}
};

// Has no WHERE or ORDER BY so that each use can add its own ending. It is turned into a
// std::string first, because a string_view can't be joined to a literal with +.
constexpr std::string_view kHistorySelect =
    "SELECT id, workspace_id, connection_id, session_id, command, cwd, exit_code, duration_ms, redacted, "
    "executed_at FROM ssh_command_history";

// Reads a sparse entry and a full one, then damages both rows in place; the checks after the
// updates depend on the values left by the earlier ones.
TEST_F(ConnRecordRows, SshCommandHistoryEntries) {
  exec(R"(
    INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at)
      VALUES ('h1', 'w1', 'c1', 'uptime', '2024-03-01T10:00:00+00:00');
    INSERT INTO ssh_command_history
        (id, workspace_id, connection_id, session_id, command, cwd, exit_code, duration_ms, redacted, executed_at)
      VALUES ('h2', 'w1', 'c1', 's1', 'mysql -p<redacted>', '/srv', -1, 42, 1, '2024-03-01T10:00:01+00:00');
  )");
  std::vector<std::string> texts;
  // h2 was executed one second after h1, so the descending order puts it first. The id breaks ties
  // between equal times and keeps the order fixed.
  for (const Row& row : rows(std::string(kHistorySelect) + " ORDER BY executed_at DESC, id DESC")) {
    auto e = models::SshCommandHistoryEntry::from_row(row);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    texts.push_back(models::to_json_text(*e));
  }
  // Must be fatal, because the lines below index the vector and would read past its end if a row
  // were missing.
  ASSERT_EQ(texts.size(), 2u);
  // The exit code -1 keeps its sign, and the stored 1 in redacted becomes true. The command text
  // is returned exactly as it was inserted.
  EXPECT_EQ(texts[0],
            R"({"id":"h2","workspaceId":"w1","connectionId":"c1","sessionId":"s1","command":"mysql -p<redacted>",)"
            R"("cwd":"/srv","exitCode":-1,"durationMs":42,"redacted":true,"executedAt":"2024-03-01T10:00:01+00:00"})");
  // A missing exit code reads as null and not as 0, so an unknown result can't be mistaken for
  // success.
  EXPECT_EQ(texts[1],
            R"({"id":"h1","workspaceId":"w1","connectionId":"c1","sessionId":null,"command":"uptime","cwd":null,)"
            R"("exitCode":null,"durationMs":null,"redacted":false,"executedAt":"2024-03-01T10:00:00+00:00"})");

  // Values of another storage type in the stored row (INTEGER columns keep unconvertible
  // text), and an exit code beyond i32.
  exec(R"(
    UPDATE ssh_command_history SET exit_code = 'abc' WHERE id = 'h1';
    UPDATE ssh_command_history SET duration_ms = 'slow' WHERE id = 'h2';
  )");
  // h1 has no duration, which is allowed, so its exit code is the one bad value in the row.
  EXPECT_EQ(read_outcome<models::SshCommandHistoryEntry>(std::string(kHistorySelect) + " WHERE id = 'h1'"),
            "error occurred while decoding column \"exit_code\": mismatched types; expected INTEGER, found TEXT");
  // The exit code of h2 is still the valid -1, so the reader gets as far as the duration. The bad
  // duration stays in the row for the last check, where the missing session_id is reported ahead
  // of it.
  EXPECT_EQ(read_outcome<models::SshCommandHistoryEntry>(std::string(kHistorySelect) + " WHERE id = 'h2'"),
            "error occurred while decoding column \"duration_ms\": mismatched types; expected INTEGER, found TEXT");
  // 4294967296 is 2^32, a valid INTEGER for SQLite, so the type check passes and the range has to
  // be checked separately. Cutting it down to 32 bits would give 0, which looks like a successful
  // exit.
  exec("UPDATE ssh_command_history SET exit_code = 4294967296 WHERE id = 'h1'");
  const auto out_of_range =
      read_outcome<models::SshCommandHistoryEntry>(std::string(kHistorySelect) + " WHERE id = 'h1'");
  // Compares just the start of the message, so the column is fixed but the wording of the range
  // error is not.
  EXPECT_TRUE(out_of_range.starts_with("error occurred while decoding column \"exit_code\"")) << out_of_range;
  // A select list without one of the columns fails naming it.
  EXPECT_EQ(read_outcome<models::SshCommandHistoryEntry>(
                "SELECT id, workspace_id, connection_id, command, cwd, exit_code, duration_ms, redacted, "
                "executed_at FROM ssh_command_history WHERE id = 'h2'"),
            "no column found for name: session_id");
}

// The table stores the time as created_at while the record calls it executed_at, so each query for
// this record has to supply the alias.
TEST_F(ConnRecordRows, DbQueryHistoryEntryReadsExecutedAtFromCreatedAt) {
  exec(R"(
    INSERT INTO db_query_history (id, workspace_id, connection_name, sql, status, created_at)
      VALUES ('q1', 'w1', 'local', 'select 1', 'success', '2024-04-01T00:00:00+00:00');
  )");
  // Shared by the reads below, so that the row is seen through the same columns before and after
  // the updates.
  constexpr std::string_view select =
      "SELECT id, workspace_id, connection_id, catalog, schema, connection_name, sql, status, classification, "
      "row_count, affected_rows, duration_ms, error, created_at AS executed_at FROM db_query_history";
  // The insert left the connection, the counts and the duration unset, so this read covers the
  // nullable fields in their empty state.
  auto entry = only_row_as<models::DbQueryHistoryEntry>(select);
  ASSERT_TRUE(entry);
  EXPECT_EQ(models::to_json_text(*entry),
            R"({"id":"q1","workspaceId":"w1","connectionId":null,"catalog":null,"schema":null,)"
            R"("connectionName":"local","sql":"select 1","status":"success","classification":null,"rowCount":null,)"
            R"("affectedRows":null,"durationMs":null,"error":null,"executedAt":"2024-04-01T00:00:00+00:00"})");

  // SELECT * does return the time, but under the name created_at; the reader doesn't fall back to
  // that name and fails.
  EXPECT_EQ(read_outcome<models::DbQueryHistoryEntry>("SELECT * FROM db_query_history"),
            "no column found for name: executed_at");

  // Runs without a WHERE because q1 is the one row the test inserted. It fills the fields that
  // were null before, to test the same reader with values.
  exec(R"(
    UPDATE db_query_history SET connection_id = 'd1', catalog = 'main', schema = 'public', classification = 'read',
      row_count = 3, affected_rows = 0, duration_ms = 12, error = NULL;
  )");
  auto updated = models::DbQueryHistoryEntry::from_row(row(select));
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  // These fields are optional, so the comparisons fail on an empty field as well as on a wrong
  // value.
  EXPECT_EQ(updated->connection_id, "d1");
  EXPECT_EQ(updated->row_count, 3);
  EXPECT_EQ(updated->duration_ms, 12);
  // SQLite converts text in an INTEGER column only if the whole of it is a number. '3' would be
  // stored as the integer 3 and pass, whereas '3 rows' stays TEXT and reaches the reader as such.
  exec("UPDATE db_query_history SET row_count = '3 rows'");
  EXPECT_EQ(read_outcome<models::DbQueryHistoryEntry>(select),
            "error occurred while decoding column \"row_count\": mismatched types; expected INTEGER, found TEXT");
}

// Compares two JSON forms of one record, since both have to write absent values as null instead of
// dropping the keys.
TEST_F(ConnRecordRows, SavedSqlWritesNullsInBothForms) {
  exec(R"(
    INSERT INTO saved_sql (id, workspace_id, name, sql, created_at, updated_at)
      VALUES ('s1', 'w1', 'count', 'select count(*) from t', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
  )");
  auto saved = only_row_as<models::SavedSql>("SELECT * FROM saved_sql");
  ASSERT_TRUE(saved);
  // This form follows the record's field order, beginning with id and workspaceId.
  EXPECT_EQ(models::to_json_text(*saved),
            R"({"id":"s1","workspaceId":"w1","connectionId":null,"catalog":null,"schema":null,"name":"count",)"
            R"("sql":"select count(*) from t","createdAt":"2024-01-01T00:00:00+00:00",)"
            R"("updatedAt":"2024-01-01T00:00:00+00:00","deletedAt":null,"revision":1,"syncStatus":"local",)"
            R"("remoteId":null})");
  // The sorted form has the same keys and values in alphabetical order, so catalog comes first and
  // workspaceId last.
  EXPECT_EQ(core::json::to_string(models::to_json(*saved).sorted()),
            R"({"catalog":null,"connectionId":null,"createdAt":"2024-01-01T00:00:00+00:00","deletedAt":null,)"
            R"("id":"s1","name":"count","remoteId":null,"revision":1,"schema":null,"sql":"select count(*) from t",)"
            R"("syncStatus":"local","updatedAt":"2024-01-01T00:00:00+00:00","workspaceId":"w1"})");
  // The row was read correctly above, so the change of revision to text is the sole cause of the
  // failure that follows.
  exec("UPDATE saved_sql SET revision = 'two'");
  EXPECT_EQ(read_outcome<models::SavedSql>("SELECT * FROM saved_sql"),
            "error occurred while decoding column \"revision\": mismatched types; expected INTEGER, found TEXT");
}

// Covers a task with its local binding, a run and a step. The step's configuration goes from the
// model into the table and back, to check that its text stays the same.
TEST_F(ConnRecordRows, SshTaskRowsAndStoredStepConfig) {
  models::SshTaskCommandConfig command;
  command.command = "uptime";
  // The text is produced from a model in which just the command is set, so the remaining keys in
  // the stored JSON show the defaults of SshTaskCommandConfig.
  const std::string config = models::stored_step_config_text(models::to_json(command));
  exec(R"(
    INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at, sort_order)
      VALUES ('t1', 'w1', 'Deploy', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 2);
    INSERT INTO ssh_task_local_binding (task_id, workspace_id, default_connection_id, created_at, updated_at)
      VALUES ('t1', 'w1', 'c1', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
    INSERT INTO ssh_task_run (id, workspace_id, task_id, status, started_at, log_path)
      VALUES ('r1', 'w1', 't1', 'running', '2024-01-01T00:00:01+00:00', '/logs/r1.log');
  )");
  // The configuration is bound as ?1 and not pasted into the SQL, so its quotes need no escaping
  // and the text is stored as produced. The step comes after the batch above because it refers to
  // the task t1.
  auto insert_step = db_->execute(
      "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, config_json, created_at, "
      "updated_at) VALUES ('st1', 'w1', 't1', 'up', 'command', 0, ?1, '2024-01-01T00:00:00+00:00', "
      "'2024-01-01T00:00:00+00:00')",
      {config});
  ASSERT_TRUE(insert_step.has_value()) << insert_step.error().message();

  // No description was inserted, and the record gives an empty string for it, unlike deletedAt,
  // which is null.
  auto task = models::SshTask::from_row(row("SELECT * FROM ssh_task"));
  ASSERT_TRUE(task.has_value()) << task.error().message();
  EXPECT_EQ(models::to_json_text(*task),
            R"({"id":"t1","workspaceId":"w1","name":"Deploy","description":"","sortOrder":2,)"
            R"("createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00","deletedAt":null})");

  auto binding = models::SshTaskLocalBinding::from_row(row("SELECT * FROM ssh_task_local_binding"));
  ASSERT_TRUE(binding.has_value()) << binding.error().message();
  // The binding was stored with a default connection but no last used one, and the two must stay
  // distinct: the second is empty and does not take over the first.
  EXPECT_EQ(binding->default_connection_id, "c1");
  EXPECT_FALSE(binding->last_used_connection_id.has_value());

  // The run is still in progress, so it has no finish time and no error message. The connection is
  // unset too, and the record must accept these three NULLs.
  auto run = models::SshTaskRun::from_row(row("SELECT * FROM ssh_task_run"));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(
      models::to_json_text(*run),
      R"({"id":"r1","workspaceId":"w1","taskId":"t1","connectionId":null,"status":"running",)"
      R"("startedAt":"2024-01-01T00:00:01+00:00","finishedAt":null,"errorMessage":null,"logPath":"/logs/r1.log"})");

  // The stored configuration keeps its canonical bytes: SQLite's own minifier leaves it as is.
  auto stored = row("SELECT config_json, json(config_json) AS minified FROM ssh_task_step");
  // The keys are in alphabetical order without spaces, and defaults are written out: a timeout of
  // 300, no continuing on error and an empty working directory. Changing one of these defaults
  // changes the stored bytes.
  EXPECT_EQ(stored.text("config_json").value(),
            R"({"command":"uptime","continueOnError":false,"timeoutSeconds":300,"workingDirectory":""})");
  // SQLite's json() removes unneeded whitespace, so equal texts mean that the stored form had none
  // to remove.
  EXPECT_EQ(stored.text("minified").value(), stored.text("config_json").value());

  // The connection, finish time and error message are NULL in this row as well and cause no error;
  // log_path is required, so its NULL is the one reported.
  EXPECT_EQ(read_outcome<models::SshTaskRun>("SELECT id, workspace_id, task_id, connection_id, status, started_at, "
                                             "finished_at, error_message, NULL AS log_path FROM ssh_task_run"),
            "error occurred while decoding column \"log_path\": unexpected null; try decoding as an `Option`");
}

}  // namespace
}  // namespace ostrel::storage
