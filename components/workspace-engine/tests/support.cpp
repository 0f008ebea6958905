#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ostrel/core/id.hpp"
#include "ostrel/workspace/variable_persistence.hpp"

extern char** environ;

namespace ostrel::workspace::testing {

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

void EngineTest::SetUp() {
  db.emplace(open_migrated(dir / "ostrel.sqlite"));
  service.emplace(*db);
  main_id = add_workspace("Main");
}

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

std::int64_t EngineTest::scalar(const std::string& sql, const std::vector<core::sqlite::Param>& params) {
  auto row = db->query_one(sql, params);
  EXPECT_TRUE(row && *row) << sql;
  if (!row || !*row) return -1;
  auto v = (*row)->i64(std::size_t{0});
  return v ? *v : -1;
}

std::optional<std::string> EngineTest::text(const std::string& sql, const std::vector<core::sqlite::Param>& params) {
  auto row = db->query_one(sql, params);
  EXPECT_TRUE(row) << sql;
  if (!row || !*row) return std::nullopt;
  auto v = (*row)->text(std::size_t{0});
  if (!v) return std::nullopt;
  return *v;
}

core::models::WorkspaceVariableInput input(std::string key, std::string value, std::optional<std::string> id) {
  core::models::WorkspaceVariableInput in;
  in.key = std::move(key);
  in.value = std::move(value);
  in.id = std::move(id);
  return in;
}

int spawn_child(const std::string& test_filter, const std::map<std::string, std::string>& env, const fs::path& log) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test_filter,
                                   "--gtest_also_run_disabled_tests"};
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars.erase("GTEST_OUTPUT");
  vars.erase("XML_OUTPUT_FILE");
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_child(int pid) {
  if (pid <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace ostrel::workspace::testing
