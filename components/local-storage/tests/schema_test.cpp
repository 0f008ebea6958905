// The schema the core migrations produce: tables, indexes and triggers, how constraints
// and triggers treat writes, and the steps that carry older rows forward.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <string_view>

#include "fresh_db.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"
#include "ostrel/storage/record_journal.hpp"
#include "ostrel_build_paths.hpp"
#include "test_support.hpp"

namespace ostrel::storage {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Param;
using core::sqlite::Row;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A migrated database in a temporary folder.
class SchemaTest : public testing::FreshDbTest {
 protected:
  // db_ starts out without the schema: a test may create old tables or call apply_prefix first,
  // and migrate() then runs the steps still to come. It can also be called on a database that is
  // already migrated, as the pruning test of the change journal does.
  void migrate() { ASSERT_OK(db_->migrate()); }
  void exec(const std::string& sql) { ASSERT_OK(db_->exec_script(sql)); }
  std::vector<Row> rows(const std::string& sql, const std::vector<Param>& params = {}) {
    auto r = db_->query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? std::move(*r) : std::vector<Row>{};
  }
  // The rows of a query as text, "a|b" per row, NULL as "NULL".
  std::vector<std::string> dump(const std::string& sql) {
    // Turning rows into strings lets a whole result be compared with one ElementsAre. An integer 1
    // and a text '1' print alike, and so do a NULL and the text 'NULL', so a check that depends on
    // the type needs rows(). An empty text prints as nothing between two bars, as in "000002||0".
    std::vector<std::string> out;
    for (const auto& row : rows(sql)) {
      std::string line;
      for (std::size_t i = 0; i < row.column_count(); ++i) {
        if (i) line += "|";
        const std::string& name = row.column_name(i);
        // The type is looked up by column name while the value is read by position, so a query
        // given to dump should name its columns differently, with aliases if need be. A column
        // whose type can't be told is printed as NULL.
        switch (row.type_of(name).value_or(core::sqlite::StorageType::Null)) {
          case core::sqlite::StorageType::Null:
            line += "NULL";
            break;
          case core::sqlite::StorageType::Integer:
            line += std::to_string(*row.i64(i));
            break;
          default:
            // Text and the remaining types are read as text. Where that fails, the column name in
            // angle brackets is printed, for example "<host>", so the comparison fails with the
            // column in view and there is no access to a missing value.
            line += row.text(i).value_or("<" + name + ">");
            break;
        }
      }
      out.push_back(line);
    }
    return out;
  }
};

// ---------------------------------------------------------------- structure

struct IndexSpec {
  // One expected index. The strings are compared character by character with text the test builds
  // from the database, so spacing and the ", " between columns count.
  const char* name;
  const char* table;
  // The columns stand in key order, which decides the queries an index can serve. An ascending
  // column with the default BINARY collation has no suffix; DESC comes before the collation where
  // both apply.
  const char* columns;  // "col [DESC] [NOCASE], ..."
  bool unique;
  // Compared with the text after WHERE in the stored CREATE INDEX statement, which SQLite keeps as
  // it was written. The condition has to be spelled as in the migration: "deleted_at IS NULL" and
  // "deleted_at is null" differ here.
  const char* where;  // partial-index condition, "" for none
};

// Soft-deleted rows stay in their tables, so the unique name and variable key indexes are partial
// on deleted_at IS NULL: a deleted row does not block a new one of its name. Names use NOCASE,
// variable keys do not. For host keys two unique indexes work together: one refuses a repeated
// fingerprint for a host and port, the other allows one key without a type there, while typed keys
// may be several. A new index needs an entry here, since the test compares the counts.
const std::vector<IndexSpec> kIndexes = {
    {"uq_workspaces_name", "workspaces", "name NOCASE", true, "deleted_at IS NULL"},
    {"idx_workspaces_recent", "workspaces", "deleted_at, is_default DESC, last_opened_at DESC, created_at", false, ""},
    {"idx_connections_workspace", "connections", "workspace_id, deleted_at", false, ""},
    {"idx_connections_workspace_type", "connections", "workspace_id, connection_type, deleted_at", false, ""},
    {"idx_ssh_connections_connection", "ssh_connections", "connection_id", false, ""},
    {"idx_database_connections_connection", "database_connections", "connection_id", false, ""},
    {"idx_ssh_terminal_history_workspace_updated", "ssh_terminal_history", "workspace_id, updated_at DESC", false, ""},
    {"idx_ssh_terminal_history_connection", "ssh_terminal_history", "workspace_id, connection_id", false, ""},
    {"idx_api_collections_workspace", "api_collections", "workspace_id, deleted_at", false, ""},
    {"idx_api_collection_folders_collection", "api_collection_folders",
     "workspace_id, collection_id, deleted_at, sort_order", false, ""},
    {"idx_api_collection_folders_parent", "api_collection_folders",
     "workspace_id, collection_id, parent_folder_id, deleted_at, sort_order", false, ""},
    {"idx_api_requests_workspace_tree", "api_requests",
     "workspace_id, deleted_at, collection_id, parent_folder_id, sort_order, updated_at DESC", false, ""},
    {"idx_api_requests_collection_parent", "api_requests",
     "workspace_id, collection_id, parent_folder_id, deleted_at, sort_order", false, ""},
    {"idx_api_history_workspace_created", "api_history", "workspace_id, created_at DESC", false, ""},
    {"idx_db_query_history_workspace_created", "db_query_history", "workspace_id, created_at DESC", false, ""},
    {"idx_api_environments_workspace_deleted", "api_environments", "workspace_id, deleted_at", false, ""},
    {"uq_api_environments_active_per_workspace", "api_environments", "workspace_id", true,
     "is_active = 1 AND deleted_at IS NULL"},
    {"uq_api_environments_name_per_workspace", "api_environments", "workspace_id, name NOCASE", true,
     "deleted_at IS NULL"},
    {"idx_saved_sql_workspace_updated", "saved_sql", "workspace_id, deleted_at, updated_at DESC", false, ""},
    {"idx_activity_events_workspace_created_id", "activity_events", "workspace_id, created_at DESC, id DESC", false,
     ""},
    {"idx_activity_events_created_id", "activity_events", "created_at DESC, id DESC", false, ""},
    {"idx_ssh_task_workspace_updated", "ssh_task", "workspace_id, deleted_at, updated_at DESC", false, ""},
    {"idx_ssh_task_step_task_position", "ssh_task_step", "workspace_id, task_id, deleted_at, position", false, ""},
    {"idx_ssh_task_run_task_started", "ssh_task_run", "workspace_id, task_id, started_at DESC", false, ""},
    {"idx_ssh_task_run_finished", "ssh_task_run", "finished_at", false, ""},
    {"uq_workspace_variables_key", "workspace_variables", "workspace_id, key", true, "deleted_at IS NULL"},
    {"idx_workspace_variables_workspace", "workspace_variables", "workspace_id, deleted_at, sort_order, created_at",
     false, ""},
    {"uq_workspace_environments_name", "workspace_environments", "workspace_id, name NOCASE", true,
     "deleted_at IS NULL"},
    {"idx_workspace_environments_workspace", "workspace_environments",
     "workspace_id, deleted_at, sort_order, created_at", false, ""},
    {"uq_workspace_environment_variables_key", "workspace_environment_variables", "environment_id, key", true,
     "deleted_at IS NULL"},
    {"idx_workspace_environment_variables_environment", "workspace_environment_variables",
     "workspace_id, environment_id, deleted_at, sort_order, created_at", false, ""},
    {"idx_ssh_task_workspace_sort", "ssh_task", "workspace_id, deleted_at, sort_order, name NOCASE, id", false, ""},
    {"idx_ssh_command_history_workspace_executed", "ssh_command_history", "workspace_id, executed_at DESC, id DESC",
     false, ""},
    {"idx_ssh_command_history_connection_executed", "ssh_command_history",
     "workspace_id, connection_id, executed_at DESC, id DESC", false, ""},
    {"flow_definitions_workspace", "flow_definitions", "workspace_id", false, ""},
    {"flow_runs_history", "flow_runs", "workspace_id, flow_id, started_at DESC", false, ""},
    {"flow_runs_running", "flow_runs", "workspace_id, updated_at", false, "status = 'running'"},
    {"idx_api_history_redaction_pending", "api_history", "redaction_version", false, "redaction_version = 0"},
    {"workspace_bundle_credential_workspace_state", "workspace_bundle_credential_journal", "workspace_id, state", false,
     ""},
    {"uq_ssh_host_keys_key", "ssh_host_keys", "workspace_id, host, port, fingerprint", true, ""},
    {"uq_ssh_host_keys_untyped", "ssh_host_keys", "workspace_id, host, port", true, "key_type IS NULL"},
};

// Trigger name to the table it is on. The guards come in insert and update pairs, because a bad
// reference can arrive either way. api_history, db_query_history and ssh_terminal_history have
// change triggers for insert and delete but none for update. Just names and tables are compared
// with this map; what triggers do is exercised by the write cases and the journal tests.
const std::map<std::string, std::string> kTriggers = {
    {"trg_ssh_connections_type_insert", "ssh_connections"},
    {"trg_ssh_connections_type_update", "ssh_connections"},
    {"trg_database_connections_type_insert", "database_connections"},
    {"trg_database_connections_type_update", "database_connections"},
    {"trg_api_collection_folders_no_cycle_insert", "api_collection_folders"},
    {"trg_api_collection_folders_no_cycle_update", "api_collection_folders"},
    {"trg_ssh_terminal_history_connection_workspace_insert", "ssh_terminal_history"},
    {"trg_ssh_terminal_history_connection_workspace_update", "ssh_terminal_history"},
    {"trg_db_query_history_connection_workspace_insert", "db_query_history"},
    {"trg_db_query_history_connection_workspace_update", "db_query_history"},
    {"trg_saved_sql_connection_workspace_insert", "saved_sql"},
    {"trg_saved_sql_connection_workspace_update", "saved_sql"},
    {"trg_ssh_task_binding_connection_insert", "ssh_task_local_binding"},
    {"trg_ssh_task_binding_connection_update", "ssh_task_local_binding"},
    {"trg_ssh_task_run_connection_insert", "ssh_task_run"},
    {"trg_ssh_task_run_active_task_insert", "ssh_task_run"},
    {"trg_ssh_task_run_connection_update", "ssh_task_run"},
    {"trg_ssh_task_run_active_task_update", "ssh_task_run"},
    {"trg_workspace_local_state_active_environment_insert", "workspace_local_state"},
    {"trg_workspace_local_state_active_environment_update", "workspace_local_state"},
    {"trg_ssh_command_history_connection_type_insert", "ssh_command_history"},
    {"trg_ssh_command_history_connection_type_update", "ssh_command_history"},
    {"trg_deleted_records_journal_prune", "deleted_records_journal"},
    {"trg_workspaces_deleted_journal_update", "workspaces"},
    {"trg_workspaces_deleted_journal_delete", "workspaces"},
    {"trg_connections_deleted_journal_update", "connections"},
    {"trg_connections_deleted_journal_delete", "connections"},
    {"trg_workspace_variables_deleted_journal_update", "workspace_variables"},
    {"trg_workspace_variables_deleted_journal_delete", "workspace_variables"},
    {"trg_workspace_environments_deleted_journal_update", "workspace_environments"},
    {"trg_workspace_environments_deleted_journal_delete", "workspace_environments"},
    {"trg_workspace_environment_variables_deleted_journal_update", "workspace_environment_variables"},
    {"trg_workspace_environment_variables_deleted_journal_delete", "workspace_environment_variables"},
    {"trg_api_collections_deleted_journal_update", "api_collections"},
    {"trg_api_collections_deleted_journal_delete", "api_collections"},
    {"trg_api_collection_folders_deleted_journal_update", "api_collection_folders"},
    {"trg_api_collection_folders_deleted_journal_delete", "api_collection_folders"},
    {"trg_api_requests_deleted_journal_update", "api_requests"},
    {"trg_api_requests_deleted_journal_delete", "api_requests"},
    {"trg_ssh_task_deleted_journal_update", "ssh_task"},
    {"trg_ssh_task_deleted_journal_delete", "ssh_task"},
    {"trg_ssh_task_step_deleted_journal_update", "ssh_task_step"},
    {"trg_ssh_task_step_deleted_journal_delete", "ssh_task_step"},
    {"trg_workspaces_changes_insert", "workspaces"},
    {"trg_workspaces_changes_update", "workspaces"},
    {"trg_workspaces_changes_delete", "workspaces"},
    {"trg_connections_changes_insert", "connections"},
    {"trg_connections_changes_update", "connections"},
    {"trg_connections_changes_delete", "connections"},
    {"trg_workspace_variables_changes_insert", "workspace_variables"},
    {"trg_workspace_variables_changes_update", "workspace_variables"},
    {"trg_workspace_variables_changes_delete", "workspace_variables"},
    {"trg_workspace_environments_changes_insert", "workspace_environments"},
    {"trg_workspace_environments_changes_update", "workspace_environments"},
    {"trg_workspace_environments_changes_delete", "workspace_environments"},
    {"trg_workspace_environment_variables_changes_insert", "workspace_environment_variables"},
    {"trg_workspace_environment_variables_changes_update", "workspace_environment_variables"},
    {"trg_workspace_environment_variables_changes_delete", "workspace_environment_variables"},
    {"trg_api_collections_changes_insert", "api_collections"},
    {"trg_api_collections_changes_update", "api_collections"},
    {"trg_api_collections_changes_delete", "api_collections"},
    {"trg_api_collection_folders_changes_insert", "api_collection_folders"},
    {"trg_api_collection_folders_changes_update", "api_collection_folders"},
    {"trg_api_collection_folders_changes_delete", "api_collection_folders"},
    {"trg_api_requests_changes_insert", "api_requests"},
    {"trg_api_requests_changes_update", "api_requests"},
    {"trg_api_requests_changes_delete", "api_requests"},
    {"trg_ssh_task_changes_insert", "ssh_task"},
    {"trg_ssh_task_changes_update", "ssh_task"},
    {"trg_ssh_task_changes_delete", "ssh_task"},
    {"trg_ssh_task_step_changes_insert", "ssh_task_step"},
    {"trg_ssh_task_step_changes_update", "ssh_task_step"},
    {"trg_ssh_task_step_changes_delete", "ssh_task_step"},
    {"trg_saved_sql_changes_insert", "saved_sql"},
    {"trg_saved_sql_changes_update", "saved_sql"},
    {"trg_saved_sql_changes_delete", "saved_sql"},
    {"trg_flow_definitions_changes_insert", "flow_definitions"},
    {"trg_flow_definitions_changes_update", "flow_definitions"},
    {"trg_flow_definitions_changes_delete", "flow_definitions"},
    {"trg_database_connections_changes_insert", "database_connections"},
    {"trg_database_connections_changes_update", "database_connections"},
    {"trg_database_connections_changes_delete", "database_connections"},
    {"trg_ssh_connections_changes_insert", "ssh_connections"},
    {"trg_ssh_connections_changes_update", "ssh_connections"},
    {"trg_ssh_connections_changes_delete", "ssh_connections"},
    {"trg_api_history_changes_insert", "api_history"},
    {"trg_api_history_changes_delete", "api_history"},
    {"trg_db_query_history_changes_insert", "db_query_history"},
    {"trg_db_query_history_changes_delete", "db_query_history"},
    {"trg_ssh_command_history_changes_insert", "ssh_command_history"},
    {"trg_ssh_command_history_changes_update", "ssh_command_history"},
    {"trg_ssh_command_history_changes_delete", "ssh_command_history"},
    {"trg_ssh_terminal_history_changes_insert", "ssh_terminal_history"},
    {"trg_ssh_terminal_history_changes_delete", "ssh_terminal_history"},
    {"trg_ssh_host_keys_changes_insert", "ssh_host_keys"},
    {"trg_ssh_host_keys_changes_update", "ssh_host_keys"},
    {"trg_ssh_host_keys_changes_delete", "ssh_host_keys"},
    {"trg_ssh_task_run_changes_insert", "ssh_task_run"},
    {"trg_ssh_task_run_changes_update", "ssh_task_run"},
    {"trg_ssh_task_run_changes_delete", "ssh_task_run"},
    {"trg_flow_runs_changes_insert", "flow_runs"},
    {"trg_flow_runs_changes_update", "flow_runs"},
    {"trg_flow_runs_changes_delete", "flow_runs"},
    {"trg_ssh_task_local_binding_changes_insert", "ssh_task_local_binding"},
    {"trg_ssh_task_local_binding_changes_update", "ssh_task_local_binding"},
    {"trg_ssh_task_local_binding_changes_delete", "ssh_task_local_binding"},
    {"trg_workspace_local_state_changes_insert", "workspace_local_state"},
    {"trg_workspace_local_state_changes_update", "workspace_local_state"},
    {"trg_workspace_local_state_changes_delete", "workspace_local_state"},
};

// The tables and their columns in order, a section a table ("## name", then a line a column:
// "name TYPE [NN] [=default] [pkN]"), compared with golden/schema_tables.txt. After a
// migration that is meant to change them, write the file again with OSTREL_WRITE_GOLDENS=1
// and review its diff.
TEST_F(SchemaTest, TablesHaveTheirColumnsInOrder) {
  migrate();
  std::string actual;
  // The table in which the migrations keep their own state is left out. Sorting by name makes the
  // text independent of the order in which migrations create the tables.
  for (const auto& table :
       rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> '_schema_migrations' ORDER BY name")) {
    const std::string name = *table.text("name");
    actual += "## " + name + "\n";
    for (const auto& c : rows("SELECT * FROM pragma_table_info(?1) ORDER BY cid", {name})) {
      // For example, revision INTEGER NOT NULL DEFAULT 1 becomes "revision INTEGER NN =1". A text
      // default keeps its quotes, as in "='local'", because dflt_value holds the SQL text of the
      // default and not its value.
      std::string col = *c.text("name") + " " + *c.text("type");
      if (*c.i64("notnull")) col += " NN";
      // Two layers again: a failed read, and a value that may be absent. A column without a
      // default has NULL in dflt_value and gets no "=" part.
      if (auto d = c.opt_text("dflt_value"); d && *d) col += " =" + **d;
      // pk is 0 for a column outside the primary key, else its place in the key counted from 1, so
      // a key over two columns gives pk1 and pk2 and a swap of the two shows.
      if (auto pk = *c.i64("pk")) col += " pk" + std::to_string(pk);
      actual += col + "\n";
    }
  }

  const fs::path golden = fs::path(OSTREL_SOURCE_DIR) / "components/local-storage/tests/golden/schema_tables.txt";
  // Just the value "1" turns writing on; unset or another value, "0" for instance, compares. In
  // write mode the test returns before the comparison, so it passes whatever the schema looks
  // like. Leave the variable unset in a normal run.
  if (const char* write = std::getenv("OSTREL_WRITE_GOLDENS"); write != nullptr && std::string_view(write) == "1") {
    std::ofstream out(golden, std::ios::binary | std::ios::trunc);
    out << actual;
    ASSERT_TRUE(out.good()) << "could not write " << golden;
    return;
  }
  // Opened in binary, as for writing, so that line ends are not translated on Windows and the
  // comparison is byte for byte.
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << golden << " (write it with OSTREL_WRITE_GOLDENS=1)";
  const std::string expected{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(actual, expected) << "the migrated tables differ from " << golden
                              << " (rewrite it on purpose with OSTREL_WRITE_GOLDENS=1)";
}

TEST_F(SchemaTest, IndexesAndTriggers) {
  migrate();
  std::map<std::string, std::string> sql_of;
  // Indexes SQLite makes by itself for PRIMARY KEY and UNIQUE constraints have a NULL sql and are
  // left out; kIndexes lists those made with CREATE INDEX.
  for (const auto& row : rows("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    sql_of[*row.text("name")] = *row.text("sql");
  }
  // Equal counts and a successful lookup of each expected name together mean that the two sets are
  // the same, so an extra index fails here and a missing one below. This check does not end the
  // test, so the loop can still name the index that is missing.
  EXPECT_EQ(sql_of.size(), kIndexes.size());
  for (const auto& spec : kIndexes) {
    SCOPED_TRACE(spec.name);
    // Has to come before sql_of[spec.name] below, as operator[] would insert an empty string for
    // an unknown name and the later messages would hide that the index is missing.
    ASSERT_TRUE(sql_of.count(spec.name));
    std::string columns;
    // index_xinfo tells direction and collation, which index_info does not. It also lists the
    // columns SQLite appends to an index to find the table row; key = 1 keeps the declared ones.
    // For idx_workspaces_recent the loop builds "deleted_at, is_default DESC, last_opened_at DESC,
    // created_at".
    for (const auto& c : rows("SELECT * FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno", {spec.name})) {
      if (!columns.empty()) columns += ", ";
      columns += *c.text("name");
      if (*c.i64("desc")) columns += " DESC";
      if (*c.text("coll") != "BINARY") columns += " " + *c.text("coll");
    }
    EXPECT_EQ(columns, spec.columns);
    auto info = rows("SELECT tbl_name FROM sqlite_master WHERE name = ?1", {spec.name});
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(*info[0].text("tbl_name"), spec.table);
    // index_list works by table, so the index is looked for under the table the spec names.
    // "unique" is an SQL keyword and needs the quotes as a column name.
    auto list = rows("SELECT \"unique\", partial FROM pragma_index_list(?1) WHERE name = ?2", {spec.table, spec.name});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(*list[0].i64("unique") != 0, spec.unique);
    const std::string& sql = sql_of[spec.name];
    // " WHERE " is 7 characters long, so where + 7 is the start of the condition; for
    // idx_api_history_redaction_pending that leaves "redaction_version = 0". A statement without
    // the word gives "", which is what the spec of a full index holds. The search is case
    // sensitive, so the migrations have to write WHERE in capitals with a space on both sides.
    auto where = sql.find(" WHERE ");
    EXPECT_EQ(where == std::string::npos ? "" : sql.substr(where + 7), spec.where);
  }

  std::map<std::string, std::string> triggers;
  for (const auto& row : rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'")) {
    triggers[*row.text("name")] = *row.text("tbl_name");
  }
  // The maps are compared whole, so a missing trigger, an extra one or one on another table fails
  // in this single check.
  EXPECT_EQ(triggers, kTriggers);
}

// ---------------------------------------------------------------- constraints and triggers

const char* kFixture = R"sql(
INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'One', 't', 't'), ('w2', 'Two', 't', 't');
INSERT INTO connections (id, workspace_id, connection_type, name, created_at, updated_at, deleted_at) VALUES
  ('ssh1', 'w1', 'ssh', 'S1', 't', 't', NULL),
  ('ssh_gone', 'w1', 'ssh', 'S gone', 't', 't', 't2'),
  ('db1', 'w1', 'database', 'D1', 't', 't', NULL),
  ('db_gone', 'w1', 'database', 'D gone', 't', 't', 't2'),
  ('ssh2', 'w2', 'ssh', 'S2', 't', 't', NULL);
INSERT INTO ssh_connections (connection_id, username, auth_method) VALUES ('ssh1', 'u', 'password');
INSERT INTO database_connections (connection_id, driver) VALUES ('db1', 'postgres');
INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at, deleted_at) VALUES
  ('task1', 'w1', 'T', 't', 't', NULL),
  ('task_gone', 'w1', 'T gone', 't', 't', 't2'),
  ('task2', 'w2', 'T2', 't', 't', NULL);
INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, log_path) VALUES
  ('run1', 'w1', 'task1', 'ssh1', 'running', 't', 'l');
INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES
  ('col1', 'w1', 'C1', 't', 't'), ('col2', 'w1', 'C2', 't', 't');
INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, created_at, updated_at) VALUES
  ('fa', 'w1', 'col1', NULL, 'A', 't', 't'),
  ('fb', 'w1', 'col1', 'fa', 'B', 't', 't'),
  ('fc', 'w1', 'col1', 'fb', 'C', 't', 't'),
  ('fs', 'w1', 'col1', NULL, 'S', 't', 't'),
  ('fx', 'w1', 'col2', NULL, 'X', 't', 't');
INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at, deleted_at) VALUES
  ('env1', 'w1', 'Dev', 't', 't', NULL),
  ('env_gone', 'w1', 'Old', 't', 't', 't2'),
  ('env2', 'w2', 'Prod', 't', 't', NULL);
INSERT INTO workspace_local_state (workspace_id, created_at, updated_at) VALUES ('w1', 't', 't'), ('w2', 't', 't');
INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES ('v1', 'w1', 'host', 't', 't');
)sql";

struct WriteCase {
  const char* name;
  // May hold several statements; the earlier ones can prepare the state, and an error in one of
  // them is the outcome of the case. A script can rely on the rows of kFixture but not on what
  // another case wrote.
  const char* sql;
  // "" when the write must pass; else the error text (exact for trigger messages, the
  // beginning of SQLite's text for constraint errors ending in "failed").
  const char* error;
};

