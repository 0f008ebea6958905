// Logging set-up and events, read back from the log files. Each test sets logging up in a
// forked child (see run_in_child), because set-up is once per process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emit.hpp"
#include "log_test_support.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel_build_paths.hpp"
#include "secret_cases.hpp"

namespace fs = std::filesystem;
namespace json = ostrel::core::json;
namespace diag = ostrel::diag;
using diag::testing::LogLine;
using diag::testing::read_log_lines;
using diag::testing::run_in_child;
using diag::testing::TempDir;

namespace {

using Keys = std::vector<std::string>;

// The tests compare these lists with LogLine::keys() as whole vectors, so they fix the names, the
// number and the order of an event's fields. Adding, renaming or moving a field in the emitting
// code means changing the list here too.
const Keys kCommandStarted = {"event", "module", "operation", "command_id", "status", "distribution"};
const Keys kCommandCompleted = {"event", "module", "operation", "command_id", "duration_ms", "status", "distribution"};
const Keys kCommandFailed = {"event",       "module", "operation",  "command_id",
                             "duration_ms", "status", "error_kind", "distribution"};
// Every key is expected even when the caller gives no duration or error kind: those fields are
// then written as 0 and as an empty value rather than left out.
const Keys kOperation = {"event",  "module",     "operation",    "duration_ms",
                         "status", "error_kind", "distribution", "fields"};
const Keys kInitialized = {"event",        "module",      "operation", "status",         "app_name", "channel",
                           "distribution", "app_version", "commit",    "retention_days", "log_dir"};

// Unsets the filter variable first, so that a value in the shell running the tests cannot change
// which events are written. The calls are made in the forked child, so the parent's environment
// stays as it was. A test that wants the variable has to set it after this call.
diag::LoggingConfig config_for(const fs::path& dir) {
  ::unsetenv(diag::kLogFilterEnv);
  return diag::LoggingConfig::unified_dev(dir);
}

}  // namespace

