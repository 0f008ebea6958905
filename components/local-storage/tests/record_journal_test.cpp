// The change journal's triggers, made from the description of the followed tables: which
// tables it must follow is found from the schema, and what each journals from its columns.
#include <gmock/gmock.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fresh_db.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"
#include "ostrel/storage/record_journal.hpp"
#include "test_support.hpp"

namespace ostrel::storage {
namespace {

using core::sqlite::Param;

// One live row in every followed table and detail, and a deleted one of a soft-deleted table.
constexpr const char* kRows = R"sql(
INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'One', 't', 't');
INSERT INTO connections (id, workspace_id, connection_type, name, created_at, updated_at) VALUES
  ('ssh1', 'w1', 'ssh', 'S1', 't', 't'), ('db1', 'w1', 'database', 'D1', 't', 't');
INSERT INTO ssh_connections (connection_id, username, auth_method) VALUES ('ssh1', 'u', 'password');
INSERT INTO database_connections (connection_id, driver) VALUES ('db1', 'postgres');
INSERT INTO workspace_variables (id, workspace_id, key, created_at, updated_at) VALUES ('v1', 'w1', 'host', 't', 't');
INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at) VALUES ('env1', 'w1', 'Dev', 't', 't');
INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, created_at, updated_at) VALUES
  ('ev1', 'w1', 'env1', 'port', 't', 't');
INSERT INTO workspace_local_state (workspace_id, active_environment_id, created_at, updated_at) VALUES
  ('w1', 'env1', 't', 't');
INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES ('col1', 'w1', 'C1', 't', 't');
INSERT INTO api_collection_folders (id, workspace_id, collection_id, name, created_at, updated_at) VALUES
  ('f1', 'w1', 'col1', 'F', 't', 't');
INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, created_at, updated_at) VALUES
  ('r1', 'w1', 'R', 'col1', 'GET', 'http://x', 't', 't');
INSERT INTO ssh_task (id, workspace_id, name, created_at, updated_at) VALUES ('task1', 'w1', 'T', 't', 't');
INSERT INTO ssh_task_step (id, workspace_id, task_id, name, step_type, position, created_at, updated_at) VALUES
  ('step1', 'w1', 'task1', 'S', 'command', 0, 't', 't');
INSERT INTO ssh_task_local_binding (task_id, workspace_id, default_connection_id, created_at, updated_at) VALUES
  ('task1', 'w1', 'ssh1', 't', 't');
INSERT INTO saved_sql (id, workspace_id, connection_id, name, sql, created_at, updated_at) VALUES
  ('sq1', 'w1', 'db1', 'Q', 'SELECT 1', 't', 't');
INSERT INTO flow_definitions (id, workspace_id, revision, definition_json, updated_at) VALUES ('fl1', 'w1', 1, '{}', 't');
INSERT INTO api_history (id, workspace_id, method, url, created_at, updated_at) VALUES ('h1', 'w1', 'GET', 'http://x', 't', 't');
INSERT INTO db_query_history (id, workspace_id, connection_id, connection_name, sql, status, created_at) VALUES
  ('q1', 'w1', 'db1', 'D1', 'SELECT 1', 'success', 't');
INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, executed_at) VALUES
  ('c1', 'w1', 'ssh1', 'ls', 't');
INSERT INTO ssh_terminal_history (workspace_id, session_id, connection_id, status, auth_kind, host, username, cols,
                                  rows, created_at, updated_at) VALUES
  ('w1', 'ses1', 'ssh1', 'closed', 'password', 'h', 'u', 80, 24, 't', 't');
INSERT INTO ssh_host_keys (workspace_id, host, port, fingerprint, created_at) VALUES ('w1', 'h', 22, 'SHA256:x', 't');
INSERT INTO ssh_task_run (id, workspace_id, task_id, connection_id, status, started_at, log_path) VALUES
  ('run1', 'w1', 'task1', 'ssh1', 'running', 't', 'l');
INSERT INTO flow_runs (id, workspace_id, flow_id, status, run_json, started_at, updated_at) VALUES
  ('frun1', 'w1', 'fl1', 'running', '{}', 't', 't');
)sql";

std::vector<std::string> columns_of(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(", ");
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  return out;
}