// Several refused writes have a near one that passes, which marks where the rule ends: port 65535
// passes and 65536 fails; a terminal session may refer to a deleted connection, a command may not.
// Some update cases first insert a good row, since the update trigger needs a row to act on.
// host_key_same_key_twice fails although f1 and f2 differ, because neither has a type and
// uq_ssh_host_keys_untyped allows one such key per host and port. In the REPLACE case f4 takes the
// place of f1 by the same index.
const std::vector<WriteCase> kWriteCases = {
    // workspaces
    {"duplicate_live_name_any_case",
     "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w3', 'ONE', 't', 't')",
     "UNIQUE constraint failed"},
    {"deleted_name_does_not_block",
     "UPDATE workspaces SET deleted_at = 't2' WHERE id = 'w1';"
     "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w3', 'ONE', 't', 't')",
     ""},
    {"environment_type_staging",
     "INSERT INTO workspaces (id, name, environment_type, created_at, updated_at) VALUES ('w3', 'x', 'staging', 't', "
     "'t')",
     "CHECK constraint failed"},
    {"mcp_policy_all", "UPDATE workspaces SET mcp_policy = 'all' WHERE id = 'w1'", "CHECK constraint failed"},
    {"mcp_policy_full_access", "UPDATE workspaces SET mcp_policy = 'full_access' WHERE id = 'w1'", ""},
    {"is_default_2", "UPDATE workspaces SET is_default = 2 WHERE id = 'w1'", "CHECK constraint failed"},
    // connections and subtypes
    {"port_0", "UPDATE connections SET port = 0 WHERE id = 'ssh1'", "CHECK constraint failed"},
    {"port_65536", "UPDATE connections SET port = 65536 WHERE id = 'ssh1'", "CHECK constraint failed"},
    {"port_65535_and_null", "UPDATE connections SET port = 65535 WHERE id = 'ssh1'; UPDATE connections SET port = NULL",
     ""},
    {"connection_type_http", "UPDATE connections SET connection_type = 'http' WHERE id = 'ssh1'",
     "CHECK constraint failed"},
    {"ssh_subtype_under_database",
     "INSERT INTO ssh_connections (connection_id, username, auth_method) VALUES ('db1', 'u', 'none')",
     "ssh_connections must reference a connection of type ssh"},
    {"ssh_subtype_under_deleted_ssh",
     "INSERT INTO ssh_connections (connection_id, username, auth_method) VALUES ('ssh_gone', 'u', 'private-key')", ""},
    {"ssh_subtype_moved_to_database", "UPDATE ssh_connections SET connection_id = 'db1' WHERE connection_id = 'ssh1'",
     "ssh_connections must reference a connection of type ssh"},
    {"ssh_auth_method_key", "UPDATE ssh_connections SET auth_method = 'key'", "CHECK constraint failed"},
    {"database_subtype_under_ssh",
     "INSERT INTO database_connections (connection_id, driver) VALUES ('ssh_gone', 'mysql')",
     "database_connections must reference a connection of type database"},
    {"database_subtype_moved_to_ssh",
     "UPDATE database_connections SET connection_id = 'ssh2' WHERE connection_id = 'db1'",
     "database_connections must reference a connection of type database"},
    {"database_driver_oracle", "UPDATE database_connections SET driver = 'oracle'", "CHECK constraint failed"},
    {"database_ssl_mode_allow", "UPDATE database_connections SET ssl_mode = 'allow'", "CHECK constraint failed"},
    {"database_ssl_mode_verify_full_and_null",
     "UPDATE database_connections SET ssl_mode = 'verify-full'; UPDATE database_connections SET ssl_mode = NULL", ""},
    {"database_read_only_2", "UPDATE database_connections SET read_only = 2", "CHECK constraint failed"},
    // host keys
    {"host_key_port_null",
     "INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, created_at) VALUES ('w1', 'h', NULL, 'f', 't')",
     "NOT NULL constraint failed"},
    {"host_key_port_0",
     "INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, created_at) VALUES ('w1', 'h', 0, 'f', 't')",
     "CHECK constraint failed"},
    {"host_keys_per_port_and_workspace_replace",
     "INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, created_at) VALUES "
     "('w1', 'h', 22, 'f1', 't'), ('w1', 'h', 2222, 'f2', 't'), ('w2', 'h', 22, 'f3', 't');"
     "INSERT OR REPLACE INTO ssh_host_keys (workspace_id, host, port, fingerprint, created_at) VALUES ('w1', 'h', 22, "
     "'f4', 't')",
     ""},
    {"host_key_same_key_twice",
     "INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, created_at) VALUES "
     "('w1', 'h', 22, 'f1', 't'), ('w1', 'h', 22, 'f2', 't')",
     "UNIQUE constraint failed"},
    {"host_key_one_per_type",
     "INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, created_at) VALUES "
     "('w1', 'h', 22, 'f1', 'ssh-ed25519', 't'), ('w1', 'h', 22, 'f2', 'ssh-rsa', 't'), ('w1', 'h', 22, 'f3', NULL, "
     "'t')",
     ""},
    {"host_key_same_type_twice",
     "INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, created_at) VALUES "
     "('w1', 'h', 22, 'f1', 'ssh-rsa', 't'), ('w1', 'h', 22, 'f2', 'ssh-rsa', 't')",
     ""},
    {"host_key_same_fingerprint_twice",
     "INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, created_at) VALUES "
     "('w1', 'h', 22, 'f1', 'ssh-rsa', 't'), ('w1', 'h', 22, 'f1', NULL, 't')",
     "UNIQUE constraint failed"},
    // terminal and command history
    {"terminal_other_workspace",
     "INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, auth_kind, host, username, "
     "cols, rows, "
     "created_at, updated_at) VALUES ('w1', 's', 'ssh2', 'open', 'password', 'h', 'u', 80, 24, 't', 't')",
     "ssh terminal history connection must belong to the same workspace"},
    {"terminal_deleted_connection",
     "INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, auth_kind, host, username, "
     "cols, rows, "
     "created_at, updated_at) VALUES ('w1', 's', 'ssh_gone', 'open', 'password', 'h', 'u', 80, 24, 't', 't')",
     ""},
    {"terminal_moved_to_other_workspace",
     "INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, auth_kind, host, username, "
     "cols, rows, "
     "created_at, updated_at) VALUES ('w1', 's', 'ssh1', 'open', 'password', 'h', 'u', 80, 24, 't', 't');"
     "UPDATE ssh_terminal_history SET connection_id = 'ssh2'",
     "ssh terminal history connection must belong to the same workspace"},
    {"command_active_ssh",
     "INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at) VALUES ('c', 'w1', "
     "'ssh1', 'ls', 't')",
     ""},
    {"command_deleted_ssh",
     "INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at) VALUES ('c', 'w1', "
     "'ssh_gone', 'ls', 't')",
     "ssh command history connection must be an active SSH connection in the same workspace"},
    {"command_database_connection",
     "INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at) VALUES ('c', 'w1', "
     "'db1', 'ls', 't')",
     "ssh command history connection must be an active SSH connection in the same workspace"},
    {"command_other_workspace",
     "INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at) VALUES ('c', 'w1', "
     "'ssh2', 'ls', 't')",
     "ssh command history connection must be an active SSH connection in the same workspace"},
    {"command_moved_to_deleted",
     "INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at) VALUES ('c', 'w1', "
     "'ssh1', 'ls', 't');"
     "UPDATE ssh_command_history SET connection_id = 'ssh_gone'",
     "ssh command history connection must be an active SSH connection in the same workspace"},
    {"command_negative_duration",
     "INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, duration_ms, executed_at) "
     "VALUES ('c', 'w1', 'ssh1', 'ls', -1, 't')",
     "CHECK constraint failed"},
    {"command_redacted_2",
     "INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, redacted, executed_at) "
     "VALUES ('c', 'w1', 'ssh1', 'ls', 2, 't')",
     "CHECK constraint failed"},
    // tasks
    {"step_type_script",
     "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, created_at, updated_at) "
     "VALUES ('s', 'w1', 'task1', 'n', 'script', 0, 't', 't')",
     "CHECK constraint failed"},
    {"step_negative_position",
     "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, created_at, updated_at) "
     "VALUES ('s', 'w1', 'task1', 'n', 'command', -1, 't', 't')",
     "CHECK constraint failed"},
    {"steps_sharing_a_position",
     "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, created_at, updated_at) "
     "VALUES ('s1', 'w1', 'task1', 'n', 'upload', 3, 't', 't'), ('s2', 'w1', 'task1', 'n', 'download', 3, 't', 't')",
     ""},
    {"step_of_a_task_in_another_workspace",
     "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, created_at, updated_at) "
     "VALUES ('s', 'w2', 'task1', 'n', 'command', 0, 't', 't')",
     "FOREIGN KEY constraint failed"},
    {"step_config_version_0",
     "INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, config_version, created_at, "
     "updated_at) "
     "VALUES ('s', 'w1', 'task1', 'n', 'command', 0, 0, 't', 't')",
     "CHECK constraint failed"},
    {"task_revision_0", "UPDATE ssh_task SET revision = 0 WHERE id = 'task1'", "CHECK constraint failed"},
    {"binding_without_connections",
     "INSERT INTO ssh_task_local_binding (task_id, workspace_id, created_at, updated_at) VALUES ('task1', 'w1', 't', "
     "'t')",
     ""},
    {"binding_active_ssh",
     "INSERT INTO ssh_task_local_binding (task_id, workspace_id, default_connection_id, last_used_connection_id, "
     "created_at, "
     "updated_at) VALUES ('task1', 'w1', 'ssh1', 'ssh1', 't', 't')",
     ""},
    {"binding_deleted_ssh",
     "INSERT INTO ssh_task_local_binding (task_id, workspace_id, default_connection_id, created_at, updated_at) "
     "VALUES ('task1', 'w1', 'ssh_gone', 't', 't')",
     "SSH task local binding must reference active SSH connections in the same workspace"},
    {"binding_database_connection",
     "INSERT INTO ssh_task_local_binding (task_id, workspace_id, last_used_connection_id, created_at, updated_at) "
     "VALUES ('task1', 'w1', 'db1', 't', 't')",
     "SSH task local binding must reference active SSH connections in the same workspace"},
    {"binding_other_workspace",
     "INSERT INTO ssh_task_local_binding (task_id, workspace_id, created_at, updated_at) VALUES ('task1', 'w1', 't', "
     "'t');"
     "UPDATE ssh_task_local_binding SET default_connection_id = 'ssh2'",
     "SSH task local binding must reference active SSH connections in the same workspace"},
    {"run_deleted_ssh_connection",
     "INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, log_path) "
     "VALUES ('r', 'w1', 'task1', 'ssh_gone', 'running', 't', 'l')",
     ""},
    {"run_database_connection",
     "INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, log_path) "
     "VALUES ('r', 'w1', 'task1', 'db1', 'running', 't', 'l')",
     "SSH task run connection must be an SSH connection in the same workspace"},
    {"run_moved_to_other_workspace_connection", "UPDATE ssh_task_run SET connection_id = 'ssh2' WHERE id = 'run1'",
     "SSH task run connection must be an SSH connection in the same workspace"},
    {"run_of_deleted_task",
     "INSERT INTO ssh_task_run (id, workspace_id, task_id, status, started_at, log_path) "
     "VALUES ('r', 'w1', 'task_gone', 'running', 't', 'l')",
     "SSH task run must reference an active task in the same workspace"},
    {"run_moved_to_deleted_task", "UPDATE ssh_task_run SET task_id = 'task_gone' WHERE id = 'run1'",
     "SSH task run must reference an active task in the same workspace"},
    {"run_status_done", "UPDATE ssh_task_run SET status = 'done'", "CHECK constraint failed"},
    {"run_finished", "UPDATE ssh_task_run SET status = 'success', finished_at = 't3'", ""},
    // variables and environments
    {"variable_keys_differing_in_case",
     "INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES ('v2', 'w1', 'HOST', 't', "
     "'t')",
     ""},
    {"variable_same_key",
     "INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES ('v2', 'w1', 'host', 't', "
     "'t')",
     "UNIQUE constraint failed"},
    {"variable_is_secret_2", "UPDATE workspace_variables SET is_secret = 2", "CHECK constraint failed"},
    {"environment_name_differing_in_case",
     "INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at) VALUES ('e', 'w1', 'DEV', "
     "'t', 't')",
     "UNIQUE constraint failed"},
    {"environment_name_of_a_deleted_one",
     "INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at) VALUES ('e', 'w1', 'OLD', "
     "'t', 't')",
     ""},
    {"environment_variable_of_another_workspace",
     "INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, created_at, updated_at) "
     "VALUES ('ev', 'w2', 'env1', 'k', 't', 't')",
     "FOREIGN KEY constraint failed"},
    {"environment_variable_same_key",
     "INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, created_at, updated_at) "
     "VALUES ('ev1', 'w1', 'env1', 'k', 't', 't'), ('ev2', 'w1', 'env1', 'k', 't', 't')",
     "UNIQUE constraint failed"},
    {"active_environment_live_same_workspace",
     "UPDATE workspace_local_state SET active_environment_id = 'env1' WHERE workspace_id = 'w1'", ""},
    {"active_environment_deleted",
     "UPDATE workspace_local_state SET active_environment_id = 'env_gone' WHERE workspace_id = 'w1'",
     "active environment must belong to the same workspace"},
    {"active_environment_other_workspace",
     "UPDATE workspace_local_state SET active_environment_id = 'env2' WHERE workspace_id = 'w1'",
     "active environment must belong to the same workspace"},
    {"active_environment_on_insert",
     "DELETE FROM workspace_local_state WHERE workspace_id = 'w2';"
     "INSERT INTO workspace_local_state (workspace_id, active_environment_id, created_at, updated_at) "
     "VALUES ('w2', 'env1', 't', 't')",
     "active environment must belong to the same workspace"},
    {"active_environment_cleared", "UPDATE workspace_local_state SET active_environment_id = NULL", ""},
    {"active_environment_soft_deleted_later",
     "UPDATE workspace_local_state SET active_environment_id = 'env1' WHERE workspace_id = 'w1';"
     "UPDATE workspace_environments SET deleted_at = 't3' WHERE id = 'env1'",
     ""},
    // API collections and requests
    {"folder_under_its_grandchild", "UPDATE api_collection_folders SET parent_folder_id = 'fc' WHERE id = 'fa'",
     "api_collection_folders would create a cycle"},
    {"folder_under_a_sibling", "UPDATE api_collection_folders SET parent_folder_id = 'fs' WHERE id = 'fa'", ""},
    {"folder_under_itself", "UPDATE api_collection_folders SET parent_folder_id = 'fa' WHERE id = 'fa'",
     "api_collection_folders would create a cycle"},
    {"folder_under_a_folder_of_another_collection",
     "UPDATE api_collection_folders SET parent_folder_id = 'fx' WHERE id = 'fs'", "FOREIGN KEY constraint failed"},
    {"folder_of_a_missing_collection",
     "INSERT INTO api_collection_folders (id, workspace_id, collection_id, name, created_at, updated_at) "
     "VALUES ('f', 'w1', 'nope', 'N', 't', 't')",
     "FOREIGN KEY constraint failed"},
    {"request_at_the_root",
     "INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, created_at, updated_at) "
     "VALUES ('r', 'w1', 'R', 'col1', 'GET', 'http://x', 't', 't')",
     ""},
    {"request_in_a_folder_of_another_collection",
     "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, method, url, created_at, "
     "updated_at) "
     "VALUES ('r', 'w1', 'R', 'col1', 'fx', 'GET', 'http://x', 't', 't')",
     "FOREIGN KEY constraint failed"},
    {"request_script_schema_version_0",
     "INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, script_schema_version, created_at, "
     "updated_at) VALUES ('r', 'w1', 'R', 'col1', 'GET', 'http://x', 0, 't', 't')",
     "CHECK constraint failed"},
    {"collection_with_folders_hard_deleted", "DELETE FROM api_collections WHERE id = 'col1'",
     "FOREIGN KEY constraint failed"},
    // saved SQL, query history, journal
    {"saved_sql_live_connection",
     "INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at) "
     "VALUES ('q', 'w1', 'db1', 'n', 'SELECT 1', 't', 't')",
     ""},
    {"saved_sql_deleted_connection",
     "INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at) "
     "VALUES ('q', 'w1', 'db_gone', 'n', 'SELECT 1', 't', 't')",
     "saved_sql connection must belong to the same workspace"},
    {"saved_sql_moved_to_other_workspace",
     "INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at) "
     "VALUES ('q', 'w1', NULL, 'n', 'SELECT 1', 't', 't');"
     "UPDATE saved_sql SET connection_id = 'ssh2'",
     "saved_sql connection must belong to the same workspace"},
    {"query_history_deleted_connection",
     "INSERT INTO db_query_history (id, workspace_id, connection_id, connection_name, sql, status, created_at) "
     "VALUES ('h', 'w1', 'db_gone', 'D', 'SELECT 1', 'success', 't')",
     ""},
    {"query_history_other_workspace",
     "INSERT INTO db_query_history (id, workspace_id, connection_id, connection_name, sql, status, created_at) "
     "VALUES ('h', 'w1', 'ssh2', 'D', 'SELECT 1', 'failed', 't')",
     "db_query_history connection must belong to the same workspace"},
    {"journal_state_used",
     "INSERT INTO workspace_bundle_credential_journal (credential_ref, workspace_id, state) VALUES ('r', 'w1', 'used')",
     "CHECK constraint failed"},
    {"journal_for_a_missing_workspace",
     "INSERT INTO workspace_bundle_credential_journal (credential_ref, workspace_id, state) VALUES ('r', 'gone', "
     "'garbage')",
     ""},
    {"flow_run_of_a_missing_flow",
     "INSERT INTO flow_runs (id, workspace_id, flow_id, status, run_json, started_at, updated_at) "
     "VALUES ('fr', 'w1', 'no-flow', 'running', '{}', 't', 't')",
     ""},
};

