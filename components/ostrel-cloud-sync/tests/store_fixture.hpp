// A sync store over a migrated file (core and sync sets, made once per suite).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "first_cell.hpp"
#include "ostrel/sync/migrations.hpp"
#include "ostrel/sync/store.hpp"
#include "test_support.hpp"

namespace ostrel::sync {

using storage::LocalDb;
using storage::testing::TempDir;

// Migrates one database file per suite and gives each test its own copy, so a test may change or
// even drop tables without touching the others. SetUp opens the copy as repo_, which exec, bind,
// read and cell all go through, so they work only after it has succeeded. kNow and kNowText are
// the same instant as number and text and must change together.
inline constexpr core::time::Instant kNow{1'800'000'000, 0};
inline constexpr std::string_view kNowText = "2027-01-15T08:00:00+00:00";

// A migrated file (core and sync sets, made once per suite) with workspaces w1..w4 and no
// bindings.
class SyncStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, because gtest creates a new fixture object for every test; TearDownTestSuite frees
    // it.
    template_dir_ = new TempDir();
    auto db = LocalDb::connect_path(*template_dir_ / "ostrel.sqlite");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->migrate());
    ASSERT_TRUE(migrate_cloud_sync(*db));
    storage::testing::exec_script(
        *db, "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'One', 't', 't'),"
             " ('w2', 'Two', 't', 't'), ('w3', 'Three', 't', 't'), ('w4', 'Four', 't', 't')");
  }
  static void TearDownTestSuite() {
    delete template_dir_;
    template_dir_ = nullptr;
  }

  void SetUp() override {
    // dir_ belongs to this test's object, so the target does not exist yet; copy_file would throw
    // if it did.
    std::filesystem::copy_file(*template_dir_ / "ostrel.sqlite", dir_ / "ostrel.sqlite");
    auto db = LocalDb::connect_path(dir_ / "ostrel.sqlite");
    ASSERT_TRUE(db) << db.error().message();
    repo_.emplace(std::move(*db));
  }

  void exec(std::string_view sql) { storage::testing::exec_script(repo_->db(), sql); }

  // A binding of `account` joining w to cloud-<w>, owned unless told otherwise.
  void bind(std::string_view account, std::string_view w, std::string_view extra_columns = "",
            std::string_view extra_values = "", bool owned = true) {
    // The account is part of the cloud id, so two accounts binding w1 get different cloud
    // workspaces.
    const std::string a(account), ws(w), cloud = "cloud-" + std::string(w) + "-" + std::string(account);
    exec("INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id,"
         " created_at, updated_at" +
         std::string(extra_columns) + ") VALUES ('" + a + "', '" + ws + "', '" + cloud + "', 't', 't'" +
         std::string(extra_values) + ")");
    if (owned) {
      exec("INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id, cloud_workspace_id,"
           " created_at, updated_at) VALUES ('" +
           ws + "', '" + a + "', '" + cloud + "', 't', 't')");
    }
  }

  SyncBinding read(std::string_view account, std::string_view w) {
    auto b = repo_->binding(account, w);
    // The outer check is for a failed query, the inner for a missing row. ASSERT cannot be used in
    // a function that returns a value, so an empty binding is returned and the test goes on.
    EXPECT_TRUE(b && *b) << account << " " << w;
    return b && *b ? **b : SyncBinding{};
  }

  std::string cell(std::string_view sql) { return first_cell(repo_->db(), sql); }

  static inline TempDir* template_dir_ = nullptr;
  TempDir dir_;
  std::optional<SyncRepository> repo_;
};

}  // namespace ostrel::sync