// Walks through one whole life of the logger in a child: calls before set-up, set-up, each kind of
// event, the end of the guard, then the file read back line by line. The positions in `lines`
// follow the order of the calls, so a new event in the middle shifts every index after it.
TEST(Logging, EventsAreWrittenOneLinePerEventWithTheirFieldsInOrder) {
  TempDir tmp;
  run_in_child([&] {
    // Four nested folders, none of which exists yet, so that set-up has to make them all. The
    // depth also shows how log_dir is shortened: the set-up event holds only the last three parts,
    // "u/.ostrel/logs".
    const fs::path dir = tmp.path() / "home" / "u" / ".ostrel" / "logs";
    EXPECT_EQ(diag::logging_metadata(), nullptr);
    EXPECT_EQ(diag::detail::current_distribution(), "standard");
    diag::log_command_started("discarded", "cmd_0");  // not set up yet: discarded

    auto config = config_for(dir);
    config.app_name = "Ostrel Dev";
    config.version = "1.2.3";
    config.channel = diag::Channel::Stable;
    config.distribution = diag::Distribution::MicrosoftStore;
    config.commit = "abc123";
    config.retention_days = 30;
    {
      // The guard lives in a block of its own because events go through a queue: the file is read
      // only after the guard's end has had the queue written out.
      auto guard = diag::init_logging(config);
      // A failed ASSERT returns from the lambda only. The child then still reaches the exit in
      // run_in_child, which turns the failure into status 1 for the parent.
      ASSERT_TRUE(guard.has_value()) << guard.error().message();
      // The folders it made are the user's alone.
      for (fs::path folder = dir; folder != tmp.path(); folder = folder.parent_path()) {
        // Checks logs, .ostrel, u and home in turn, each for mode 0700. The walk stops at the
        // temporary folder, which set-up did not make; it ends only because `dir` lies below that
        // folder.
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
      }
      ASSERT_NE(diag::logging_metadata(), nullptr);
      EXPECT_EQ(diag::logging_metadata()->app_name, "Ostrel Dev");

      diag::log_command_started("ssh_session_connect", "cmd_1");
      diag::log_command_completed("ssh_session_connect", "cmd_1", 42);
      diag::log_command_failed("database_query_execute", "cmd_2", 1999, "QUERY_TIMEOUT");
      // Mixes values to be hidden with ones to be kept: a string under a secret name, an object
      // under a secret name, a secret name as a mere array element, and a URL with one secret
      // parameter out of two.
      auto fields = json::parse(
          R"({"path":"x y","password":{"a":1},"items":[{"token":"t"},"token"],"url":"https://h/?token=abc&page=2"})");
      ASSERT_TRUE(fields);
      diag::log_operation_event("keychain_read", "keychain", "read", "ok", std::nullopt, std::nullopt, *fields);
      for (const char* status : {"failed", "error", "failure", "Failed", "ERROR", "started"})
        diag::log_operation_event("op", "local_storage", "migrate", status, 7, "DATABASE_ERROR", json::Value::object());
      diag::log_warning("Workspace credential cleanup remains pending");
    }
    const auto name = diag::log_file_name(std::chrono::system_clock::now());
    EXPECT_TRUE(fs::exists(dir / name)) << name;

    auto lines = read_log_lines(dir);
    // Twelve lines: 1 for set-up, 3 command events, 1 keychain event, 6 from the status loop and 1
    // warning. The event logged before set-up would make it thirteen. ASSERT is needed here, as
    // the indexing below relies on the count.
    ASSERT_EQ(lines.size(), 12u);
    const std::regex timestamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
    for (const auto& l : lines) {
      EXPECT_TRUE(std::regex_match(l.timestamp, timestamp)) << l.timestamp;
      EXPECT_EQ(l.target, "ostrel_diag");
    }

    const LogLine& init = lines[0];
    EXPECT_EQ(init.level, "INFO");
    EXPECT_EQ(init.keys(), kInitialized);
    // Has a value for each key of kInitialized, so both the order (above) and the content of the
    // set-up event are fixed.
    const std::map<std::string, std::string> init_values = {
        {"event", "logging_initialized"},
        {"module", "diag"},
        {"operation", "init_logging"},
        {"status", "ok"},
        {"app_name", "Ostrel Dev"},
        {"channel", "stable"},
        {"distribution", "microsoft-store"},
        {"app_version", "1.2.3"},
        {"commit", "abc123"},
        {"retention_days", "30"},
        {"log_dir", "u/.ostrel/logs"},
    };
    for (const auto& [k, v] : init_values) EXPECT_EQ(*init.field(k), v) << k;

    EXPECT_EQ(lines[1].keys(), kCommandStarted);
    EXPECT_EQ(lines[1].level, "INFO");
    EXPECT_EQ(*lines[1].field("status"), "started");
    EXPECT_EQ(*lines[1].field("module"), "command_bus");
    EXPECT_EQ(*lines[1].field("command_id"), "cmd_1");
    EXPECT_EQ(*lines[1].field("distribution"), "microsoft-store");

    EXPECT_EQ(lines[2].keys(), kCommandCompleted);
    EXPECT_EQ(*lines[2].field("duration_ms"), "42");
    EXPECT_EQ(*lines[2].field("status"), "ok");

    EXPECT_EQ(lines[3].keys(), kCommandFailed);
    EXPECT_EQ(lines[3].level, "ERROR");
    EXPECT_EQ(*lines[3].field("duration_ms"), "1999");
    EXPECT_EQ(*lines[3].field("status"), "error");
    EXPECT_EQ(*lines[3].field("error_kind"), "QUERY_TIMEOUT");

    const LogLine& op = lines[4];
    EXPECT_EQ(op.keys(), kOperation);
    EXPECT_EQ(op.level, "INFO");
    EXPECT_EQ(*op.field("module"), "keychain");
    // The call passed no duration and no error kind; they are read back as "0" and as an empty
    // string.
    EXPECT_EQ(*op.field("duration_ms"), "0");
    EXPECT_EQ(*op.field("error_kind"), "");
    // The keys come out sorted, not in the order of the input. Only the string under "token" and
    // the URL's token parameter are replaced; the object under "password", the bare array element
    // "token" and page=2 stay as they were.
    EXPECT_EQ(*op.field("fields"), R"({"items":[{"token":"<redacted>"},"token"],"password":{"a":1},"path":"x y",)"
                                   R"("url":"https://h/?token=<redacted>&page=2"})");

    // Only the exact statuses "failed" and "error" raise the level. "failure", "Failed" and
    // "ERROR" stay at INFO, so the comparison is case-sensitive and takes no variants.
    const std::vector<std::string> levels = {"ERROR", "ERROR", "INFO", "INFO", "INFO", "INFO"};
    for (std::size_t i = 0; i < levels.size(); ++i) {
      EXPECT_EQ(lines[5 + i].level, levels[i]) << *lines[5 + i].field("status");
      EXPECT_EQ(*lines[5 + i].field("duration_ms"), "7");
      EXPECT_EQ(*lines[5 + i].field("error_kind"), "DATABASE_ERROR");
      EXPECT_EQ(*lines[5 + i].field("fields"), "{}");
    }

    EXPECT_EQ(lines[11].level, "WARN");
    // A warning is a bare message, with no event, module or distribution field. Code that reads
    // "event" from every line must not meet one.
    EXPECT_EQ(lines[11].keys(), std::vector<std::string>{"message"});
    EXPECT_EQ(*lines[11].field("message"), "Workspace credential cleanup remains pending");
  });
}

// The log file over the shared table of secrets and plain look-alikes: each case as an event's
// field and as a warning's message; no secret reaches the file.
TEST(Logging, TheFileHoldsNoSecretOfTheSharedTable) {
  TempDir tmp;
  // Loaded in the parent, before the fork; the child works on its own copy of the table.
  const auto cases = ostrel::testing::secret_cases(OSTREL_SOURCE_DIR);
  run_in_child([&] {
    const fs::path dir = tmp.path() / "logs";
    {
      auto guard = diag::init_logging(config_for(dir));
      ASSERT_TRUE(guard.has_value()) << guard.error().message();
      for (const auto& c : cases) {
        json::Value fields = json::Value::object();
        // A case without a name is judged by the form of its value, so it goes under the neutral
        // key "detail". A named case keeps its name, since the name may be what marks the value as
        // secret.
        fields.insert(c.name.empty() ? "detail" : c.name, c.value);
        diag::log_operation_event("case", "diag", "table", "ok", std::nullopt, std::nullopt, fields);
        if (c.name.empty()) diag::log_warning(c.value);  // a text: secret by its form
      }
    }
    // Searches the raw text of the file instead of parsed lines, so a secret is found wherever it
    // stands in a line.
    const std::string file = ostrel::testing::read_file(dir / diag::log_file_name(std::chrono::system_clock::now()));
    // An empty file would pass the search for secrets without proving anything.
    ASSERT_FALSE(file.empty());
    ostrel::testing::expect_no_secret(file, cases, false);
    // The opposite check: harmless texts that resemble secrets must survive, or a redactor that
    // blanks everything would pass this test.
    EXPECT_NE(file.find("cookie-banner-v2"), std::string::npos);
    EXPECT_NE(file.find("Forgot password? Ask Ann"), std::string::npos);
  });
}

TEST(Logging, OnlyTheFirstSetUpInstallsAndKeepsItsIdentity) {
  TempDir tmp;
  run_in_child([&] {
    // A failed set-up installs nothing: the folder cannot be created below a file.
    std::ofstream(tmp.path() / "file") << "x";
    // The parent of the wanted folder is a regular file, so making the folder fails whatever the
    // user's rights are.
    auto failed = diag::init_logging(config_for(tmp.path() / "file" / "logs"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ostrel::core::ErrorKind::Io);
    // The failed attempt must not use up the one set-up of the process: the next call still
    // installs the logger.
    EXPECT_EQ(diag::logging_metadata(), nullptr);

    auto first_config = config_for(tmp.path() / "first");
    // Only the first configuration changes the distribution, so the value found in the metadata
    // and in the events tells which of the two set-ups counts.
    first_config.distribution = diag::Distribution::MicrosoftStore;
    auto first = diag::init_logging(first_config);
    ASSERT_TRUE(first.has_value());
    auto second = diag::init_logging(config_for(tmp.path() / "second"));
    // A repeated set-up is no error; it returns a guard as well, though the first logger stays in
    // charge.
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(diag::logging_metadata()->distribution, diag::Distribution::MicrosoftStore);
    diag::log_command_started("get_app_info", "cmd_x");
    { auto drop_first = std::move(*first); }
    { auto drop_second = std::move(*second); }

    // Both guards were moved into blocks just above and ended there. Left in `first` and `second`
    // they would live to the end of the lambda, and the file could be read before the queue was
    // written out.
    auto lines = read_log_lines(tmp.path() / "first");
    // The set-up event and cmd_1's counterpart cmd_x; the second set-up adds no event of its own
    // to the first file.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[0].field("event"), "logging_initialized");
    EXPECT_EQ(*lines[1].field("distribution"), "microsoft-store");
    // The second set-up opened its own file but logs nothing into it.
    EXPECT_TRUE(fs::exists(tmp.path() / "second" / diag::log_file_name(std::chrono::system_clock::now())));
    EXPECT_TRUE(read_log_lines(tmp.path() / "second").empty());

    // With the guard gone, events are dropped although the logger stays installed.
    diag::log_command_started("get_app_info", "cmd_y");
    EXPECT_EQ(read_log_lines(tmp.path() / "first").size(), 2u);
  });
}

// Each case needs a set-up of its own and therefore a child and a folder of its own. Three events
// are offered: the set-up event and command_started at INFO, and command_failed at ERROR; which of
// them arrive shows the level in force.
TEST(Logging, LevelFilterFallsBackToTheEnvironmentThenInfo) {
  struct Case {
    std::string filter;
    std::optional<std::string> env;
    std::vector<std::string> written;  // events, in order
  };
  // The configured filter wins when it can be read: "trace" beats "off" in the environment, and "
  // Error " is accepted despite its spaces and capital. "bogus" cannot be read, so the environment
  // decides: "error" leaves only command_failed, while an unset or equally unreadable variable
  // gives INFO and thus all three.
  const std::vector<Case> cases = {
      {"bogus", std::nullopt, {"logging_initialized", "command_started", "command_failed"}},
      {"bogus", "error", {"command_failed"}},
      {"bogus", "also bogus", {"logging_initialized", "command_started", "command_failed"}},
      {" Error ", "debug", {"command_failed"}},
      {"off", std::nullopt, {}},
      {"trace", "off", {"logging_initialized", "command_started", "command_failed"}},
  };
  for (const auto& c : cases) {
    // The fork copies the active trace, so failures printed by the child name the case too.
    SCOPED_TRACE(c.filter + " / " + c.env.value_or("<unset>"));
    TempDir tmp;
    run_in_child([&] {
      auto config = config_for(tmp.path());
      // Has to follow config_for, which unsets the variable, and to precede init_logging.
      if (c.env) ::setenv(diag::kLogFilterEnv, c.env->c_str(), 1);
      config.filter = c.filter;
      auto guard = diag::init_logging(config);
      ASSERT_TRUE(guard.has_value());
      diag::log_command_started("system_health", "cmd_1");
      diag::log_command_failed("system_health", "cmd_1", 3, "IO_ERROR");
      { auto drop = std::move(*guard); }
      std::vector<std::string> written;
      for (const auto& l : read_log_lines(tmp.path())) written.push_back(*l.field("event"));
      EXPECT_EQ(written, c.written);
    });
  }
}

TEST(Logging, SetUpPrunesExpiredFiles) {
  TempDir tmp;
  run_in_child([&] {
    const fs::path dir = tmp.path();
    // Two expired log files and a file of the same age under another name, which must stay.
    for (const char* name : {"ostrel.2000-01-01.log", "ostrel.2000-01-02.log", "notes.txt"}) {
      std::ofstream(dir / name) << "old\n";
      // Writing the file gave it the current time, so the age is set afterwards. Ten days is past
      // the default retention that config_for leaves in place.
      std::string command = "touch -d '10 days ago' '" + (dir / name).string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    auto config = config_for(dir);
    auto guard = diag::init_logging(config);
    ASSERT_TRUE(guard.has_value());
    // Checked while the guard is still alive: pruning is part of set-up and is done when
    // init_logging returns.
    EXPECT_FALSE(fs::exists(dir / "ostrel.2000-01-01.log"));
    EXPECT_FALSE(fs::exists(dir / "ostrel.2000-01-02.log"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  });
  // A second child, because the first has used up its one set-up. Both use the same folder, so
  // what the first left on disk is still there.
  run_in_child([&] {
    std::ofstream(tmp.path() / "ostrel.1999-01-01.log") << "old\n";
    std::string command = "touch -d '1000 days ago' '" + (tmp.path() / "ostrel.1999-01-01.log").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto config = config_for(tmp.path());
    // Zero switches pruning off instead of making every file expired; even a file 1000 days old
    // stays.
    config.retention_days = 0;
    auto guard = diag::init_logging(config);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(fs::exists(tmp.path() / "ostrel.1999-01-01.log"));
  });
}

// Below the queue limit, concurrent events all arrive, each on a whole line of its own.
TEST(Logging, ConcurrentEventsAreNeitherLostNorTorn) {
  TempDir tmp;
  run_in_child([&] {
    auto guard = diag::init_logging(config_for(tmp.path()));
    ASSERT_TRUE(guard.has_value());
    constexpr int kThreads = 8;
    constexpr int kEvents = 3000;
    // A full queue drops lines, so the total must fit even if the writer thread gets nothing done
    // meanwhile. 8 * 3000 = 24000 events; the strict comparison leaves a place for the set-up
    // event as well.
    static_assert(kThreads * kEvents < static_cast<int>(diag::kLogQueueCapacity));
    json::Value fields = json::Value::object();
    // The quotes and the newline must be escaped on the way out; a raw newline would split the
    // event into two lines, and neither would pass for a whole one.
    fields.insert("note", std::string(200, 'n') + " with \"quotes\"\nand a newline");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop changes it while threads run. `fields` is shared by
      // reference: the threads only read it, and it outlives them thanks to the joins below.
      threads.emplace_back([t, &fields] {
        for (int i = 0; i < kEvents; ++i)
          diag::log_operation_event("load", "t" + std::to_string(t), std::to_string(i), "ok", 1, std::nullopt, fields);
      });
    }
    // All threads must be done before the guard ends, since events logged after that are dropped.
    for (auto& th : threads) th.join();
    { auto drop = std::move(*guard); }

    auto lines = read_log_lines(tmp.path());
    // 24000 events and the set-up event make 24001 lines.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents + 1));
    const std::string expected_fields = json::to_string(fields);
    std::set<std::pair<std::string, std::string>> seen;
    std::map<std::string, int> last_per_thread;
    for (const auto& l : lines) {
      if (*l.field("event") != "load") continue;
      ASSERT_EQ(l.keys(), kOperation);
      EXPECT_EQ(*l.field("fields"), expected_fields);
      const std::string& module = *l.field("module");
      // The operation field carries the event's number within its thread, the module field the
      // thread.
      int seq = std::stoi(*l.field("operation"));
      // emplace reports false for a pair already seen, which exposes an event written twice.
      EXPECT_TRUE(seen.emplace(module, *l.field("operation")).second);
      // One thread's events keep their order.
      auto [it, inserted] = last_per_thread.emplace(module, seq);
      // A thread's first line only sets the starting point; each later one must be exactly one
      // higher, so both a gap and a swap are caught.
      if (!inserted) {
        EXPECT_EQ(seq, it->second + 1);
        it->second = seq;
      }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEvents));
  });
}
