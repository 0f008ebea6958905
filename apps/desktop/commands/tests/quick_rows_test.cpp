// Every command of the list that runs on the quick pool, the control pool or the calling thread
// answers at once while what a command can wait on does not answer: the keyring, the
// database's write lock held by another process, the account and sync services, a FIFO at
// every path the command opens, and stalled peers with work under way on them (an SSH server
// stopped during a paste and a resize, a PostgreSQL backend and a MariaDB server stopped during
// a statement, an HTTP server that accepts a send and never answers). A new row of those kinds
// is called here without anyone listing it.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "ostrel/account/service.hpp"
#include "ostrel/account/session_supply.hpp"
#include "ostrel/account/stores.hpp"
#include "ostrel/desktop/command_pages.hpp"
#include "ostrel/sync/service.hpp"
#include "ostrel/sync/transport.hpp"
#include "row_arguments.hpp"
#include "silent_peers.hpp"
#include "ssh_fixture.hpp"
#include "stoppable_servers.hpp"

namespace ostrel::desktop::testing {
namespace {

using Json = core::json::Value;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a quick command may take on a loaded machine; each wait it must not have is 5 s (the
// busy timeout), 10 s (a connection) or for ever (the keyring, a FIFO).
constexpr auto kAnswerBound = 1s;

// The regular files opened under a folder tree while it is watched (inotify).
class OpenedFiles {
 public:
  explicit OpenedFiles(fs::path root) : root_(std::move(root)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenedFiles() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Watches every folder of the tree as it is now, and forgets what was seen.
  void start() {
    std::error_code ec;
    watch(root_);
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) watch(it->path());
    }
    (void)take();
  }
  std::set<fs::path> take() {
    std::set<fs::path> seen;
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        auto dir = dirs_.find(e->wd);
        if ((e->mask & IN_OPEN) && !(e->mask & IN_ISDIR) && e->len > 0 && dir != dirs_.end()) {
          seen.insert(dir->second / e->name);
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
    return seen;
  }

 private:
  void watch(const fs::path& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    if (wd >= 0) dirs_[wd] = dir;
  }
  fs::path root_;
  int fd_;
  std::map<int, fs::path> dirs_;
};

// FIFOs in place of files, for as long as the object lives; whoever blocks opening one is let
// go (end of file) before the files come back.
class FifosAt {
 public:
  explicit FifosAt(const std::set<fs::path>& paths) {
    for (const auto& path : paths) {
      const fs::path aside = path.string() + ".aside";
      std::error_code ec;
      fs::rename(path, aside, ec);
      if (ec) continue;
      if (::mkfifo(path.c_str(), 0600) != 0) {
        fs::rename(aside, path, ec);
        continue;
      }
      paths_.push_back(path);
    }
  }
  ~FifosAt() {
    for (const auto& path : paths_) {
      // A writer that opens and closes: a reader blocked in open() reads end of file.
      for (int i = 0; i < 50; ++i) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) break;  // no reader
        ::close(fd);
        std::this_thread::sleep_for(2ms);
      }
      std::error_code ec;
      fs::remove(path, ec);
      fs::rename(path.string() + ".aside", path, ec);
    }
  }
  const std::vector<fs::path>& paths() const { return paths_; }

 private:
  std::vector<fs::path> paths_;
};

// $HOME (and the XDG folders) inside the test's scratch folder for the life of the object.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      const char* was = std::getenv(name);
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    }
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  }
  ~ScopedHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

enum class Silent { Keyring, WriteLock, Network, Files, StalledSsh, StalledPostgres, StalledMariadb, StalledHttp };

std::string_view name_of(Silent s) {
  switch (s) {
    case Silent::Keyring:
      return "the keyring answering nothing";
    case Silent::WriteLock:
      return "another process holding the write lock";
    case Silent::Network:
      return "the account and sync services silent";
    case Silent::Files:
      return "a FIFO at every file it opens";
    case Silent::StalledSsh:
      return "the SSH server stopped during a paste and a resize";
    case Silent::StalledPostgres:
      return "the PostgreSQL backend stopped during a statement";
    case Silent::StalledMariadb:
      return "the MariaDB server stopped during a statement";
    case Silent::StalledHttp:
      return "an HTTP server that never answers a send";
  }
  return "";
}

class QuickRowsTest : public CommandsTest {
 protected:
  QuickRowsTest() : home_(data.scratch() / "home") { keychain = held; }

