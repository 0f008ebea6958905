/*
 * Prepares the database that the engine tests run on and gives them short ways to change and
 * inspect it. SetUp opens and migrates a file in the test's own folder, builds the service on it
 * and adds the workspace "Main". The environment and variable helpers go through the engine's own
 * code in a transaction they commit, so later reads on other connections see the result. exec,
 * scalar and text run plain SQL, for states and checks that the engine's calls do not offer.
 */
#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ostrel/core/id.hpp"
#include "ostrel/workspace/variable_persistence.hpp"

namespace ostrel::workspace::testing {

// There is no database to return after a failure, so the error is recorded and the process ends,
// instead of tests running on without one.
storage::LocalDb open_migrated(const fs::path& file) {
  auto db = storage::LocalDb::connect_path(file);
  if (!db) {
    ADD_FAILURE() << db.error().message();
    std::abort();
  }
  auto migrated = db->migrate();
  if (!migrated) {
    ADD_FAILURE() << migrated.error().message();
    std::abort();
  }
  return std::move(*db);
}

// The order is fixed: the service is built on db, and add_workspace takes a connection from it.
void EngineTest::SetUp() {
  db.emplace(open_migrated(dir / "ostrel.sqlite"));
  service.emplace(*db);
  main_id = add_workspace("Main");
}

// Both timestamps get created_at. The checks are EXPECT because the fatal ASSERT macros need a
// function that returns void.
std::string EngineTest::add_workspace(core::sqlite::Connection& ex, WorkspaceRow row) {
  if (row.id.empty()) row.id = core::id::new_id();
  auto inserted =
      ex.execute("INSERT INTO workspaces (id, name, is_default, last_opened_at, created_at, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                 {row.id, row.name, row.is_default, core::sqlite::Param(row.last_opened_at), row.created_at});
  EXPECT_TRUE(inserted) << inserted.error().message();
  auto companions = insert_workspace_companions(ex, row.id, row.created_at);
  EXPECT_TRUE(companions) << companions.error().message();
  return row.id;
}

std::string EngineTest::add_workspace(const std::string& name) {
  auto conn = db->acquire();
  EXPECT_TRUE(conn);
  WorkspaceRow row;
  row.name = name;
  return add_workspace(**conn, row);
}

std::string EngineTest::add_environment(const std::string& workspace_id, const std::string& name) {
  auto tx = db->begin_immediate();
  EXPECT_TRUE(tx);
  auto created = WorkspaceService::create_environment_on(**tx, context, workspace_id, name);
  EXPECT_TRUE(created) << created.error().message();
  EXPECT_TRUE(tx->commit());
  return created->value.id;
}

// The inputs are the full list: a live row they leave out is soft-deleted. A failed ASSERT leaves
// this helper before the commit but does not stop the calling test.
void EngineTest::set_environment_variables(const std::string& workspace_id, const std::string& environment_id,
                                           const std::vector<core::models::WorkspaceVariableInput>& inputs) {
  auto tx = db->begin_immediate();
  ASSERT_TRUE(tx);
  auto replaced =
      variable_persistence::replace_environment_variables_exact(**tx, context, workspace_id, environment_id, inputs);
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_TRUE(tx->commit());
}

void EngineTest::set_workspace_variables(const std::string& workspace_id,
                                         const std::vector<core::models::WorkspaceVariableInput>& inputs) {
  auto tx = db->begin_immediate();
  ASSERT_TRUE(tx);
  auto replaced = variable_persistence::replace_workspace_variables_exact(**tx, context, workspace_id, inputs);
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_TRUE(tx->commit());
}

void EngineTest::exec(const std::string& sql, const std::vector<core::sqlite::Param>& params) {
  auto r = db->execute(sql, params);
  ASSERT_TRUE(r) << r.error().message();
}

// A missing row or a failed query is recorded as a test failure and gives -1; a column that cannot
// be read as an integer gives -1 too.
std::int64_t EngineTest::scalar(const std::string& sql, const std::vector<core::sqlite::Param>& params) {
  auto row = db->query_one(sql, params);
  EXPECT_TRUE(row && *row) << sql;
  if (!row || !*row) return -1;
  auto v = (*row)->i64(std::size_t{0});
  return v ? *v : -1;
}

// Unlike scalar, a query without a row is no failure here and gives nullopt.
std::optional<std::string> EngineTest::text(const std::string& sql, const std::vector<core::sqlite::Param>& params) {
  auto row = db->query_one(sql, params);
  EXPECT_TRUE(row) << sql;
  if (!row || !*row) return std::nullopt;
  auto v = (*row)->text(std::size_t{0});
  if (!v) return std::nullopt;
  return *v;
}

void write_text_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace ostrel::workspace::testing
