// The reads of the local database find a thread while other commands wait on the keyring or
// on the database's write lock held by another process.
#include <sqlite3.h>

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/desktop/command_pages.hpp"

namespace ostrel::desktop::testing {
namespace {

using Json = core::json::Value;

// A keychain that, once held, answers no call until released: a locked collection whose
// prompt nobody answers, or a service that has stopped.
class HeldKeychain : public secrets::Keychain {
 public:
  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    wait_while_held();
    return inner_->get(service, account);
  }
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    wait_while_held();
    return inner_->set(service, account, secret);
  }
  core::Status remove(std::string_view service, std::string_view account) override {
    wait_while_held();
    return inner_->remove(service, account);
  }
  void hold() {
    core::MutexLock lock(mu_);
    held_ = true;
  }
  void release() {
    {
      core::MutexLock lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int waiting() {
    core::MutexLock lock(mu_);
    return waiting_;
  }

 private:
  void wait_while_held() {
    core::MutexLock lock(mu_);
    ++waiting_;
    while (held_) cv_.wait(mu_);
    --waiting_;
  }
  std::shared_ptr<secrets::Keychain> inner_ = secrets::memory_keychain();
  core::Mutex mu_;
  core::CondVar cv_;
  bool held_ OSTREL_GUARDED_BY(mu_) = false;
  int waiting_ OSTREL_GUARDED_BY(mu_) = 0;
};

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

// The arguments of a command's page function, from its row: each parameter gets a value of
// its type (the workspace for workspaceId), placed where the row's argument text puts it.
class RowArguments {
 public:
  RowArguments(const CommandDescription& row, std::string ws)
      : params_(command_page(row).params()), args_(command_page(row).args()), ws_(std::move(ws)) {}

  std::optional<Json> build() {
    if (args_.empty()) return Json::object();
    text_ = args_;
    pos_ = 0;
    return object();
  }

 private:
  std::optional<Json> object() {
    if (!eat('{')) return std::nullopt;
    Json out = Json::object();
    while (!eat('}')) {
      std::string name = word();
      if (name.empty()) return std::nullopt;
      if (eat(':')) {
        auto inner = object();
        if (!inner) return std::nullopt;
        out.insert(name, std::move(*inner));
      } else {
        auto v = value_of(name);
        if (!v) return std::nullopt;
        out.insert(name, std::move(*v));
      }
      (void)eat(',');
    }
    return out;
  }
  std::optional<Json> value_of(std::string_view name) const {
    std::string_view params = params_;
    const std::string key = std::string(name) + ": ";
    const auto at = params.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view type = params.substr(at + key.size());
    type = type.substr(0, std::min(type.find(", "), type.find(" = ")));
    if (name == "workspaceId") return Json(ws_);
    if (type.starts_with("string")) return Json("none");
    if (type.starts_with("number")) return Json(1);
    if (type == "ChannelRef") return *core::json::parse(R"({"__channel":1})");
    if (type == "SshCommandHistoryQuery") return *core::json::parse(R"({"workspaceId":")" + ws_ + R"("})");
    return std::nullopt;
  }
  bool eat(char c) {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string word() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    const auto start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string params_;
  std::string args_;
  std::string ws_;
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Every command the list calls a read is answered while the keyring answers nothing and
// another process holds the write lock, with credential calls and writes waiting on them;
// its body ran (no argument error) and it did not give up on a lock. A command that can wait
// on either is not a read, whatever its name.
TEST_F(PoolsTest, EveryReadIsAnsweredWhileTheKeyringAndTheWriteLockHoldEveryoneElse) {
  const std::string ws = active_workspace();
  shell.add_channel(1, std::make_shared<FakeChannel>());
  held->hold();
  hold_write_lock();
  std::vector<std::shared_ptr<RecordingResponder>> waiting;
  for (int i = 0; i < 10; ++i) waiting.push_back(start("credential_create", credential_input(ws, i)));
  for (int i = 0; i < 10; ++i) waiting.push_back(start("workspace_create", named("w" + std::to_string(i))));

  std::map<std::string_view, Json> without_page_function = {
      {"frontend_log",
       *core::json::parse(R"({"entry":{"level":"info","event":"e","module":"m","operation":"o","fields":{}}})")},
  };
  int reads = 0;
  for (const CommandDescription& row : command_descriptions()) {
    if (row.shell || row.dispatch != app::Dispatch::Read) continue;
    ++reads;
    std::optional<Json> args;
    if (auto it = without_page_function.find(row.name); it != without_page_function.end()) {
      args = it->second;
    } else {
      args = RowArguments(row, ws).build();
    }
    ASSERT_TRUE(args.has_value()) << row.name << ": no arguments for " << command_page(row).params();
    auto answer = start(std::string(row.name), *args)->wait();
    ASSERT_TRUE(answer.has_value()) << row.name << " was not answered";
    const std::string text = core::json::to_string(answer->second);
    EXPECT_FALSE(answer->second.is_string() && answer->second.as_string().starts_with("invalid args")) << text;
    EXPECT_EQ(text.find("DATABASE"), std::string::npos) << row.name << ": " << text;
    EXPECT_EQ(text.find("locked"), std::string::npos) << row.name << ": " << text;
  }
  EXPECT_GT(reads, 0);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(waiting[i]->answers(), 0) << "a credential call was answered";
  held->release();
  lock_holder.reset();
}

}  // namespace
}  // namespace ostrel::desktop::testing