  void SetUp() override {
    CommandsTest::SetUp();
    if (HasFatalFailure()) return;
    shell.add_channel(1, std::make_shared<FakeChannel>());
    seed_home();

    // Signed in, with the account and sync services at an address that never answers.
    const secrets::SecretStore secrets("ostrel-test", held);
    account::AccountClientOptions client;
    client.allow_loopback_http = true;
    client.sleep = [](std::chrono::seconds) { return true; };
    auto accounts =
        account::AccountService::create(silent.base("http"), "https://accounts.example.test", client, secrets);
    ASSERT_TRUE(accounts);
    auto timestamp = account::Timestamp::parse("2099-01-01T00:00:00Z");
    ASSERT_TRUE(timestamp);
    ASSERT_TRUE(account::SessionStore(secrets).save(account::StoredSession{std::string(43, 'T'), *timestamp}));
    state->account = std::make_shared<account::AccountService>(*accounts);
    sync::HttpSyncTransportOptions http;
    http.allow_loopback_http = true;
    auto transport = sync::HttpSyncTransport::create(silent.base("http"),
                                                     std::make_shared<account::AccountTokenProvider>(*accounts), http);
    ASSERT_TRUE(transport);
    sync::SyncRuntimeOptions options;
    options.secret_store = secrets;
    runtime.emplace(sync::SyncRuntime::build_with_options(*file, *transport, options));
    state->sync = std::make_shared<sync::SyncService>(runtime->service.clone());

    // Records the rows can name.
    ids["workspaceId"] = active_workspace();
    auto collection = call("api_collection_create", R"({"workspaceId":")" + ids["workspaceId"] + R"(","name":"C"})");
    ASSERT_TRUE(collection.ok) << collection.text();
    ids["collectionId"] = collection["id"].as_string();
    auto environment =
        call("workspace_environment_create", R"({"workspaceId":")" + ids["workspaceId"] + R"(","name":"Staging"})");
    ASSERT_TRUE(environment.ok) << environment.text();
    ids["activeEnvironmentId"] = environment["id"].as_string();
  }

  void TearDown() override {
    held->release();
    lock.reset();
    fifos.reset();
    stopped.reset();
    for (auto& work : peer_work) (void)work->wait(std::chrono::seconds(30));
    silent.close();
    for (auto& t : inline_calls) t.join();
    if (runtime) runtime->service.wait_for_detached_tasks();
  }

  // Files a person's home holds that the program may read.
  void seed_home() {
    for (const char* file : {".codex/config.toml", ".cursor/mcp.json", ".ssh/known_hosts", ".ssh/config"}) {
      const fs::path path = home_.path() / file;
      fs::create_directories(path.parent_path());
      std::ofstream(path) << (path.extension() == ".json" ? "{}\n" : "\n");
    }
  }
  struct ScopedHomeHolder {
    explicit ScopedHomeHolder(fs::path p) : path_(std::move(p)), home_(path_) {}
    const fs::path& path() const { return path_; }
    fs::path path_;
    ScopedHome home_;
  };

  // Starts a call; one that runs on the calling thread gets a thread of its own.
  std::shared_ptr<RecordingResponder> start(std::string_view command, const Json& args) {
    auto responder = std::make_shared<RecordingResponder>();
    app::Invocation call{std::string(command), args, responder};
    const app::CommandEntry* entry = command_table().find(command);
    if (entry != nullptr && entry->dispatch == app::Dispatch::Inline) {
      inline_calls.emplace_back(
          [this, call = std::move(call)]() mutable { EXPECT_TRUE(dispatcher->dispatch(std::move(call))); });
    } else {
      EXPECT_TRUE(dispatcher->dispatch(std::move(call))) << command;
    }
    return responder;
  }

  // The answer within the bound, or why there was none.
  std::optional<std::string> late(const std::shared_ptr<RecordingResponder>& responder) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    while (responder->answers() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (responder->answers() == 0) return "no answer within " + std::to_string(kAnswerBound.count()) + " s";
    auto answer = responder->wait();
    const std::string text = core::json::to_string(answer->second);
    if (answer->second.is_string() && answer->second.as_string().starts_with("invalid args")) return text;
    if (text.find("locked") != std::string::npos || text.find("busy") != std::string::npos) return text;
    return std::nullopt;
  }

  std::vector<const CommandDescription*> quick_rows() const {
    std::vector<const CommandDescription*> rows;
    for (const CommandDescription& row : command_descriptions()) {
      if (row.shell) continue;
      if (row.dispatch == app::Dispatch::Read || row.dispatch == app::Dispatch::Control ||
          row.dispatch == app::Dispatch::Inline)
        rows.push_back(&row);
    }
    return rows;
  }
  std::optional<Json> arguments(const CommandDescription& row) const {
    if (row.name == "frontend_log")
      return *core::json::parse(R"({"entry":{"level":"info","event":"e","module":"m","operation":"o","fields":{}}})");
    return RowArguments(row, ids).build();
  }

