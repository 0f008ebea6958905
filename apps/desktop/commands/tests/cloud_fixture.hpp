// The account and sync commands behind the dispatcher: the real start-up on a temporary data
// folder, an account service over a scripted account API and a sync service over the HTTPS
// test sync server, both with the session in an in-memory keychain. Push and pull are the
// desktop's own (ServiceExchange).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "harness.hpp"
#include "ostrel/account/service.hpp"
#include "ostrel/account/session_supply.hpp"
#include "ostrel/core/url.hpp"
#include "ostrel/sync/commands.hpp"
#include "ostrel/sync/pull.hpp"
#include "ostrel/sync/push.hpp"
#include "scripted_http_server.hpp"
#include "sync_test_server.hpp"

namespace ostrel::desktop::testing {

// The value at a path of object keys; null when a key is missing.
inline const core::json::Value& dig(const core::json::Value& v, std::initializer_list<std::string_view> path) {
  static const core::json::Value null;
  const core::json::Value* at = &v;
  for (auto key : path) {
    at = at->find(key);
    if (at == nullptr) return null;
  }
  return *at;
}

inline const std::string kSessionToken(43, 'T');
inline const std::string kCode(43, 'C');

inline std::string profile_json() { return R"({"id":"acc-1","email":"a@example.test","avatarUrl":null,"devices":[]})"; }
inline std::string session_json() {
  return R"({"sessionToken":")" + kSessionToken + R"(","expiresAt":"2099-01-01T00:00:00Z","account":)" +
         profile_json() + "}";
}

class CloudCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    if (HasFatalFailure()) return;
    ostrel::testing::SyncServerOptions options;
    options.https = true;
    auto started = ostrel::testing::SyncTestServer::start(options);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    server->grant(kSessionToken, "acc-1");

    account::AccountClientOptions client;
    client.allow_loopback_http = true;
    client.sleep = [](std::chrono::seconds) { return true; };
    auto accounts = account::AccountService::create(api.base(), "https://accounts.example.test", client, secrets);
    ASSERT_TRUE(accounts);
    state->account = std::make_shared<account::AccountService>(*accounts);

    sync::HttpSyncTransportOptions http;
    http.ca_file = server->ca_file();
    auto transport = sync::HttpSyncTransport::create(server->base_url(),
                                                     std::make_shared<account::AccountTokenProvider>(*accounts), http);
    ASSERT_TRUE(transport);
    sync::SyncRuntimeOptions sync_options;
    sync_options.secret_store = secrets;
    sync_options.loop_timer = loop_timer;
    storage::LocalDb store = *file;
    if (store_busy_timeout) {
      auto connect = file->connect_options();
      connect.busy_timeout = *store_busy_timeout;
      auto own = storage::LocalDb::connect_with(std::move(connect), file->pool_options());
      ASSERT_TRUE(own) << own.error().message();
      store = std::move(*own);
    }
    runtime.emplace(sync::SyncRuntime::build_with_options(store, *transport, sync_options));
    state->sync = std::make_shared<sync::SyncService>(runtime->service.clone());
  }
  void TearDown() override {
    if (runtime) runtime->service.wait_for_detached_tasks();
  }

  // The state a begun sign-in put into the URL the browser was given.
  std::string begin_sign_in() {
    auto begun = call("account_begin_sign_in");
    EXPECT_TRUE(begun.ok) << begun.text();
    EXPECT_FALSE(shell.opened().empty());
    if (shell.opened().empty()) return {};
    auto url = core::url::Url::parse(shell.opened().back());
    for (auto& [k, v] : core::url::parse_urlencoded(url->query().value_or("")))
      if (k == "state") return v;
    return {};
  }
  Answer deep_link(const std::string& state_value, std::string_view host_and_path = "auth/callback") {
    core::json::Value args = core::json::Value::ordered_object();
    args.insert("url",
                "ostrel://" + std::string(host_and_path) + "?state=" + state_value + "&authorizationCode=" + kCode);
    return call_with("account_handle_deep_link", std::move(args));
  }
  // Signed in as acc-1; every later account API call answers the profile.
  void sign_in() {
    const std::string s = begin_sign_in();
    api.script({{200, session_json()}, {200, profile_json()}});
    auto done = deep_link(s);
    ASSERT_TRUE(done.ok) << done.text();
  }
  Answer on(std::string command, const std::string& workspace_id, std::string_view more = "") {
    return call(std::move(command), R"({"workspaceId":")" + workspace_id + '"' + std::string(more) + "}");
  }
  std::string binding_cell(const std::string& w, std::string_view column) {
    return text("SELECT CAST(" + std::string(column) +
                " AS TEXT) FROM cloud_sync_workspace_bindings WHERE"
                " local_workspace_id = '" +
                w + "'");
  }

  ostrel::testing::ScriptedServer api;
  secrets::SecretStore secrets{"ostrel-test", secrets::memory_keychain()};
  std::unique_ptr<ostrel::testing::SyncTestServer> server;
  // The background loop's time; none: the steady clock.
  std::shared_ptr<sync::LoopTimer> loop_timer;
  // How long the sync store waits for another connection's write lock; none: the store is
  // `file` itself, with the program's timeout.
  std::optional<std::chrono::milliseconds> store_busy_timeout;
  std::optional<sync::SyncRuntime> runtime;
};

// A second device of the same account: its own data folder, start-up and sync service,
// driven through the sync operations directly.
class SecondDevice {
 public:
  class Session final : public sync::DesktopSessionProvider {
   public:
    sync::SyncResult<sync::DesktopSessionCredential> session_for_cloud_sync() override {
      return sync::DesktopSessionCredential::create(kSessionToken, "acc-1", 1);
    }
    std::uint64_t generation() override { return 1; }
    void invalidate_cloud_sync(std::uint64_t) override {}
  };

  void start(const ostrel::testing::SyncTestServer& server) {
    auto started = app::initialize_unified_runtime(
        {.keychain = secrets::memory_keychain(), .new_database_schema = kNewDatabaseSchema});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    bus.emplace(std::move(started->command_bus));
    auto db = storage::LocalDb::connect_path(data.path() / "ostrel.sqlite");
    ASSERT_TRUE(db.has_value());
    sync::HttpSyncTransportOptions http;
    http.ca_file = server.ca_file();
    auto transport = sync::HttpSyncTransport::create(server.base_url(), std::make_shared<Session>(), http);
    ASSERT_TRUE(transport);
    sync::SyncRuntimeOptions options;
    options.secret_store = secrets::SecretStore("ostrel-test", secrets::memory_keychain());
    runtime.emplace(sync::SyncRuntime::build_with_options(*db, *transport, options));
    file.emplace(std::move(*db));
  }
  ~SecondDevice() {
    if (runtime) runtime->service.wait_for_detached_tasks();
  }
  const sync::SyncService& service() const { return runtime->service; }

  app::testing::ScopedDataDir data;
  std::optional<bus::CommandBus> bus;
  std::optional<storage::LocalDb> file;
  std::optional<sync::SyncRuntime> runtime;
};

}  // namespace ostrel::desktop::testing
