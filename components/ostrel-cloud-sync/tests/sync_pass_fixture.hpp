// Devices for the push and pull tests: each a migrated local file with its own command bus
// (local commands queue intents through the outbox hook), sync store and HTTP transport,
// all talking to one stateful sync test server as one account.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "counting_ids.hpp"
#include "first_cell.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/sync/entity.hpp"
#include "ostrel/sync/migrations.hpp"
#include "ostrel/sync/outbox_hook.hpp"
#include "ostrel/sync/pass.hpp"
#include "ostrel/sync/pull.hpp"
#include "ostrel/sync/push.hpp"
#include "ostrel/sync/snapshot.hpp"
#include "ostrel/sync/store.hpp"
#include "sync_server_names.hpp"
#include "test_support.hpp"

namespace ostrel::sync::testing {

inline constexpr std::string_view kAccount = "acct-1";
inline constexpr std::string_view kToken = "token-1";

// One instant for every device, moved by the test.
class TestClock final : public Clock {
 public:
  core::time::Instant now() const override {
    std::lock_guard lock(mutex_);
    const core::time::Instant read = now_;
    now_.seconds += step_;
    return read;
  }
  void advance(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    now_.seconds += seconds;
  }
  // Every later read moves the clock on by `seconds` after it.
  void tick_on_each_read(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    step_ = seconds;
  }

 private:
  mutable std::mutex mutex_;
  mutable core::time::Instant now_{1'800'000'000, 0};
  std::int64_t step_ = 0;
};

class TestSession final : public DesktopSessionProvider {
 public:
  SyncResult<DesktopSessionCredential> session_for_cloud_sync() override {
    return DesktopSessionCredential::create(std::string(kToken), std::string(kAccount), generation_.load());
  }
  std::uint64_t generation() override { return generation_.load(); }
  void invalidate_cloud_sync(std::uint64_t) override {}
  void bump() { ++generation_; }

 private:
  std::atomic<std::uint64_t> generation_{1};
};

// A migrated file (core and sync sets), made once per test process; devices copy it.
inline const std::filesystem::path& migrated_template() {
  static storage::testing::TempDir* dir = [] {
    auto* d = new storage::testing::TempDir();
    auto db = storage::LocalDb::connect_path(*d / "ostrel.sqlite");
    EXPECT_TRUE(db) << db.error().message();
    EXPECT_TRUE(db->migrate());
    EXPECT_TRUE(migrate_cloud_sync(*db));
    return d;
  }();
  static const std::filesystem::path file = *dir / "ostrel.sqlite";
  return file;
}

// What a bus announces after its commits (TransactionalCommandHook::after_commit): each
// deletion as "entityType workspaceId entityId" (the wire names), in order.
class CommittedDeletions final : public bus::TransactionalCommandHook {
 public:
  core::Status on_mutations(core::sqlite::Connection&, const core::domain::CommandContext&,
                            std::span<const core::domain::DomainMutation>) override {
    return {};
  }
  void after_commit(std::span<const core::domain::DomainMutation> mutations) override {
    std::lock_guard lock(mutex_);
    for (const auto& m : mutations) {
      if (m.operation != core::domain::DomainOperation::Delete) continue;
      announced_.push_back(std::string(as_str(from_domain(m.key.entity_type))) + " " + m.key.workspace_id + " " +
                           m.key.entity_id);
    }
  }
  // What was announced since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(announced_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> announced_;
};

class Device {
 public:
  Device(const ostrel::testing::SyncTestServer& server, std::shared_ptr<TestClock> clock, std::string name,
         std::chrono::milliseconds request_timeout = std::chrono::seconds(10),
         secrets::SecretStore secrets = secrets::SecretStore::in_memory("ostrel-test"),
         std::size_t max_reply_bytes = kMaxReplyBytes, std::size_t max_whole_reply_bytes = kMaxWholeReplyBytes)
      : clock_(std::move(clock)), ids_(std::make_shared<CountingIds>(name + "-op-")) {
    std::filesystem::copy_file(migrated_template(), dir_ / "ostrel.sqlite");
    auto db = storage::LocalDb::connect_path(dir_ / "ostrel.sqlite");
    EXPECT_TRUE(db) << db.error().message();
    SyncDependencies deps{clock_, ids_};
    auto bus = bus::CommandBus::from_db_without_workspace_seed(
        *db, std::move(secrets), bus::CommandBusExtensions({make_sync_outbox_hook(deps), deletions_}));
    EXPECT_TRUE(bus) << bus.error().message();
    bus_.emplace(std::move(*bus));
    repo_.emplace(*db);
    EXPECT_TRUE(repo_->activate_account(kAccount, 1, clock_->now()));
    HttpSyncTransportOptions options;
    options.allow_loopback_http = true;
    options.request_timeout = request_timeout;
    options.max_reply_bytes = max_reply_bytes;
    options.max_whole_reply_bytes = max_whole_reply_bytes;
    auto transport = HttpSyncTransport::create(server.base_url(), session_, options);
    EXPECT_TRUE(transport);
    transport_ = *transport;
    pass_.emplace(SyncPassContext{
        *repo_, *transport_, *clock_, *ids_, name + "-lease",
        [this]() -> SyncResult<const bus::CommandBus*> { return &*bus_; },
        [this](const SyncAccountContext& a) { return transport_account_is_current(*transport_, a); },
        [this](std::string_view, std::string_view, const RemoteSyncProblem& p) { problems.push_back(p); },
        [this] { ++wakes; }});
  }