  // The files a call of the row opens in the data folder and the home, the database's own
  // files aside (the write lock stands for those).
  std::set<fs::path> files_opened_by(std::string_view command, const Json& args) {
    OpenedFiles opened(data.scratch());
    opened.start();
    (void)start(command, args)->wait();
    std::set<fs::path> files;
    for (const auto& path : opened.take()) {
      if (path.filename().string().starts_with("ostrel.sqlite")) continue;
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) files.insert(path);
    }
    return files;
  }

  // A peer's server this test may stop, or why there is none (nullopt: ready).
  static std::optional<std::string> missing(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (!env(name)) return std::string(name) + " is not set (scripts/with-services.sh)";
    }
    return std::nullopt;
  }

  // Stalls the peer and starts the work that waits on it; the ids the rows then name point at
  // that work. A reason when the peer is missing.
  std::optional<std::string> stall(Silent silence) {
    const fs::path dir = data.scratch() / "peers";
    fs::create_directories(dir);
    const std::string ws = ids["workspaceId"];
    if (silence == Silent::StalledSsh) {
      if (auto why = missing({"OSTREL_TEST_SSHD_COMMON_CONFIG", "OSTREL_TEST_SSH_KEY_DIR", "OSTREL_TEST_SSH_USER"}))
        return why;
      const fs::path host_key = dir / "host_key";
      EXPECT_EQ(shell_run("ssh-keygen -q -N '' -t ed25519 -f " + shell_word(host_key)).status, 0);
      const auto port = ostrel::testing::free_loopback_port();
      sshd.emplace(dir, port, host_key);
      auto saved =
          call_with("ssh_connection_save",
                    object({{"input", object({{"workspaceId", ws},
                                              {"name", "stalled"},
                                              {"host", "127.0.0.1"},
                                              {"port", static_cast<int>(port)},
                                              {"username", *env("OSTREL_TEST_SSH_USER")},
                                              {"authKind", "private-key"},
                                              {"keyPath", *env("OSTREL_TEST_SSH_KEY_DIR") + "/id_ed25519"}})}}));
      EXPECT_TRUE(saved.ok) << saved.text();
      std::vector<std::string> sessions;
      for (int i = 0; i < 2; ++i) {
        auto connected = call_with(
            "ssh_session_connect",
            object(
                {{"input", object({{"workspaceId", ws}, {"connectionId", saved["id"]}, {"cols", 80}, {"rows", 24}})}}));
        EXPECT_TRUE(connected.ok) << connected.text();
        sessions.push_back(connected.ok ? connected["sessionId"].as_string() : "none");
      }
      stopped.emplace(ostrel::testing::process_tree(sshd->pid()));
      const auto input = [&](std::initializer_list<std::pair<const char*, Json>> fields) {
        Json in = object({{"workspaceId", ws}, {"sessionId", sessions[0]}});
        for (const auto& [key, value] : fields) in.insert(key, value);
        return object({{"input", in}});
      };
      peer_work.push_back(start("ssh_session_input", input({{"data", std::string(4u << 20, 'x')}})));
      peer_work.push_back(start("ssh_session_resize", input({{"cols", 100}, {"rows", 30}})));
      ids["sessionId"] = sessions[0];
      closed_after = sessions[1];
    } else if (silence == Silent::StalledPostgres || silence == Silent::StalledMariadb) {
      const bool pg = silence == Silent::StalledPostgres;
      std::string fields;
      std::uint16_t port = 0;
      Json secret;
      if (pg) {
        if (auto why = missing(
                {"OSTREL_TEST_PG_PLAIN_PORT", "OSTREL_TEST_PG_USER", "OSTREL_TEST_PG_PASSWORD", "OSTREL_TEST_PG_DB"}))
          return why;
        port = static_cast<std::uint16_t>(std::stoi(*env("OSTREL_TEST_PG_PLAIN_PORT")));
        fields = R"("driver":"postgres","database":)" + core::json::to_string(Json(*env("OSTREL_TEST_PG_DB"))) +
                 R"(,"username":)" + core::json::to_string(Json(*env("OSTREL_TEST_PG_USER")));
        secret = Json(*env("OSTREL_TEST_PG_PASSWORD"));
      } else {
        if (auto why = missing({"OSTREL_TEST_MYSQL_BASE_DIR"})) return why;
        mariadb.emplace(dir);
        if (mariadb->port() == 0) return "no MariaDB server of the test's own";
        port = mariadb->port();
        fields = R"("driver":"mysql","username":"stalled")";
        secret = Json("any");
      }
      auto saved = call("database_connection_save",
                        R"({"input":{"workspaceId":")" + ws + R"(","name":"stalled","host":"127.0.0.1","port":)" +
                            std::to_string(port) + "," + fields + R"(,"sslMode":"disable"},"secret":)" +
                            core::json::to_string(secret) + "}");
      EXPECT_TRUE(saved.ok) << saved.text();
      const std::string sql = pg ? "SELECT pg_sleep(30)" : "SELECT SLEEP(30)";
      peer_work.push_back(start("database_script_execute",
                                object({{"input", object({{"workspaceId", ws},
                                                          {"connectionId", saved.ok ? saved["id"] : Json("none")},
                                                          {"sql", sql},
                                                          {"runId", "stalled-run"}})}})));
      // Stopped once the statement is on its way: the backend serving it, or the whole server.
      std::vector<pid_t> serving;
      EXPECT_TRUE(wait_until([&] { return !(serving = ostrel::testing::processes_serving(port)).empty(); }))
          << "no connection to port " << port;
      std::this_thread::sleep_for(300ms);
      if (!pg) serving = {mariadb->pid()};
      stopped.emplace(serving);
      ids["runId"] = "stalled-run";
    } else if (silence == Silent::StalledHttp) {
      http.emplace();
      EXPECT_GT(http->port(), 0);
      Json request = object({{"workspaceId", ws},
                             {"method", "GET"},
                             {"url", "http://127.0.0.1:" + std::to_string(http->port()) + "/"},
                             {"headers", Json::array()},
                             {"query", Json::array()},
                             {"bodyKind", "none"}});
      peer_work.push_back(start("api_send_request_v2", object({{"executionId", "stalled-send"}, {"input", request}})));
      EXPECT_TRUE(wait_until([&] { return http->connections() > 0; })) << "the send never connected";
      ids["executionId"] = "stalled-send";
    }
    std::this_thread::sleep_for(300ms);  // the work is waiting on the peer
    return std::nullopt;
  }

  // After the rows: a close answers in time too; then the peer goes on, the work under way
  // ends, and nothing of the stall is left.
  void resume(Silent silence) {
    if (silence == Silent::StalledSsh) {
      for (const std::string& id : {closed_after, ids["sessionId"]}) {
        auto closed = start("ssh_session_close",
                            object({{"input", object({{"workspaceId", ids["workspaceId"]}, {"sessionId", id}})}}));
        EXPECT_TRUE(closed->wait(std::chrono::seconds(2)).has_value()) << "closing " << id << " took over 2 s";
      }
    }
    if (silence == Silent::StalledPostgres || silence == Silent::StalledMariadb) {
      (void)call("database_script_stop", R"({"workspaceId":")" + ids["workspaceId"] + R"(","runId":"stalled-run"})");
    }
    stopped.reset();
    if (silence == Silent::StalledPostgres || silence == Silent::StalledMariadb) {
      // A stop sent while the server was stopped reaches it now.
      (void)call("database_script_stop", R"({"workspaceId":")" + ids["workspaceId"] + R"(","runId":"stalled-run"})");
    }
    if (silence == Silent::StalledHttp) {
      (void)call("api_cancel_request", R"({"executionId":"stalled-send"})");
    }
    for (auto& work : peer_work) EXPECT_TRUE(work->wait(std::chrono::seconds(30)).has_value()) << name_of(silence);
    peer_work.clear();
    for (const char* key : {"sessionId", "runId", "executionId"}) ids.erase(key);
    sshd.reset();
    mariadb.reset();
    http.reset();
  }

  static Json named(std::string_view name) {
    Json args = Json::object();
    args.insert("name", name);
    return args;
  }

  std::shared_ptr<HeldKeychain> held = std::make_shared<HeldKeychain>();
  ScopedHomeHolder home_;
  SilentServer silent;
  std::optional<sync::SyncRuntime> runtime;
  std::map<std::string, std::string> ids;
  std::unique_ptr<WriteLockHolder> lock;
  std::unique_ptr<FifosAt> fifos;
  std::vector<std::thread> inline_calls;
  std::optional<ostrel::testing::OwnSshd> sshd;
  std::optional<ostrel::testing::OwnMariadb> mariadb;
  std::optional<AcceptingSilentServer> http;
  std::optional<ostrel::testing::StoppedProcesses> stopped;
  std::vector<std::shared_ptr<RecordingResponder>> peer_work;
  std::string closed_after;  // a second session on the stopped SSH server
};

