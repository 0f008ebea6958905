// Shared fixtures of the workspace-engine tests: a migrated database file in a fresh
// temporary folder, workspace rows, and child processes of this test binary.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_text.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/workspace.hpp"
#include "workspace_names.hpp"
// The local-storage test helpers are compiled into this binary too (see CMakeLists.txt).
#include "test_support.hpp"

namespace ostrel::workspace::testing {

namespace fs = std::filesystem;

using storage::testing::input;
using storage::testing::spawn_self;
using storage::testing::TempDir;
using storage::testing::wait_child;

// Opens (creating) and migrates the database file.
storage::LocalDb open_migrated(const fs::path& file);

struct WorkspaceRow {
  std::string id{};
  std::string name{};
  bool is_default = false;
  std::optional<std::string> last_opened_at{};
  std::string created_at = "2025-01-01T00:00:00+00:00";
};

// A test over one migrated database file with one live workspace ("Main").
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Inserts a workspace row and its companions; returns its id.
  std::string add_workspace(core::sqlite::Connection& ex, WorkspaceRow row);
  std::string add_workspace(const std::string& name);
  // Creates an environment in its own committed transaction.
  std::string add_environment(const std::string& workspace_id, const std::string& name);
  // Replaces an environment's variables in its own committed transaction.
  void set_environment_variables(const std::string& workspace_id, const std::string& environment_id,
                                 const std::vector<core::models::WorkspaceVariableInput>& inputs);
  void set_workspace_variables(const std::string& workspace_id,
                               const std::vector<core::models::WorkspaceVariableInput>& inputs);
  // A statement on a pooled connection.
  void exec(const std::string& sql, const std::vector<core::sqlite::Param>& params = {});
  std::int64_t scalar(const std::string& sql, const std::vector<core::sqlite::Param>& params = {});
  std::optional<std::string> text(const std::string& sql, const std::vector<core::sqlite::Param>& params = {});

  TempDir dir;
  std::optional<storage::LocalDb> db;
  std::optional<WorkspaceService> service;
  core::domain::CommandContext context = core::domain::CommandContext::local("test");
  std::string main_id;
};

// Whether `r` failed with an error of `kind` whose text is `text`.
template <class R>
::testing::AssertionResult failed_with(const R& r, core::ErrorKind kind, std::string_view text) {
  if (r) return ::testing::AssertionFailure() << "succeeded";
  if (r.error().kind() != kind || r.error().text() != text) {
    return ::testing::AssertionFailure() << "failed with " << r.error().code() << ": " << r.error().text();
  }
  return ::testing::AssertionSuccess();
}

using ::ostrel::testing::read_file;
void write_text_file(const fs::path& file, const std::string& content);

}  // namespace ostrel::workspace::testing

// The names every test file of the engine uses.
namespace ostrel::workspace {

using core::ErrorKind;
using testing::EngineTest;
using testing::input;

}  // namespace ostrel::workspace