TEST_F(SchemaTest, WritesPassOrFailAsTheConstraintsAndTriggersSay) {
  migrate();
  // w1 holds live and soft-deleted connections, tasks and environments, and w2 has rows of its
  // own, so a case can point at a live row, a deleted one or one of another workspace. The folders
  // form the chain fa, fb, fc, which makes moving fa under fc a cycle; fs is a second root folder
  // of the same collection and fx lies in another one. Parents are inserted before their children,
  // as the foreign keys need.
  exec(kFixture);
  for (const auto& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    // Each case runs in its own transaction, which is rolled back, so the cases start from the
    // same rows and their order doesn't matter. Nothing is committed: a foreign key failure is
    // seen because the statement itself raises it, and a constraint deferred to the commit would
    // go unnoticed here.
    ASSERT_OK_AND_ASSIGN(auto tx, db_->begin());
    auto r = tx->exec_script(c.sql);
    const std::string expected = c.error;
    // The expected text picks the check: empty for a write that passes, ending in "failed" for one
    // of SQLite's own constraints, else the message of a trigger. A new trigger message should
    // therefore not end in "failed", or just its beginning would be compared.
    if (expected.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else if (expected.ends_with("failed")) {
      // Has to come before the error is read, as a successful result has none. It also ends the
      // test, so the cases after a write that wrongly passed are not run.
      ASSERT_FALSE(r);
      // SQLite goes on after these words to say what was violated, as in "UNIQUE constraint
      // failed: workspaces.name", so the start is compared and the rest is left free.
      EXPECT_THAT(r.error().text(), StartsWith(expected));
    } else {
      ASSERT_FALSE(r);
      // The message a trigger raises arrives with nothing added, so the whole text is compared. A
      // message reworded in a migration has to be reworded in kWriteCases as well.
      EXPECT_EQ(r.error().text(), expected);
      EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
    }
    // Rolled back by hand, so that a failure of the rollback itself is reported before the next
    // case begins its transaction on rows that may have changed.
    ASSERT_OK(tx.rollback());
  }
}

TEST_F(SchemaTest, HardDeletesCascadeOrClearReferences) {
  migrate();
  exec(kFixture);
  // Adds rows to tables that kFixture leaves empty, so that a count of 0 in the checks after the
  // deletes shows that a row went. The activity rows a2, without a workspace, and a3, of w2, are
  // the ones that must outlive w1.
  exec(R"sql(
    INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, auth_kind, host, username, cols,
      rows, created_at, updated_at) VALUES ('w1', 's', 'ssh1', 'open', 'password', 'h', 'u', 80, 24, 't', 't');
    INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at)
      VALUES ('c', 'w1', 'ssh1', 'ls', 't');
    INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at)
      VALUES ('q', 'w1', 'db1', 'n', 'SELECT 1', 't', 't');
    INSERT INTO db_query_history (id, workspace_id, connection_id, connection_name, sql, status, created_at)
      VALUES ('h', 'w1', 'db1', 'D', 'SELECT 1', 'success', 't');
    INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, created_at, updated_at)
      VALUES ('ev', 'w1', 'env1', 'k', 't', 't');
    INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, created_at) VALUES ('w1', 'h', 22, 'f', 't');
    INSERT INTO activity_events (id, workspace_id, action, created_at) VALUES ('a1', 'w1', 'x', 't'), ('a2', NULL, 'x', 't'),
      ('a3', 'w2', 'x', 't');
    INSERT INTO flow_definitions (id, workspace_id, revision, definition_json, updated_at) VALUES ('fl', 'w1', 1, '{}', 't');
    INSERT INTO flow_runs (id, workspace_id, flow_id, status, run_json, started_at, updated_at)
      VALUES ('fr', 'w1', 'fl', 'running', '{}', 't', 't');
  )sql");

  // The details and the terminal and command history of a connection go with it. The task run
  // stays as a record of the task, and its connection_id, ssh1 before, is set to NULL.
  exec("DELETE FROM connections WHERE id = 'ssh1'");
  EXPECT_THAT(dump("SELECT count(*) FROM ssh_terminal_history"), ::testing::ElementsAre("0"));
  EXPECT_THAT(dump("SELECT count(*) FROM ssh_command_history"), ::testing::ElementsAre("0"));
  EXPECT_THAT(dump("SELECT count(*) FROM ssh_connections"), ::testing::ElementsAre("0"));
  EXPECT_THAT(dump("SELECT id, connection_id FROM ssh_task_run"), ::testing::ElementsAre("run1|NULL"));

  // Saved SQL and query history outlive their connection with the reference cleared, unlike the
  // terminal and command history above. The driver details are part of the connection and go.
  exec("DELETE FROM connections WHERE id = 'db1'");
  EXPECT_THAT(dump("SELECT connection_id FROM saved_sql"), ::testing::ElementsAre("NULL"));
  EXPECT_THAT(dump("SELECT connection_id FROM db_query_history"), ::testing::ElementsAre("NULL"));
  EXPECT_THAT(dump("SELECT count(*) FROM database_connections"), ::testing::ElementsAre("0"));

  exec("DELETE FROM workspace_environments WHERE id = 'env1'");
  EXPECT_THAT(dump("SELECT count(*) FROM workspace_environment_variables"), ::testing::ElementsAre("0"));

  // A run is not tied to its definition by a foreign key: it stays when the flow is deleted. The
  // write case flow_run_of_a_missing_flow shows the other side, a run inserted for a flow that
  // does not exist.
  exec("DELETE FROM flow_definitions WHERE id = 'fl'");
  EXPECT_THAT(dump("SELECT id FROM flow_runs"), ::testing::ElementsAre("fr"));

  // col1 still has folders at this point, and deleting col1 by itself is refused, as
  // collection_with_folders_hard_deleted shows. Deleting the workspace passes and takes
  // collections and folders in one statement.
  exec("DELETE FROM workspaces WHERE id = 'w1'");
  // The tables are found by their workspace_id column and not listed by name, so a new table with
  // such a column is checked without a change here. Its rows must go with the workspace, or the
  // table has to join the exceptions below.
  for (const auto& row : rows("SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) c "
                              "WHERE m.type = 'table' AND c.name = 'workspace_id'")) {
    const std::string table = *row.text("name");
    // These journals hold the id of a workspace beyond its life. The two record journals tell of
    // the deletion itself, so the delete above has just added rows with w1 to them; the credential
    // journal accepts rows of a workspace that does not exist.
    if (table == "workspace_bundle_credential_journal" || table == "deleted_records_journal" ||
        table == "record_changes_journal")
      continue;
    EXPECT_THAT(dump("SELECT count(*) FROM " + table + " WHERE workspace_id = 'w1'"), ::testing::ElementsAre("0"))
        << table;
  }
  // a1 belonged to w1 and went with it. A NULL workspace matches no deleted one, so a2 stays, and
  // a3 belongs to w2.
  EXPECT_THAT(dump("SELECT id FROM activity_events ORDER BY id"), ::testing::ElementsAre("a2", "a3"));
  // foreign_key_check gives one row for each broken reference in the database, so 0 means that
  // none of the deletes above left a dangling one.
  EXPECT_THAT(dump("SELECT count(*) FROM pragma_foreign_key_check"), ::testing::ElementsAre("0"));
}