// Under each silence in turn, every quick row answers within the bound, and so does a
// workspace list while ten calls of that row are under way.
TEST_F(QuickRowsTest, EveryQuickRowAnswersWhileWhatItCouldWaitOnIsSilent) {
  const auto rows = quick_rows();
  ASSERT_GT(rows.size(), 0u);
  for (Silent silence : {Silent::Keyring, Silent::WriteLock, Silent::Network, Silent::Files, Silent::StalledSsh,
                         Silent::StalledPostgres, Silent::StalledMariadb, Silent::StalledHttp}) {
    const bool failed_before = HasFailure();
    if (auto why = stall(silence)) {
      if (env("CI") == std::optional<std::string>("true")) ADD_FAILURE() << name_of(silence) << ": " << *why;
      resume(silence);
      continue;
    }
    if (HasFailure() && !failed_before) {
      resume(silence);
      continue;
    }
    if (silence == Silent::Keyring) held->hold();
    if (silence == Silent::WriteLock) {
      lock = std::make_unique<WriteLockHolder>(data.path() / "ostrel.sqlite");
      ASSERT_TRUE(lock->held());
    }
    // A row that waits holds its pool's threads, and every later row would wait behind it:
    // the first one ends the pass of this silence.
    for (const CommandDescription* row : rows) {
      auto args = arguments(*row);
      ASSERT_TRUE(args.has_value()) << row->name << ": no arguments for " << command_page(*row).params();
      if (silence == Silent::Files) fifos = std::make_unique<FifosAt>(files_opened_by(row->name, *args));
      std::optional<std::string> why = late(start(row->name, *args));
      if (!why) {
        std::vector<std::shared_ptr<RecordingResponder>> ten;
        for (int i = 0; i < 10; ++i) ten.push_back(start(row->name, *args));
        if (auto list = late(start("workspace_list", Json::object()))) why = "workspace_list behind ten: " + *list;
        for (auto& call : ten) {
          if (auto one = late(call); one && !why) why = "one of ten: " + *one;
        }
      }
      fifos.reset();
      if (why) {
        ADD_FAILURE() << row->name << " with " << name_of(silence) << ": " << *why;
        break;
      }
    }
    held->release();
    lock.reset();
    resume(silence);
  }
}

