// The reads of the local database find a thread while other commands wait on the keyring or
// on the database's write lock held by another process.
#include <sqlite3.h>

#include <string_view>
#include <vector>

#include "harness.hpp"
#include "ostrel/core/sqlite.hpp"
#include "silent_peers.hpp"

namespace ostrel::desktop::testing {
namespace {

using Json = core::json::Value;

class PoolsTest : public CommandsTest {
 protected:
  PoolsTest() { keychain = held; }
  void TearDown() override {
    held->release();
    lock_holder.reset();
  }

  std::shared_ptr<RecordingResponder> start(std::string command, Json args) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher->dispatch({std::move(command), std::move(args), responder}));
    return responder;
  }
  // Another process's write transaction on the file: writers here wait for it.
  void hold_write_lock() {
    auto conn = core::sqlite::Connection::open((data.path() / "ostrel.sqlite").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.has_value());
    lock_holder = std::make_unique<core::sqlite::Connection>(std::move(*conn));
    ASSERT_TRUE(lock_holder->exec_script("BEGIN IMMEDIATE"));
  }
  static Json credential_input(const std::string& ws, int i) {
    Json input = Json::object();
    input.insert("workspaceId", ws);
    input.insert("kind", "database-password");
    input.insert("label", "Reporting");
    input.insert("secret", "s-" + std::to_string(i));
    Json args = Json::object();
    args.insert("input", std::move(input));
    return args;
  }
  static Json named(std::string_view name) {
    Json args = Json::object();
    args.insert("name", name);
    return args;
  }

  std::shared_ptr<HeldKeychain> held = std::make_shared<HeldKeychain>();
  std::unique_ptr<core::sqlite::Connection> lock_holder;
};

// With the keyring answering nothing, ten credential calls (more than the quick pool's
// threads) and three inspections wait; the reads are answered meanwhile, and those are still
// waiting when they are.
TEST_F(PoolsTest, ReadsAreAnsweredWhileCredentialCallsWaitOnTheKeyring) {
  const std::string ws = active_workspace();
  auto created = call_with("credential_create", credential_input(ws, 0));
  ASSERT_TRUE(created.ok) << created.text();
  held->hold();
  std::vector<std::shared_ptr<RecordingResponder>> waiting;
  for (int i = 0; i < 10; ++i) waiting.push_back(start("credential_create", credential_input(ws, i)));
  for (int i = 0; i < 3; ++i) {
    Json input = Json::object();
    input.insert("workspaceId", ws);
    input.insert("credentialRef", created["credentialRef"].as_string());
    Json args = Json::object();
    args.insert("input", std::move(input));
    waiting.push_back(start("credential_inspect", std::move(args)));
  }
  for (const char* read : {"workspace_list", "api_collection_list"}) {
    Json args = Json::object();
    args.insert("workspaceId", ws);
    auto answer = start(read, std::move(args))->wait();
    ASSERT_TRUE(answer.has_value()) << read << " waited behind the keyring";
    EXPECT_TRUE(answer->first) << read << ": " << core::json::to_string(answer->second);
  }
  for (auto& w : waiting) EXPECT_EQ(w->answers(), 0);
  held->release();
  for (auto& w : waiting) EXPECT_TRUE(w->wait().has_value());
}

// Deleting a workspace removes its connections' passwords from the keyring, after the commit
// and in the sweep of unused credentials, which holds the write lock. With the keyring
// answering nothing, those waits are bounded: the other writes are still answered.
TEST_F(PoolsTest, WritesAreAnsweredWhileTheKeyringHangsOnDeletedWorkspacesPasswords) {
  std::vector<std::string> doomed;
  for (int i = 0; i < 2; ++i) {
    auto made = call_with("workspace_create", named("doomed " + std::to_string(i)));
    ASSERT_TRUE(made.ok) << made.text();
    doomed.push_back(made["id"].as_string());
    auto saved = call("database_connection_save",
                      R"({"input":{"workspaceId":")" + doomed.back() +
                          R"(","name":"Orders","driver":"postgres","host":"127.0.0.1","port":5432,"database":"o",)"
                          R"("username":"app","sslMode":"disable","readOnly":false},"secret":"pw"})");
    ASSERT_TRUE(saved.ok) << saved.text();
  }
  held->hold();
  std::vector<std::shared_ptr<RecordingResponder>> waiting;
  for (const auto& id : doomed) {
    Json args = Json::object();
    args.insert("workspaceId", id);
    waiting.push_back(start("workspace_delete", std::move(args)));
  }
  for (int i = 0; i < 2; ++i) {
    auto answer = start("workspace_create", named("meanwhile " + std::to_string(i)))->wait();
    ASSERT_TRUE(answer.has_value()) << "a write waited behind the keyring";
    EXPECT_TRUE(answer->first) << core::json::to_string(answer->second);
  }
  held->release();
  for (auto& w : waiting) EXPECT_TRUE(w->wait().has_value());
}

// With another process holding the write lock, ten workspace creations queue for it; the
// read queued after them does not wait for them: most are still unanswered when it is.
TEST_F(PoolsTest, ReadsAreAnsweredWhileWritesWaitForTheWriteLock) {
  hold_write_lock();
  std::vector<std::shared_ptr<RecordingResponder>> writes;
  for (int i = 0; i < 10; ++i) writes.push_back(start("workspace_create", named("w" + std::to_string(i))));
  auto answer = start("workspace_list", Json::object())->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->first) << core::json::to_string(answer->second);
  int answered = 0;
  for (auto& w : writes) answered += w->answers();
  // Each write that gives up waits the busy timeout first, one after another.
  EXPECT_LT(answered, 5);
  lock_holder.reset();
}

}  // namespace
}  // namespace ostrel::desktop::testing