// Every record deleted is journaled once, by whoever deletes it: soft-deleted, or removed
// outright while live (by a cascade too); a record removed once soft-deleted, a second
// soft-delete and other updates add nothing.
TEST_F(SchemaTest, DeletionsAreJournaledOnce) {
  migrate();
  exec(kFixture);
  // Read by seq, the entries a case adds are at the end, which the arithmetic with `seen` below
  // depends on.
  const std::string journal = "SELECT entity_type, workspace_id, entity_id FROM deleted_records_journal ORDER BY seq";
  struct Case {
    const char* name;
    const char* sql;
    // The entries the case adds, as "type|workspace|id" in free order; {} where it must add
    // nothing.
    std::vector<std::string> journaled;
  };
  // The cases run on one database without a rollback, so their order matters: col2 is soft-deleted
  // by the first, is still deleted for the second, and is restored and deleted again by the fifth,
  // which journals it a second time. In the cascade w2 itself and the environment, task and
  // connection under it give one entry each; the workspace_local_state row of w2 goes too but
  // gives none.
  const std::vector<Case> cases = {
      {"soft delete", "UPDATE api_collections SET deleted_at = 't2' WHERE id = 'col2'", {"apiCollection|w1|col2"}},
      {"deleted again, renamed", "UPDATE api_collections SET deleted_at = 't3', name = 'N' WHERE id = 'col2'", {}},
      {"removed once soft-deleted", "DELETE FROM ssh_task WHERE id = 'task_gone'", {}},
      {"other updates", "UPDATE ssh_task SET name = 'R' WHERE id = 'task1'", {}},
      {"restored and deleted",
       "UPDATE api_collections SET deleted_at = NULL WHERE id = 'col2';"
       "UPDATE api_collections SET deleted_at = 't4' WHERE id = 'col2'",
       {"apiCollection|w1|col2"}},
      {"removed outright", "DELETE FROM workspace_variables WHERE id = 'v1'", {"workspaceVariable|w1|v1"}},
      {"cascade",
       "DELETE FROM workspaces WHERE id = 'w2'",
       {"workspaceEnvironment|w2|env2", "sshTask|w2|task2", "connection|w2|ssh2", "workspace|w2|w2"}},
  };
  // Starting from 0 checks the fixture as well: it inserts rows that are already soft-deleted, and
  // if such an insert added an entry, it would turn up in the first case.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.sql);
    auto all = dump(journal);
    // Skips the entries earlier cases left. std::min keeps the start inside the vector if the
    // journal has become shorter, since an iterator moved past the end would be undefined
    // behaviour.
    std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
    seen = all.size();
    // The order in which a cascade reaches the child tables is no part of the rule, so both sides
    // are sorted. Sorting keeps duplicates, so a record journaled twice by one case still fails.
    // `expected` is a copy because the case is const.
    std::sort(added.begin(), added.end());
    auto expected = c.journaled;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(added, expected);
  }
}