std::string over(std::string_view expr, std::string_view row) {
  std::string out(expr);
  for (auto at = out.find("{row}"); at != std::string::npos; at = out.find("{row}"))
    out.replace(at, 5, std::string(row));
  return out;
}

class RecordJournalTest : public testing::FreshDbTest {
 protected:
  void migrate() { ASSERT_OK(db_->migrate()); }
  std::vector<std::string> texts(core::sqlite::Connection& conn, const std::string& sql,
                                 const std::vector<Param>& params = {}) {
    std::vector<std::string> out;
    auto rows = conn.query(sql, params);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string line;
      for (std::size_t i = 0; i < row.column_count(); ++i) {
        auto number = row.i64(i);
        line += (i ? "|" : "") + (number ? std::to_string(*number) : row.text(i).value_or("NULL"));
      }
      out.push_back(line);
    }
    return out;
  }
  std::map<std::string, std::string> triggers(core::sqlite::Connection& conn) {
    std::map<std::string, std::string> out;
    for (const std::string& line :
         texts(conn, "SELECT name || '|' || sql FROM sqlite_master WHERE type = 'trigger' AND sql LIKE "
                     "'%INSERT INTO record_changes_journal%'")) {
      const auto bar = line.find('|');
      out.emplace(line.substr(0, bar), line.substr(bar + 1));
    }
    return out;
  }
};

// Every table of the schema that holds a workspace's rows (a workspace_id column, or a
// reference to a table that has one) is followed, a detail of a followed one, or said not to
// be, with why: a new table the page lists cannot be left out unseen. What the description
// names is in the schema.
TEST_F(RecordJournalTest, EveryTableOfAWorkspaceIsFollowedOrSaidNotToBe) {
  migrate();
  ASSERT_OK_AND_ASSIGN(auto conn, db_->acquire());
  std::map<std::string, std::string> described;  // table -> how
  for (const auto& f : journal::followed_tables())
    EXPECT_TRUE(described.emplace(f.table, "followed").second) << f.table;
  for (const auto& d : journal::detail_tables()) EXPECT_TRUE(described.emplace(d.table, "detail").second) << d.table;
  for (const auto& n : journal::unfollowed_tables()) {
    EXPECT_TRUE(described.emplace(n.table, "not followed").second) << n.table;
    EXPECT_FALSE(n.why.empty()) << n.table;
  }

  std::set<std::string> of_workspace;
  for (const std::string& t : texts(*conn, "SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) c "
                                           "WHERE m.type = 'table' AND c.name = 'workspace_id'"))
    of_workspace.insert(t);
  of_workspace.insert("workspaces");
  for (bool grew = true; grew;) {
    grew = false;
    for (const std::string& line : texts(*conn, "SELECT m.name || '|' || k.\"table\" FROM sqlite_master m, "
                                                "pragma_foreign_key_list(m.name) k WHERE m.type = 'table'")) {
      const auto bar = line.find('|');
      if (of_workspace.contains(line.substr(bar + 1))) grew = of_workspace.insert(line.substr(0, bar)).second || grew;
    }
  }
  for (const std::string& table : of_workspace) EXPECT_TRUE(described.contains(table)) << table << " is not described";

  auto has_columns = [&](std::string_view table, std::string_view list) {
    for (const std::string& c : columns_of(list))
      EXPECT_THAT(texts(*conn, "SELECT name FROM pragma_table_info(?1)", {Param(table)}), ::testing::Contains(c))
          << table;
  };
  for (const auto& [table, how] : described)
    EXPECT_THAT(texts(*conn, "SELECT name FROM sqlite_master WHERE type = 'table'"), ::testing::Contains(table));
  for (const auto& f : journal::followed_tables()) has_columns(f.table, f.shown);
  for (const auto& d : journal::detail_tables()) {
    has_columns(d.table, d.shown);
    has_columns(d.table, d.key);
    EXPECT_EQ(described[std::string(d.of)], "followed") << d.table;
  }
}

