// The real start-up on a temporary data folder (keychain in memory), the command table of the
// program behind a dispatcher, and the SQLite file to check rows in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "env.hpp"
#include "fakes.hpp"
#include "ostrel/app/app_state.hpp"
#include "ostrel/app/runtime.hpp"
#include "ostrel/app/worker_pool.hpp"
#include "ostrel/desktop/commands.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::desktop::testing {

// A new database's final schema, as the program builds one (written at build time).
extern const std::string_view kNewDatabaseSchema;

using app::testing::FakeApp;
using app::testing::FakeChannel;
using app::testing::FakeStreamChannel;
using app::testing::RecordingResponder;

struct Answer {
  bool ok = false;
  core::json::Value value;
  // The value under a key of an object answer.
  const core::json::Value& operator[](std::string_view key) const {
    static const core::json::Value null;
    const core::json::Value* v = value.find(key);
    return v ? *v : null;
  }
  std::string text() const { return core::json::to_string(value); }
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = app::initialize_unified_runtime({.keychain = keychain, .new_database_schema = kNewDatabaseSchema});
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    record_events = runtime->record_events;
    sync.emplace(runtime->sync.clone());
    state = app::make_app_state(std::move(runtime->command_bus), app::app_config(), std::nullopt, shell);
    dispatcher = std::make_unique<app::Dispatcher>(*state, shell, pools, command_table());
    auto db = storage::LocalDb::connect_path(data.path() / "ostrel.sqlite");
    ASSERT_TRUE(db.has_value());
    file = std::make_unique<storage::LocalDb>(std::move(*db));
  }

  Answer call(std::string command, std::string_view args_json = "{}") {
    auto args = core::json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    return call_with(std::move(command), args ? std::move(*args) : core::json::Value::object());
  }
  Answer call_with(std::string command, core::json::Value args) {
    auto responder = std::make_shared<RecordingResponder>();
    const std::string name = command;
    EXPECT_TRUE(dispatcher->dispatch({std::move(command), std::move(args), responder})) << name;
    auto answer = responder->wait();
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    if (!answer) return {};
    return {answer->first, std::move(answer->second)};
  }
  // The one integer a query of the database file gives.
  std::int64_t scalar(const std::string& sql) {
    auto row = file->query_one(sql);
    EXPECT_TRUE(row.has_value() && row->has_value()) << sql;
    if (!row || !*row) return -1;
    auto n = (*row)->i64(std::size_t{0});
    return n ? *n : -1;
  }
  std::string text(const std::string& sql) {
    auto row = file->query_one(sql);
    EXPECT_TRUE(row.has_value() && row->has_value()) << sql;
    if (!row || !*row) return {};
    auto s = (*row)->text(std::size_t{0});
    return s ? *s : std::string();
  }
  std::string active_workspace() { return call("workspace_list")["activeWorkspaceId"].as_string(); }

  app::testing::ScopedDataDir data;
  std::shared_ptr<secrets::Keychain> keychain = secrets::memory_keychain();
  FakeApp shell;
  // The record events of the bus and the watch; no sink unless a test sets one.
  std::shared_ptr<app::RecordEvents> record_events;
  // The sync service of the start-up (its own bus applies the remote changes).
  std::optional<sync::SyncService> sync;
  std::unique_ptr<app::AppState> state;
  // Few long-work threads, so that a test can fill them.
  static constexpr std::size_t kLongWorkThreads = 3;
  app::CommandPools pools{{.quick = 3, .long_work = kLongWorkThreads, .control = 1}};  // joined before the state goes
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<storage::LocalDb> file;
};

}  // namespace ostrel::desktop::testing