// Journal rows older than a day go as later ones come; the newest stays, so the sequence
// never goes back.
TEST_F(SchemaTest, TheDeletionJournalKeepsADay) {
  migrate();
  // The ages run from 89,999 seconds for row 1 down to 89,745 for row 255. A day has 86,400, so
  // even the youngest of them is too old to keep.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 255) "
       "INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id, recorded_at) "
       "SELECT 'apiRequest', 'w', 'old' || i, CAST(strftime('%s', 'now') AS INTEGER) - 90000 + i FROM n");
  // The 255 rows are still there although they are too old, so pruning does not happen for each
  // row added. The check also fixes the starting point: the next row gets seq 256.
  EXPECT_THAT(dump("SELECT count(*), max(seq) FROM deleted_records_journal"), ::testing::ElementsAre("255|255"));
  // recorded_at is left out and takes the default of the column. This insert is the one that
  // clears the older rows.
  exec("INSERT INTO deleted_records_journal (entity_type, workspace_id, entity_id) VALUES ('apiRequest', 'w', 'new')");
  // The row has seq 256 and not 1: numbering goes on although the rows before it are gone. A
  // reader that remembers the last seq it saw would miss entries if the numbers started again.
  EXPECT_THAT(dump("SELECT seq, entity_id FROM deleted_records_journal"), ::testing::ElementsAre("256|new"));
}

// Every change of a listed record is journaled, by whoever makes it: added, edited, soft-deleted
// or removed outright while live (by a cascade too), restored; a connection's details edited
// are its change. A record already deleted, edited or removed, and rows no list shows add
// nothing.
TEST_F(SchemaTest, ChangesAreJournaled) {
  migrate();
  exec(kFixture);
  // Without ORDER BY, as the first use below just counts the rows; the loop adds the order when it
  // needs the new ones at the end.
  const std::string journal = "SELECT entity_type, workspace_id, entity_id, change FROM record_changes_journal";
  struct Case {
    const char* name;
    const char* sql;
    // The entries as "type|workspace|id|change" in free order, where the change is created,
    // updated, deleted or restored.
    std::vector<std::string> journaled;
  };
  // The cases share one database and build on each other: col2 is soft-deleted, edited while
  // deleted, then restored; env3 is added by the first environment case and chosen by the next.
  // Going from env1 to env3 gives two entries, one for the environment left and one for the one
  // chosen; choosing the first or clearing the choice gives one. Choosing env3 again does write
  // the row, with a new updated_at, but adds nothing, since the choice is the same. A
  // workspace_settings row is not a listed record and adds nothing.
  const std::vector<Case> cases = {
      {"added",
       "INSERT INTO saved_sql (id, workspace_id, name, sql, created_at, updated_at) VALUES "
       "('sq', 'w1', 'Q', 'SELECT 1', 't', 't')",
       {"savedSql|w1|sq|created"}},
      {"added deleted",
       "INSERT INTO saved_sql (id, workspace_id, name, sql, created_at, updated_at, deleted_at) "
       "VALUES ('sq2', 'w1', 'Q', 'SELECT 1', 't', 't', 't')",
       {}},
      {"edited", "UPDATE ssh_task SET name = 'R' WHERE id = 'task1'", {"sshTask|w1|task1|updated"}},
      {"soft delete",
       "UPDATE api_collections SET deleted_at = 't2' WHERE id = 'col2'",
       {"apiCollection|w1|col2|deleted"}},
      {"deleted again, renamed", "UPDATE api_collections SET deleted_at = 't3', name = 'N' WHERE id = 'col2'", {}},
      {"restored",
       "UPDATE api_collections SET deleted_at = NULL WHERE id = 'col2'",
       {"apiCollection|w1|col2|restored"}},
      {"removed once soft-deleted", "DELETE FROM ssh_task WHERE id = 'task_gone'", {}},
      {"connection details",
       "UPDATE database_connections SET read_only = 1 WHERE connection_id = 'db1'",
       {"connection|w1|db1|updated"}},
      {"flow",
       "INSERT INTO flow_definitions (id, workspace_id, revision, definition_json, updated_at) VALUES "
       "('fl', 'w1', 1, '{}', 't'); UPDATE flow_definitions SET revision = 2 WHERE id = 'fl'; "
       "DELETE FROM flow_definitions WHERE id = 'fl'",
       {"flow|w1|fl|created", "flow|w1|fl|updated", "flow|w1|fl|deleted"}},
      {"not listed", "UPDATE workspace_settings SET layout_json = '{}'", {}},
      // The active environment is shown on the environments: the one left and the one chosen.
      {"active environment chosen",
       "INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at) VALUES "
       "('env3', 'w1', 'Stage', 't', 't'); UPDATE workspace_local_state SET active_environment_id = 'env1' "
       "WHERE workspace_id = 'w1'",
       {"workspaceEnvironment|w1|env3|created", "workspaceEnvironment|w1|env1|updated"}},
      {"another environment chosen",
       "UPDATE workspace_local_state SET active_environment_id = 'env3' WHERE workspace_id = 'w1'",
       {"workspaceEnvironment|w1|env1|updated", "workspaceEnvironment|w1|env3|updated"}},
      {"the same chosen again",
       "UPDATE workspace_local_state SET active_environment_id = 'env3', updated_at = 't9' WHERE workspace_id = 'w1'",
       {}},
      {"none chosen",
       "UPDATE workspace_local_state SET active_environment_id = NULL WHERE workspace_id = 'w1'",
       {"workspaceEnvironment|w1|env3|updated"}},
      {"removed outright", "DELETE FROM workspace_variables WHERE id = 'v1'", {"workspaceVariable|w1|v1|deleted"}},
      {"cascade",
       "DELETE FROM workspaces WHERE id = 'w2'",
       {"workspaceEnvironment|w2|env2|deleted", "sshTask|w2|task2|deleted", "connection|w2|ssh2|deleted",
        "workspace|w2|w2|deleted"}},
  };
  // Starts behind the entries of the fixture, since inserting a live record is itself journaled
  // here as created. The deletion test can start from 0 because inserts add nothing to its
  // journal.
  std::size_t seen = dump(journal).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.sql);
    auto all = dump(journal + " ORDER BY seq");
    std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
    seen = all.size();
    // Sorted as in the deletion test, so the order of the entries within one case, such as
    // created, updated and deleted of the flow, is not checked, but their number is.
    std::sort(added.begin(), added.end());
    auto expected = c.journaled;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(added, expected);
  }
}