  const bus::CommandBus& bus() const { return *bus_; }
  const SyncRepository& repo() const { return *repo_; }
  SyncPassContext& pass() { return *pass_; }
  TestSession& session() { return *session_; }
  SyncAccountContext account() const { return {std::string(kAccount), session_->generation()}; }

  // The binding of a local workspace of this device, as a pass reads it.
  SyncBinding binding(std::string_view workspace_id) const {
    auto b = repo_->binding(kAccount, workspace_id);
    EXPECT_TRUE(b && *b) << workspace_id;
    return b && *b ? **b : SyncBinding{};
  }

  // Binds an existing local workspace to the cloud workspace (owned, active).
  void bind(std::string_view workspace_id, std::string_view cloud_workspace_id) {
    exec("INSERT INTO cloud_sync_workspace_bindings (account_id, local_workspace_id, cloud_workspace_id, state,"
         " generation, created_at, updated_at) VALUES ('" +
         std::string(kAccount) + "', '" + std::string(workspace_id) + "', '" + std::string(cloud_workspace_id) +
         "', 'active', 1, 't', 't');"
         "INSERT INTO cloud_sync_workspace_ownership (local_workspace_id, account_id, cloud_workspace_id, created_at,"
         " updated_at) VALUES ('" +
         std::string(workspace_id) + "', '" + std::string(kAccount) + "', '" + std::string(cloud_workspace_id) +
         "', 't', 't')");
  }

  // Pushes until nothing is due, then pulls.
  SyncResult<void> sync(std::string_view workspace_id) {
    const SyncBinding b = binding(workspace_id);
    for (int i = 0; i < 100; ++i) {
      auto more = push::push_one_batch(*pass_, account(), b);
      if (!more) return sync_fail(more.error());
      if (!*more) break;
    }
    return pull::pull(*pass_, account(), binding(workspace_id));
  }

  void exec(std::string_view sql) { storage::testing::exec_script(repo_->db(), sql); }

  // The first column of the first row as text, as first_cell reads it.
  std::string cell(std::string_view sql) const { return first_cell(repo_->db(), sql); }

  std::vector<RemoteSyncProblem> problems;
  int wakes = 0;

  // The deletions this device's bus announced after their commit since the last call.
  std::vector<std::string> announced_deletions() { return deletions_->take(); }

 private:
  std::shared_ptr<CommittedDeletions> deletions_ = std::make_shared<CommittedDeletions>();
  storage::testing::TempDir dir_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<CountingIds> ids_;
  std::shared_ptr<TestSession> session_ = std::make_shared<TestSession>();
  std::optional<bus::CommandBus> bus_;
  std::optional<SyncRepository> repo_;
  std::shared_ptr<HttpSyncTransport> transport_;
  std::optional<SyncPassContext> pass_;
};

inline std::unique_ptr<ostrel::testing::SyncTestServer> start_server(ostrel::testing::SyncServerOptions options = {}) {
  auto server = ostrel::testing::SyncTestServer::start(options);
  EXPECT_TRUE(server) << (server ? "" : server.error());
  if (!server) return nullptr;
  (*server)->grant(std::string(kToken), std::string(kAccount));
  return std::move(*server);
}

// One device with a local workspace "Space" (ws_) on a started server.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server();
    ASSERT_TRUE(server_);
    device_.emplace(*server_, clock_, "dev");
    auto ws = bus::WorkspaceCommands(device_->bus()).create_workspace_with_options("Space", std::nullopt, std::nullopt);
    ASSERT_TRUE(ws);
    ws_ = ws->id;
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::unique_ptr<ostrel::testing::SyncTestServer> server_;
  std::optional<Device> device_;
  std::string ws_, cloud_;
};

// The same with ws_ bound to a new cloud workspace (cloud_).
class BoundDeviceTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (HasFatalFailure()) return;
    cloud_ = server_->add_workspace(kAccount, ws_);
    device_->bind(ws_, cloud_);
  }
};

}  // namespace ostrel::sync::testing