// What each followed table journals, from its columns: a shown column changed is one update
// of the record, any other column changed is nothing; a row removed and put back is deleted
// and created; soft-deleted, it is deleted, then changes nothing until restored. A detail's
// shown column changed, or its row removed or added, is an update of its record.
TEST_F(RecordJournalTest, EachFollowedTableJournalsTheChangesThePageShows) {
  migrate();
  ASSERT_OK(db_->exec_script(kRows));
  ASSERT_OK_AND_ASSIGN(auto pooled, db_->acquire());
  core::sqlite::Connection& conn = *pooled;
  // Any value goes: the journal is what is looked at, not the rules of the rows (their
  // constraints, and the triggers that refuse a row).
  ASSERT_OK(conn.exec_script("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON"));
  for (const std::string& guard :
       texts(conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND sql LIKE '%RAISE(%'"))
    ASSERT_OK(conn.exec_script("DROP TRIGGER " + guard));

  // The journal rows `sql` adds, undone after.
  auto journaled = [&](const std::string& sql) {
    const std::string last = texts(conn, "SELECT COALESCE(MAX(seq), 0) FROM record_changes_journal").at(0);
    auto done = conn.exec_script("SAVEPOINT change; " + sql);
    EXPECT_TRUE(done) << sql << ": " << done.error().message();
    auto out = texts(conn,
                     "SELECT entity_type || '|' || workspace_id || '|' || entity_id || '|' || change FROM "
                     "record_changes_journal WHERE seq > ?1 ORDER BY seq",
                     {Param(static_cast<std::int64_t>(std::stoll(last)))});
    EXPECT_TRUE(conn.exec_script("ROLLBACK TO change; RELEASE change"));
    return out;
  };
  auto changed = [](const std::string& c) {
    return fmt::format("{0} = CASE WHEN {0} IS NULL THEN 1 WHEN typeof({0}) IN ('integer', 'real') THEN {0} + 1 "
                       "ELSE {0} || 'x' END",
                       c);
  };
  auto columns = [&](std::string_view table) {
    return texts(conn, "SELECT name FROM pragma_table_info(?1)", {Param(table)});
  };
  // Removed and put back as it was, in its place (its rowid).
  auto put_back = [&](std::string_view table, const std::string& where) {
    std::string list;
    for (const std::string& c : columns(table)) list += ", " + c;
    return fmt::format("CREATE TEMP TABLE kept AS SELECT rowid AS kept_rowid{2} FROM {0} WHERE {1}; DELETE FROM {0} "
                       "WHERE {1}; INSERT INTO {0} (rowid{2}) SELECT kept_rowid{2} FROM kept; DROP TABLE kept",
                       table, where, list);
  };
  auto record = [&](const journal::Followed& f, const std::string& where) {
    const auto found = texts(conn, fmt::format("SELECT '{}' || '|' || {} || '|' || {} FROM {} WHERE {}", f.type,
                                               over(f.workspace, f.table), over(f.id, f.table), f.table, where));
    EXPECT_EQ(found.size(), 1u) << f.table << " has no row " << where;
    return found.empty() ? std::string() : found[0];
  };

  for (const auto& f : journal::followed_tables()) {
    SCOPED_TRACE(f.table);
    const auto rowid = texts(conn, fmt::format("SELECT MIN(rowid) FROM {}", f.table)).at(0);
    ASSERT_NE(rowid, "NULL") << "no row of " << f.table << " in the fixture";
    const std::string where = "rowid = " + rowid;
    const std::string key = record(f, where);
    const auto shown = columns_of(f.shown);
    for (const std::string& c : columns(f.table)) {
      if (c == "deleted_at") continue;
      const bool is_shown = std::ranges::find(shown, c) != shown.end();
      EXPECT_EQ(journaled(fmt::format("UPDATE {} SET {} WHERE {}", f.table, changed(c), where)),
                is_shown ? std::vector<std::string>{key + "|updated"} : std::vector<std::string>{})
          << c;
      if (is_shown)
        EXPECT_THAT(journaled(fmt::format("UPDATE {0} SET {1} = {1} WHERE {2}", f.table, c, where)),
                    ::testing::IsEmpty())
            << c << " written again as it was";
    }
    EXPECT_THAT(journaled(put_back(f.table, where)), ::testing::ElementsAre(key + "|deleted", key + "|created"));
    if (!f.soft_delete) continue;
    std::string deleted_then = fmt::format("UPDATE {} SET deleted_at = 'gone' WHERE {}; ", f.table, where);
    for (const std::string& c : shown)
      deleted_then += fmt::format("UPDATE {} SET {} WHERE {}; ", f.table, changed(c), where);
    deleted_then +=
        put_back(f.table, where) + "; " + fmt::format("UPDATE {} SET deleted_at = NULL WHERE {}", f.table, where);
    EXPECT_THAT(journaled(deleted_then), ::testing::ElementsAre(key + "|deleted", key + "|restored"));
  }

  for (const auto& d : journal::detail_tables()) {
    SCOPED_TRACE(d.table);
    const auto& f = *std::ranges::find(journal::followed_tables(), d.of, &journal::Followed::table);
    const auto rowid = texts(conn, fmt::format("SELECT MIN(rowid) FROM {}", d.table)).at(0);
    ASSERT_NE(rowid, "NULL") << "no row of " << d.table << " in the fixture";
    const std::string where = "rowid = " + rowid;
    const std::string id = texts(conn, fmt::format("SELECT {} FROM {} WHERE {}", d.key, d.table, where)).at(0);
    const std::string key = record(f, fmt::format("id = '{}'", id));
    const auto shown = columns_of(d.shown);
    for (const std::string& c : columns(d.table)) {
      const bool is_shown = std::ranges::find(shown, c) != shown.end();
      EXPECT_EQ(journaled(fmt::format("UPDATE {} SET {} WHERE {}", d.table, changed(c), where)),
                is_shown ? std::vector<std::string>{key + "|updated"} : std::vector<std::string>{})
          << c;
    }
    EXPECT_THAT(journaled(put_back(d.table, where)), ::testing::ElementsAre(key + "|updated", key + "|updated"));
    EXPECT_THAT(journaled(fmt::format("UPDATE {} SET deleted_at = 'gone' WHERE id = '{}'; UPDATE {} SET {} WHERE {}",
                                      f.table, id, d.table, changed(shown.at(0)), where)),
                ::testing::ElementsAre(key + "|deleted"))
        << "a change of a deleted record's detail";
  }
}

// A bulk write into a new collection: its requests journal nothing (the collection's creation
// stands for them), and its statements run no trigger; once closed, the same connection
// journals again, its statements kept prepared too. Where the table has an insert trigger of
// another (one a person made), or not the journal's, the rows are written with the triggers.
TEST_F(RecordJournalTest, ABulkInsertJournalsItsContainerAlone) {
  migrate();
  ASSERT_OK(db_->exec_script(kRows));
  ASSERT_OK_AND_ASSIGN(auto pooled, db_->acquire());
  core::sqlite::Connection& conn = *pooled;
  ASSERT_OK(conn.exec_script("BEGIN IMMEDIATE"));
  const std::string last = texts(conn, "SELECT MAX(seq) FROM record_changes_journal").at(0);
  auto journaled = [&] {
    return texts(conn,
                 "SELECT entity_type || '|' || entity_id || '|' || change FROM record_changes_journal WHERE seq > ?1 "
                 "ORDER BY seq",
                 {Param(static_cast<std::int64_t>(std::stoll(last)))});
  };
  auto add = [&](const std::string& id, const std::string& collection) {
    return conn.execute_cached(
        "INSERT INTO api_requests (id, workspace_id, name, collection_id, method, url, created_at, updated_at) "
        "VALUES (?1, 'w1', 'R', ?2, 'GET', 'http://x', 't', 't')",
        {Param(id), Param(collection)});
  };
  ASSERT_OK(conn.exec_script(
      "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES ('col2', 'w1', 'C2', 't', "
      "'t')"));
  {
    ASSERT_OK_AND_ASSIGN(auto bulk, journal::BulkInsert::open(conn));
    EXPECT_TRUE(bulk.bulk());
    ASSERT_OK(add("r2", "col2"));
    ASSERT_OK(add("r3", "col2"));
    ASSERT_OK(bulk.close());
  }
  EXPECT_THAT(journaled(), ::testing::ElementsAre("apiCollection|col2|created"));
  ASSERT_OK(add("r4", "col1"));
  {
    // Not closed: the triggers are on again all the same.
    ASSERT_OK_AND_ASSIGN(auto bulk, journal::BulkInsert::open(conn));
    ASSERT_OK(add("r5", "col2"));
  }
  ASSERT_OK(add("r6", "col2"));
  EXPECT_THAT(journaled(),
              ::testing::ElementsAre("apiCollection|col2|created", "apiRequest|r4|created", "apiRequest|r6|created"));

  ASSERT_OK(conn.exec_script(
      "CREATE TABLE added (id TEXT); CREATE TRIGGER person_added AFTER INSERT ON api_requests BEGIN INSERT INTO added "
      "VALUES (NEW.id); END"));
  {
    ASSERT_OK_AND_ASSIGN(auto bulk, journal::BulkInsert::open(conn));
    EXPECT_FALSE(bulk.bulk());
    ASSERT_OK(add("r7", "col2"));
    ASSERT_OK(bulk.close());
  }
  EXPECT_THAT(texts(conn, "SELECT id FROM added"), ::testing::ElementsAre("r7"));
  ASSERT_OK(conn.exec_script("DROP TRIGGER person_added; DROP TRIGGER trg_api_requests_changes_insert"));
  {
    ASSERT_OK_AND_ASSIGN(auto bulk, journal::BulkInsert::open(conn));
    EXPECT_FALSE(bulk.bulk());
  }
  EXPECT_THAT(journaled(), ::testing::ElementsAre("apiCollection|col2|created", "apiRequest|r4|created",
                                                  "apiRequest|r6|created", "apiRequest|r7|created"));
  ASSERT_OK(conn.exec_script("ROLLBACK"));
}

// migrate() makes the triggers of the description over those an older build wrote by hand
// (keeping the journal's rows), again over one missing or changed, and leaves those a newer
// build made as they are. A build before this one still runs its migrations on the file.
TEST_F(RecordJournalTest, MigrateMakesTheDescribedTriggersOverOlderOnes) {
  const auto& all = core_migrator().migrations;
  ASSERT_EQ(all.back().version, 20261231000000);
  // The file of the build before: its migrations, its hand-written triggers and a row.
  ASSERT_OK(run_migrator(*db_, testing::core_prefix(all.size() - 1)));
  ASSERT_OK(
      db_->exec_script("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'One', 't', 't')"));
  ASSERT_OK_AND_ASSIGN(auto conn, db_->acquire());
  EXPECT_EQ(triggers(*conn).count("trg_workspaces_changes_insert"), 1u);
  EXPECT_THAT(texts(*conn, "SELECT name FROM sqlite_master WHERE name = 'trg_record_changes_journal_prune'"),
              ::testing::SizeIs(1));

  std::map<std::string, std::string> made;
  for (const auto& t : journal::journal_triggers()) made.emplace(t.name, t.sql);
  migrate();
  EXPECT_EQ(triggers(*conn), made);
  EXPECT_THAT(texts(*conn, "SELECT name FROM sqlite_master WHERE name = 'trg_record_changes_journal_prune'"),
              ::testing::IsEmpty());
  EXPECT_THAT(texts(*conn, "SELECT seq, entity_type, entity_id, change FROM record_changes_journal"),
              ::testing::ElementsAre("1|workspace|w1|created"));

  ASSERT_OK(
      conn->exec_script("DROP TRIGGER trg_api_requests_changes_update; DROP TRIGGER trg_flow_runs_changes_insert; "
                        "CREATE TRIGGER trg_flow_runs_changes_insert AFTER INSERT ON flow_runs BEGIN "
                        "INSERT INTO record_changes_journal (entity_type, workspace_id, entity_id, change) "
                        "VALUES ('flowRun', NEW.workspace_id, NEW.id, 'created'); END"));
  migrate();
  EXPECT_EQ(triggers(*conn), made);

  // A newer build's triggers (it says so in the version) stay.
  ASSERT_OK(conn->exec_script("DROP VIEW record_changes_journal_triggers; "
                              "CREATE VIEW record_changes_journal_triggers AS SELECT 99 AS version; "
                              "DROP TRIGGER trg_api_requests_changes_update"));
  migrate();
  EXPECT_EQ(triggers(*conn).count("trg_api_requests_changes_update"), 0u);

  // The build before, on this file: its migrations are all there, and its journal reads.
  ASSERT_OK(run_migrator(*db_, testing::core_prefix(all.size() - 1)));
  EXPECT_THAT(texts(*conn, "SELECT COALESCE(MAX(seq), 0) AS seq FROM record_changes_journal"),
              ::testing::ElementsAre("1"));
}

}  // namespace
}  // namespace ostrel::storage