// The change journal's rows go once a reader read them and they are old enough, the oldest
// first and at most the limit a time; at every migrate() those an hour old go, read or not.
// The newest always stays, so the sequence never goes back.
TEST_F(SchemaTest, TheChangeJournalIsPrunedOnceRead) {
  migrate();
  // A bulk write of 50,000 records two minutes ago, then one now.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
       "INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change, recorded_at) "
       "SELECT 'apiRequest', 'w', 'r' || i, 'created', CAST(strftime('%s', 'now') AS INTEGER) - 120 FROM n");
  // This entry gets seq 50001. It is both the newest and too young, so it must outlive the prunes
  // below.
  exec("INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) "
       "VALUES ('apiRequest', 'w', 'new', 'created')");
  // prune_journal works on a single connection and not on the LocalDb, so one is taken for the
  // calls below.
  ASSERT_OK_AND_ASSIGN(auto conn, db_->acquire());
  // Returns the number of rows removed. A failed call is reported and gives -1, which none of the
  // expected counts can match, so the comparison at the call fails too.
  const auto prune = [&](std::int64_t read_up_to, std::chrono::seconds kept_for, std::int64_t limit) {
    auto pruned = journal::prune_journal(*conn, read_up_to, kept_for, limit);
    EXPECT_TRUE(pruned) << pruned.error().message();
    return pruned.value_or(-1);
  };
  constexpr auto kAll = std::numeric_limits<std::int64_t>::max();
  // read_up_to is the first seq not yet read and is itself not removed: with 1 no entry lies below
  // it, and entry 1 stays although it is two minutes old and kept_for is one minute.
  EXPECT_EQ(prune(1, std::chrono::seconds(60), kAll), 0);  // nothing read yet
  EXPECT_EQ(prune(kAll, std::chrono::seconds(600), kAll), 0);  // not old enough
  // read_up_to 30001 lets the entries 1 to 30000 go. With a limit of 20,000 a call the first
  // removes 20,000, the second the other 10,000 and the third finds nothing, while the entries
  // from 30001 on are old enough but count as unread.
  EXPECT_EQ(prune(30001, std::chrono::seconds(60), 20000), 20000);
  EXPECT_EQ(prune(30001, std::chrono::seconds(60), 20000), 10000);
  EXPECT_EQ(prune(30001, std::chrono::seconds(60), 20000), 0);
  // Now that the reader is past the end, the rest of the bulk goes: 50,000 less the 30,000 already
  // removed is 20,000. The entry "new" is not in the count.
  EXPECT_EQ(prune(kAll, std::chrono::seconds(60), kAll), 20000);
  EXPECT_THAT(dump("SELECT seq, entity_id FROM record_changes_journal"), ::testing::ElementsAre("50001|new"));

  // 3,700 seconds is just over the 3,600 of an hour. In the sequence these rows lie between "new"
  // and "newest", so the check after migrate() shows that age decides and not position.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change, recorded_at) "
       "SELECT 'apiRequest', 'w', 'old' || i, 'updated', CAST(strftime('%s', 'now') AS INTEGER) - 3700 FROM n");
  exec("INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) "
       "VALUES ('apiRequest', 'w', 'newest', 'created')");
  // No step is left to run on this database, yet migrate() prunes the journal. It is given no
  // reader position, so the 300 old rows go unread, while "new", written moments ago by this test,
  // stays.
  migrate();
  EXPECT_THAT(dump("SELECT entity_id FROM record_changes_journal ORDER BY seq"),
              ::testing::ElementsAre("new", "newest"));
}