// With the keyring silent, four calls of each row that can wait on it (its own rows, and the
// sync rows, which read the account's session from it) are under way, and a save is still
// answered: none of them waits on the keyring holding the write lock or a thread of the
// writes pool. Each row has the keyring to itself: it is released, and the calls answered,
// before the next row. The rows that delete the workspace the others name come last.
TEST_F(QuickRowsTest, SavesAreAnsweredWhileTheRowsThatWaitOnTheKeyringDo) {
  auto credential = call("credential_create", R"({"input":{"workspaceId":")" + ids["workspaceId"] +
                                                  R"(","kind":"database-password","label":"L","secret":"s"}})");
  ASSERT_TRUE(credential.ok) << credential.text();
  ids["credentialRef"] = credential["credentialRef"].as_string();
  ids["kind"] = "database-password";
  std::vector<const CommandDescription*> rows;
  for (const CommandDescription& row : command_descriptions()) {
    if (!row.shell && (row.dispatch == app::Dispatch::Keyring || row.name.starts_with("cloud_sync_")))
      rows.push_back(&row);
  }
  std::stable_partition(rows.begin(), rows.end(),
                        [](const CommandDescription* row) { return !row->name.starts_with("workspace_delete"); });
  ASSERT_GT(rows.size(), 5u);
  // The account and sync services refuse at once: once the keyring answers, the sync rows end.
  silent.close();
  int waited = 0;
  for (const CommandDescription* row : rows) {
    auto args = arguments(*row);
    if (!args) continue;  // an input this table cannot fill in (a connection's form)
    held->hold();
    std::vector<std::shared_ptr<RecordingResponder>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(start(row->name, *args));
    // Until a call waits on the keyring, or all have answered without it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto answered = [&] {
      return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->answers() > 0; });
    };
    while (held->waiting() == 0 && !answered() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (held->waiting() > 0) ++waited;
    const std::string name = "beside " + std::string(row->name);
    if (auto why = late(start("workspace_create", named(name)))) ADD_FAILURE() << row->name << ": the save: " << *why;
    held->release();
    for (auto& c : calls) EXPECT_TRUE(c->wait(std::chrono::seconds(30)).has_value()) << row->name;
  }
  // The credential rows, the sync switches and more did reach the keyring.
  EXPECT_GT(waited, 5);
}

}  // namespace
}  // namespace ostrel::desktop::testing
