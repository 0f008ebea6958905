// The sync account context kept in step with the account state, over a migrated file.
#include <gtest/gtest.h>

#include "ostrel/account/sync_context.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/sync/migrations.hpp"
#include "test_support.hpp"

namespace ostrel::account {
namespace {

class SyncContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::LocalDb::connect_path(dir_ / "ostrel.sqlite");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->migrate());
    ASSERT_TRUE(sync::migrate_cloud_sync(*db));
    db_.emplace(std::move(*db));
    auto accounts = AccountService::create("https://api.example.test", "https://accounts.example.test",
                                           AccountClientOptions{}, secrets::SecretStore::in_memory("ostrel-test"));
    ASSERT_TRUE(accounts);
    accounts_.emplace(std::move(*accounts));
    sync::SyncRuntimeOptions options;
    options.secret_store = secrets::SecretStore::in_memory("ostrel-test");
    runtime_.emplace(sync::SyncRuntime::build_with_options(*db_, std::make_shared<sync::UnconfiguredSyncTransport>(),
                                                           std::move(options)));
  }
  void TearDown() override {
    if (runtime_) runtime_->service.wait_for_detached_tasks();
  }
  std::string cell(std::string_view sql) {
    auto row = db_->query_one(sql);
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return "<none>";
    auto text = (*row)->text(0);
    return text ? *text : std::to_string((*row)->i64(0).value_or(-1));
  }
  SyncAccountContextState update(const AccountState& state) {
    return update_sync_account_context(*accounts_, runtime_->service, state);
  }
  static AccountState signed_in(std::string id) {
    return SignedIn{AccountSummary{.id = std::move(id), .email = "a@b"}};
  }

  storage::testing::TempDir dir_;
  std::optional<storage::LocalDb> db_;
  std::optional<AccountService> accounts_;
  std::optional<sync::SyncRuntime> runtime_;
};

TEST_F(SyncContextTest, FollowsTheAccountState) {
  EXPECT_EQ(update(SigningIn{}), SyncAccountContextState::inactive());
  EXPECT_EQ(cell("SELECT COUNT(*) FROM cloud_sync_runtime_context"), "0") << "a pending sign-in touches nothing";

  accounts_->advance_generation();
  accounts_->advance_generation();
  EXPECT_EQ(update(signed_in("acc-a")), SyncAccountContextState::ready());
  EXPECT_EQ(cell("SELECT active_account_id || '/' || generation FROM cloud_sync_runtime_context"),
            "acc-a/" + std::to_string(accounts_->generation()));
  EXPECT_EQ(update(signed_in("acc-a")), SyncAccountContextState::ready());

  storage::testing::exec_script(
      *db_,
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'One', 't', 't');"
      "INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id, sync_enabled,"
      " state, created_at, updated_at) VALUES ('acc-a', 'w1', 'c1', 1, 'active', 't', 't');"
      "INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id, cloud_workspace_id, created_at,"
      " updated_at) VALUES ('w1', 'acc-a', 'c1', 't', 't');");
  EXPECT_EQ(update(SignedOut{}), SyncAccountContextState::inactive());
  EXPECT_EQ(cell("SELECT state || '/' || sync_enabled FROM cloud_sync_workspace_bindings"), "paused/0");
  EXPECT_EQ(cell("SELECT previous_state FROM cloud_sync_account_binding_pause_reasons"), "active");
  EXPECT_EQ(cell("SELECT COALESCE(active_account_id, 'none') FROM cloud_sync_runtime_context"), "none");

  EXPECT_EQ(update(signed_in("acc-a")), SyncAccountContextState::ready());
  EXPECT_EQ(cell("SELECT state || '/' || sync_enabled FROM cloud_sync_workspace_bindings"), "active/1")
      << "signing in again restores the binding";
}

TEST_F(SyncContextTest, AStoreFailureIsTheErrorForm) {
  storage::testing::exec_script(*db_, "DROP TABLE cloud_sync_account_binding_pause_reasons");
  const auto state = update(SignedOut{});
  EXPECT_EQ(state, SyncAccountContextState::error(sync::SyncError::StorageFailed));
  EXPECT_EQ(json::to_string(to_json(state)), R"({"kind":"error","code":"cloud_sync_storage_failed"})");
  EXPECT_EQ(json::to_string(to_json(SyncAccountContextState::inactive())), R"({"kind":"inactive"})");
  EXPECT_EQ(json::to_string(to_json(SyncAccountContextState::ready())), R"({"kind":"ready"})");
}

}  // namespace
}  // namespace ostrel::account