TEST_F(SchemaTest, DefaultsOfNewRows) {
  migrate();
  exec(kFixture);
  // state and created_at are left out, so the row shows what the table fills in by itself.
  exec("INSERT INTO workspace_bundle_credential_journal (credential_ref, workspace_id) VALUES ('ostrel:cred:1', 'w1')");
  auto journal = dump("SELECT state, created_at FROM workspace_bundle_credential_journal");
  // Ends the test if the row is missing, since journal[0] is read next.
  ASSERT_EQ(journal.size(), 1u);
  // The time is that of the run, so its shape is checked and not its value: date and time with a
  // space between and no zone, unlike the "T" and "+00:00" of other times in these tests. The
  // escaped bar is the separator dump puts between the columns, and regex_match needs the whole
  // line to fit.
  EXPECT_TRUE(std::regex_match(journal[0], std::regex(R"(staged\|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << journal[0];

  // Names none of the columns read below, so the values there are the defaults of the table.
  exec(R"sql(INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, created_at, updated_at)
             VALUES ('r', 'w1', 'R', 'col1', 'GET', 'http://x', 't', 't'))sql");
  EXPECT_THAT(dump("SELECT auth_json, headers_json, body_kind, settings_json, script_schema_version, revision, "
                   "sync_status FROM api_requests"),
              ::testing::ElementsAre(R"({"type":"none"}|[]|json|{"timeoutMs":null}|1|1|local)"));
}

// ---------------------------------------------------------------- older rows

TEST_F(SchemaTest, CollidingWorkspaceNamesAreDeduplicatedBeforeTheUniqueIndex) {
  // A database from before the rule: the table exists, without the unique index.
  exec(R"sql(
    CREATE TABLE workspaces (
      id TEXT PRIMARY KEY, name TEXT NOT NULL,
      is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)), last_opened_at TEXT,
      environment_type TEXT NOT NULL DEFAULT 'dev' CHECK (environment_type IN ('dev', 'test', 'prod')),
      mcp_policy TEXT NOT NULL DEFAULT 'auto'
        CHECK (mcp_policy IN ('auto', 'disabled', 'read_only', 'guarded', 'full_access')),
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT,
      revision INTEGER NOT NULL DEFAULT 1, sync_status TEXT NOT NULL DEFAULT 'local', remote_id TEXT);
    INSERT INTO workspaces (id, name, created_at, updated_at, deleted_at, revision) VALUES
      ('b', 'Work', 't1', 'u1', NULL, 4),
      ('a', 'work', 't2', 'u2', NULL, 2),
      ('c', 'WORK', 't3', 'u3', NULL, 7),
      ('0', 'Work', 't0', 'u0', 'gone', 3),
      ('d', 'Other', 't4', 'u4', NULL, 1);
  )sql");
  // The migrations meet a workspaces table that exists already and holds names that clash when
  // case is ignored. The clash has to be resolved before uq_workspaces_name is created, because
  // SQLite refuses a unique index over rows that break it, and the migration would fail.
  migrate();
  // Of the live rows a, b and c one stays: a, neither the oldest (b, t1) nor the most revised (c,
  // 7), but the lowest id of the three. The others are soft-deleted with "dedup-" and their id as
  // deleted_at, and keep name, revision and updated_at, so they can be told from ordinary
  // deletions. Row 0 was deleted before and takes no part, though its id is lower still.
  EXPECT_THAT(dump("SELECT id, name, deleted_at, revision, updated_at FROM workspaces ORDER BY id"),
              ::testing::ElementsAre("0|Work|gone|3|u0", "a|work|NULL|2|u2", "b|Work|dedup-b|4|u1",
                                     "c|WORK|dedup-c|7|u3", "d|Other|NULL|1|u4"));
}

TEST_F(SchemaTest, LegacyEnvironmentsAreCopied) {
  // Stops at an early schema that has api_environments but in which the rows below have not been
  // copied yet; migrate() then runs the steps that do it.
  apply_prefix(2);
  // Malformed data may hold two live active environments in one workspace.
  exec(R"sql(
    DROP INDEX uq_api_environments_active_per_workspace;
    INSERT INTO workspaces (id, name, created_at, updated_at, deleted_at) VALUES
      ('w1', 'One', 'wc1', 'wu1', NULL), ('w2', 'Two', 'wc2', 'wu2', NULL), ('w3', 'Three', 'wc3', 'wu3', 'gone');
    INSERT INTO api_environments (id, workspace_id, name, variables_json, is_active, created_at, updated_at,
                                  deleted_at, revision, sync_status, remote_id) VALUES
      ('env-a', 'w1', 'Alpha',
       '[{"key":" host ","value":"a","enabled":false},{"key":"host","value":"b"},{"key":"","value":"c"}]',
       1, 't2', 'u2', NULL, 3, 'pending', 'rem-a'),
      ('env-b', 'w1', 'Beta', '{oops', 1, 't1', 'u1', NULL, 1, 'local', NULL),
      ('env-c', 'w1', 'Gamma',
       '[{"key":"x","value":1,"enabled":0},{"value":"no key","enabled":"0"},"scalar",{"key":"x","value":"y","enabled":true}]',
       0, 't0', 'u0', 'del', 5, 'deleted', NULL),
      ('env-d', 'w2', 'Delta', '{"key":"not an array"}', 0, 't5', 'u5', NULL, 1, 'local', NULL);
  )sql");
  migrate();

  // sort_order counts from 0 within a workspace by created_at: env-c (t0), env-b (t1), env-a (t2);
  // env-d starts again at 0 in w2. A deleted environment takes its place in the count and keeps
  // its deleted_at. env-b, with broken JSON, and env-d, with an object in place of an array, are
  // copied too, just without variables.
  EXPECT_THAT(dump("SELECT id, workspace_id, name, sort_order, created_at, updated_at, deleted_at, revision "
                   "FROM workspace_environments ORDER BY id"),
              ::testing::ElementsAre("env-a|w1|Alpha|2|t2|u2|NULL|3", "env-b|w1|Beta|1|t1|u1|NULL|1",
                                     "env-c|w1|Gamma|0|t0|u0|del|5", "env-d|w2|Delta|0|t5|u5|NULL|1"));
  // The id is the environment, ":variable:" and the six-digit index in the array. An element
  // without a usable key, or whose key goes to another, keeps its value under a generated key,
  // with "-" of the environment id turned into "_", and is disabled. In env-a element 1, enabled
  // for want of a flag, gets "host" and element 0 does not. In env-c element 3 wins "x" over the
  // disabled element 0, and "scalar" leaves an empty value. Times and revision are those of the
  // environment.
  EXPECT_THAT(
      dump("SELECT id, workspace_id, environment_id, key, value, is_secret, is_enabled, description, sort_order, "
           "created_at, updated_at, deleted_at, revision FROM workspace_environment_variables ORDER BY id"),
      ::testing::ElementsAre(
          "env-a:variable:000000|w1|env-a|__OSTREL_MIGRATED_env_a_000000|a|0|0|NULL|0|t2|u2|NULL|3",
          "env-a:variable:000001|w1|env-a|host|b|0|1|NULL|1|t2|u2|NULL|3",
          "env-a:variable:000002|w1|env-a|__OSTREL_MIGRATED_env_a_000002|c|0|0|NULL|2|t2|u2|NULL|3",
          // A deleted environment's variables are copied live; an enabled element wins its key.
          "env-c:variable:000000|w1|env-c|__OSTREL_MIGRATED_env_c_000000|1|0|0|NULL|0|t0|u0|NULL|5",
          "env-c:variable:000001|w1|env-c|__OSTREL_MIGRATED_env_c_000001|no key|0|0|NULL|1|t0|u0|NULL|5",
          "env-c:variable:000002|w1|env-c|__OSTREL_MIGRATED_env_c_000002||0|0|NULL|2|t0|u0|NULL|5",
          "env-c:variable:000003|w1|env-c|x|y|0|1|NULL|3|t0|u0|NULL|5"));
  // The older of two live active environments wins; a deleted workspace gets its row too.
  EXPECT_THAT(dump("SELECT workspace_id, active_environment_id, created_at, updated_at FROM workspace_local_state "
                   "ORDER BY workspace_id"),
              ::testing::ElementsAre("w1|env-b|wc1|wu1", "w2|NULL|wc2|wu2", "w3|NULL|wc3|wu3"));
  // The legacy rows stay.
  EXPECT_THAT(dump("SELECT count(*) FROM api_environments"), ::testing::ElementsAre("4"));
}

TEST_F(SchemaTest, OlderRowsAreCarriedForwardByLaterMigrations) {
  // The test climbs in stages, 1, 5, 12 and then the rest, and at each stop inserts rows into the
  // tables as they are at that point. Columns added by a later step can't be named in these
  // inserts, so their values at the end are the work of the migrations. Rows have to go in at the
  // right stop: ssh_task, for instance, is filled after stage 5.
  apply_prefix(1);
  // The connections vary what a later step can find as database name: blanks, a name with blanks
  // around it, NULL, a deleted MySQL connection, an SQLite one, and one in another workspace. Of
  // the two host keys one has neither type nor key data and the other has both.
  exec(R"sql(
    INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'One', 't', 't'), ('w2', 'Two', 't', 't');
    INSERT INTO connections (id, workspace_id, connection_type, name, created_at, updated_at, deleted_at) VALUES
      ('pg_blank', 'w1', 'database', 'a', 't', 't', NULL),
      ('pg_app', 'w1', 'database', 'b', 't', 't', NULL),
      ('pg_null', 'w1', 'database', 'c', 't', 't', NULL),
      ('my_gone', 'w1', 'database', 'd', 't', 't', 'gone'),
      ('lite', 'w1', 'database', 'e', 't', 't', NULL),
      ('pg_other', 'w2', 'database', 'f', 't', 't', NULL);
    INSERT INTO database_connections (connection_id, driver, database_name) VALUES
      ('pg_blank', 'postgres', '  '), ('pg_app', 'postgres', ' app '), ('pg_null', 'postgres', NULL),
      ('my_gone', 'mysql', 'shop'), ('lite', 'sqlite', 'main'), ('pg_other', 'postgres', 'other');
    INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at) VALUES
      ('s_blank', 'w1', 'pg_blank', 'n', 'q', 't', 't'), ('s_app', 'w1', 'pg_app', 'n', 'q', 't', 't'),
      ('s_null', 'w1', 'pg_null', 'n', 'q', 't', 't'), ('s_lite', 'w1', 'lite', 'n', 'q', 't', 't'),
      ('s_none', 'w1', NULL, 'n', 'q', 't', 't');
    INSERT INTO db_query_history (id, workspace_id, connection_id, connection_name, sql, status, created_at) VALUES
      ('h_gone', 'w1', 'my_gone', 'd', 'q', 'success', 't'), ('h_app', 'w1', 'pg_app', 'b', 'q', 'success', 't'),
      ('h_lite', 'w1', 'lite', 'e', 'q', 'failed', 't');
    INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES ('col', 'w1', 'C', 't', 't');
    INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, created_at, updated_at)
      VALUES ('req', 'w1', 'R', 'col', 'GET', 'http://x', 't', 't');
    INSERT INTO api_history (id, workspace_id, method, url, created_at, updated_at)
      VALUES ('old_history', 'w1', 'GET', 'http://x', 't', 't');
    INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, public_key_data, created_at) VALUES
      ('w1', 'tofu', 22, 'f1', NULL, NULL, 't1'), ('w1', 'imported', 2222, 'f2', 'ssh-ed25519', 'AAAA', 't2');
  )sql");
  apply_prefix(5);
  // t_A and t_a2 share the newest time, 11:00, so the name decides, and with case ignored "A"
  // comes before "a2"; t_b, an hour older, is third. The deleted t_a2 gets a place like the
  // others. w2 is counted by itself, so t_w2 gets 0 although its time is the oldest.
  exec(R"sql(
    INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at, deleted_at) VALUES
      ('t_b', 'w1', 'b', 't', '2026-01-01T10:00:00+00:00', NULL),
      ('t_A', 'w1', 'A', 't', '2026-01-01T11:00:00+00:00', NULL),
      ('t_a2', 'w1', 'a2', 't', '2026-01-01T11:00:00+00:00', 'gone'),
      ('t_w2', 'w2', 'z', 't', '2026-01-01T09:00:00+00:00', NULL);
    INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, created_at, updated_at)
      VALUES ('step', 'w1', 't_b', 's', 'command', 0, 't', 't');
  )sql");
  apply_prefix(12);
  // Four forms of run_json: a finish time, a null one, none, and text that is not JSON. The last
  // must not make the migration fail.
  exec(R"sql(
    INSERT INTO flow_runs (id, workspace_id, flow_id, status, run_json, started_at, updated_at) VALUES
      ('r_done', 'w1', 'f', 'succeeded', '{"finishedAt":"2026-09-21T10:00:00+00:00","status":"succeeded"}', 't', 't'),
      ('r_null', 'w1', 'f', 'running', '{"finishedAt":null}', 't', 't'),
      ('r_missing', 'w1', 'f', 'running', '{"status":"running"}', 't', 't'),
      ('r_broken', 'w1', 'f', 'failed', 'not json', 't', 't');
  )sql");
  migrate();

  // Scripts and settings of requests stored before those columns.
  EXPECT_THAT(dump("SELECT pre_request_script, post_response_script, script_schema_version, settings_json "
                   "FROM api_requests"),
              ::testing::ElementsAre(R"(NULL|NULL|1|{"timeoutMs":null})"));
  // The first manual task order: newest change first, then name ignoring case, then id.
  EXPECT_THAT(dump("SELECT id, sort_order, revision FROM ssh_task ORDER BY workspace_id, sort_order"),
              ::testing::ElementsAre("t_A|0|1", "t_a2|1|1", "t_b|2|1", "t_w2|0|1"));
  EXPECT_THAT(dump("SELECT revision FROM ssh_task_step"), ::testing::ElementsAre("1"));
  // finished_at is filled from finishedAt inside run_json, so r_done gets its time and the other
  // three get NULL. r_broken has NULL although its status says the run is over: the status is not
  // used to make up a time.
  EXPECT_THAT(
      dump("SELECT id, finished_at FROM flow_runs ORDER BY id"),
      ::testing::ElementsAre("r_broken|NULL", "r_done|2026-09-21T10:00:00+00:00", "r_missing|NULL", "r_null|NULL"));
  // catalog takes the database name of the connection with the blanks around it removed: " app "
  // gives app, while blanks alone and NULL give NULL. The SQLite connection is called 'main' but
  // its query gets NULL, so the name is not carried over for that driver. A query without a
  // connection has nothing to take it from.
  EXPECT_THAT(dump("SELECT id, catalog, schema FROM saved_sql ORDER BY id"),
              ::testing::ElementsAre("s_app|app|NULL", "s_blank|NULL|NULL", "s_lite|NULL|NULL", "s_none|NULL|NULL",
                                     "s_null|NULL|NULL"));
  // h_gone gets shop from a connection that is soft-deleted, so this step reads deleted
  // connections as well, and it treats MySQL like PostgreSQL.
  EXPECT_THAT(dump("SELECT id, catalog, schema FROM db_query_history ORDER BY id"),
              ::testing::ElementsAre("h_app|app|NULL", "h_gone|shop|NULL", "h_lite|NULL|NULL"));
  // History from before the redaction repair is marked pending and found by its index.
  exec(R"sql(INSERT INTO api_history (id, workspace_id, method, url, created_at, updated_at, redaction_version)
             VALUES ('new_history', 'w1', 'GET', 'http://x', 't', 't', 1))sql");
  EXPECT_THAT(dump("SELECT id, redaction_version, request_body_kind FROM api_history ORDER BY id"),
              ::testing::ElementsAre("new_history|1|json", "old_history|0|json"));
  // SQLite can use a partial index when the condition of the query implies that of the index,
  // which is why the query states redaction_version = 0 as the index does.
  auto plan = dump("EXPLAIN QUERY PLAN SELECT id FROM api_history WHERE redaction_version = 0");
  ASSERT_FALSE(plan.empty());
  // A dumped plan line also has the numeric columns of EXPLAIN QUERY PLAN, and SQLite does not fix
  // the wording of the rest, so the check looks for the index name within the line.
  EXPECT_THAT(plan.back(), HasSubstr("idx_api_history_redaction_pending"));
  // Host keys keep their rows; the imported host takes a key of a second type beside its first,
  // and the workspace's hard delete still takes them all.
  exec("INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, key_type, public_key_data, created_at) "
       "VALUES ('w1', 'imported', 2222, 'f3', 'ssh-rsa', 'AAAB', 't3')");
  // The created_at values t1, t2 and t3 fix the order. The first two rows were stored at stage 1
  // and must have kept each value; the third was added after the last step, for the same host and
  // port as the second.
  EXPECT_THAT(dump("SELECT host, port, fingerprint, key_type, public_key_data, created_at FROM ssh_host_keys "
                   "ORDER BY created_at"),
              ::testing::ElementsAre("tofu|22|f1|NULL|NULL|t1", "imported|2222|f2|ssh-ed25519|AAAA|t2",
                                     "imported|2222|f3|ssh-rsa|AAAB|t3"));
  // The query gives the first three columns of uq_ssh_host_keys_key, which is enough to search it.
  // uq_ssh_host_keys_untyped has the same three columns but holds just the rows with key_type
  // NULL, which this query does not ask for, so it cannot serve.
  auto host_plan = dump("EXPLAIN QUERY PLAN SELECT fingerprint FROM ssh_host_keys WHERE workspace_id = 'w1' AND "
                        "host = 'imported' AND port = 2222");
  ASSERT_FALSE(host_plan.empty());
  EXPECT_THAT(host_plan.back(), HasSubstr("uq_ssh_host_keys_key"));
  // Checks that the cascade from workspaces still works on the migrated table, for the two keys
  // stored at the start and the one added afterwards.
  exec("DELETE FROM workspaces WHERE id = 'w1'");
  EXPECT_THAT(dump("SELECT count(*) FROM ssh_host_keys"), ::testing::ElementsAre("0"));
}

}  // namespace
}  // namespace ostrel::storage
