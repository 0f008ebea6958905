/*
 * Runs the system and diagnostics commands against the fixture's data folder and checks both their
 * replies and what they leave on disk. Exported bundles are examined with jq and grep, and the
 * folders opened are read from the fixture's shell, which records them and can be told to fail.
 * The frontend log test starts this same binary again as a child process and reads the log files
 * it wrote.
 */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "file_text.hpp"
#include "harness.hpp"
#include "ostrel/app/build_metadata.hpp"
#include "ostrel/core/ai_reserved.hpp"
#include "ostrel/diag/diag.hpp"
#include "system/handlers.hpp"
#include "test_support.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;

using ostrel::testing::read_file;

// Standard error is joined to the output, so a tool that is missing or fails shows its message in
// the compared text. The exit status is dropped and trailing newlines are cut; an empty result
// means that nothing was printed. Callers quote their own paths.
std::string run(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class SystemDiagnosticsTest : public CommandsTest {};

TEST_F(SystemDiagnosticsTest, AppInfoAndHealth) {
  auto info = call("get_app_info");
  ASSERT_TRUE(info.ok) << info.text();
  const auto config = app::app_config();
  // A build without a commit must answer null, not leave the key out.
  core::json::Value commit = config.commit ? core::json::Value(*config.commit) : core::json::Value(nullptr);
  // The whole text is compared, so the order of the keys is fixed too and an additional key fails
  // the test.
  EXPECT_EQ(info.text(), R"({"name":"Ostrel","version":")" + config.version +
                             R"(","distribution":"standard","channel":"stable","commit":)" +
                             core::json::to_string(commit) + "}");

  auto health = call("system_health");
  ASSERT_TRUE(health.ok) << health.text();
  EXPECT_EQ(health["appName"].as_string(), "Ostrel");
  EXPECT_TRUE(health["storageReady"].as_bool());
  EXPECT_TRUE(health["commandBusReady"].as_bool());
  const auto& ids = health["aiReservedCapabilities"].as_array();
  const auto expected = core::ai_reserved::capability_ids();
  // The loop below indexes both lists, so a difference in size has to stop the test here.
  ASSERT_EQ(ids.size(), expected.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i].as_string(), expected[i]);
}

// The same canary is put in the database, the settings and a backup, while the log file holds a
// harmless line. The logs are copied into the bundle, so only the places a bundle must leave out
// are marked.
TEST_F(SystemDiagnosticsTest, BundleHoldsTheManifestAndLogsButNoSecretOfTheDataFolder) {
  const std::string canary = "canary-5b1f0c7e-secret";
  ASSERT_TRUE(file->execute("CREATE TABLE canary_rows(v TEXT)").has_value());
  ASSERT_TRUE(file->execute("INSERT INTO canary_rows VALUES ('" + canary + "')").has_value());
  std::ofstream(data.path() / "settings.json") << R"({"token":")" << canary << "\"}";
  fs::create_directories(data.path() / "backups");
  std::ofstream(data.path() / "backups" / "backup.json") << canary;
  fs::create_directories(data.path() / "logs");
  std::ofstream(data.path() / "logs" / "ostrel.2026-01-02.log") << "a line\n";

  auto first = call("export_diagnostics_bundle");
  ASSERT_TRUE(first.ok) << first.text();
  auto second = call("export_diagnostics_bundle");
  ASSERT_TRUE(second.ok) << second.text();
  // Two exports in quick succession must not share a folder.
  EXPECT_NE(first["bundleDir"].as_string(), second["bundleDir"].as_string());

  const fs::path bundle = first["bundleDir"].as_string();
  const fs::path manifest = first["manifestPath"].as_string();
  EXPECT_EQ(bundle.parent_path(), data.path() / "diagnostics");
  EXPECT_EQ(manifest, bundle / "manifest.json");
  // With -c, jq prints the chosen fields as one array on one line, which a single comparison can
  // check.
  EXPECT_EQ(run("jq -c '[.appName, .channel, .distribution, .platform, .logs, .safePaths.databaseExists]' '" +
                manifest.string() + "'"),
            R"(["Ostrel","stable","standard","linux",["ostrel.2026-01-02.log"],true])");
  EXPECT_EQ(read_file(bundle / "logs" / "ostrel.2026-01-02.log"), "a line\n");

  // The canary is in the data folder, and in no file of the bundle.
  EXPECT_NE(run("grep -rl '" + canary + "' '" + data.path().string() + "'"), "");
  // The search before this one shows that grep does find the canary in the data folder; without
  // it, an empty result here could come from a search that never matches.
  EXPECT_EQ(run("grep -rl '" + canary + "' '" + bundle.string() + "'"), "");
}

TEST_F(SystemDiagnosticsTest, OpeningTheFoldersCreatesThemFirst) {
  // With both folders gone, finding them afterwards proves that the command made them.
  fs::remove_all(data.path() / "logs");
  fs::remove_all(data.path() / "diagnostics");
  auto logs = call("open_log_dir");
  ASSERT_TRUE(logs.ok) << logs.text();
  EXPECT_TRUE(logs.value.is_null());
  EXPECT_TRUE(fs::is_directory(data.path() / "logs"));
  // Opening the log folder prepares the diagnostics folder as well; this is checked before
  // open_diagnostics_dir runs.
  EXPECT_TRUE(fs::is_directory(data.path() / "diagnostics"));
  auto diagnostics = call("open_diagnostics_dir");
  ASSERT_TRUE(diagnostics.ok) << diagnostics.text();
  // Each command opens its own folder once, in the order of the calls.
  EXPECT_EQ(shell.opened(),
            (std::vector<std::string>{(data.path() / "logs").string(), (data.path() / "diagnostics").string()}));

  // The failure stays set for both cases, and its text must come back at the end of each message.
  shell.open_failure = "no handler for inode/directory";
  struct Case {
    const char* command;
    const char* message;
  };
  for (const Case& c :
       {Case{"open_log_dir", "configuration error: failed to open log directory: no handler for inode/directory"},
        Case{"open_diagnostics_dir",
             "configuration error: failed to open diagnostics directory: no handler for inode/directory"}}) {
    auto refused = call(c.command);
    ASSERT_FALSE(refused.ok) << c.command;
    EXPECT_EQ(refused["code"].as_string(), "CONFIG_ERROR") << refused.text();
    EXPECT_EQ(refused["message"].as_string(), c.message) << refused.text();
  }
}

TEST_F(SystemDiagnosticsTest, UnpreparableDataFolderIsAnIoError) {
  // A data folder below a regular file cannot be made; the variable is reset with the fixture.
  std::ofstream(data.scratch() / "a-file") << "not a folder";
  ::setenv("OSTREL_DATA_DIR", (data.scratch() / "a-file" / "data").c_str(), 1);
  // The folder is prepared before the shell is asked to open it, so the two open commands answer
  // IO_ERROR here and not the CONFIG_ERROR of a failed opening.
  for (const char* command : {"export_diagnostics_bundle", "open_diagnostics_dir", "open_log_dir"}) {
    auto refused = call(command);
    ASSERT_FALSE(refused.ok) << command;
    EXPECT_EQ(refused["code"].as_string(), "IO_ERROR") << refused.text();
  }
}

// The test has two roles. Without the variable it starts the child and reads its logs; with it, it
// writes the entries and returns before the part that starts a child, so the runs do not nest.
TEST_F(SystemDiagnosticsTest, FrontendLogWritesOneRedactedEventAtTheEntrysLevel) {
  // Logging is set up once per process: the handler runs in a new run of this test binary
  // with a log folder of its own (a fork of this threaded process could hang on a lock a
  // worker held).
  if (const char* child_logs = std::getenv("OSTREL_TEST_FRONTEND_LOGS")) {
    // The guard is held until this branch returns, after the last entry.
    auto guard = diag::init_logging(diag::LoggingConfig::unified_dev(child_logs));
    ASSERT_TRUE(guard);
    // The fields mix three secrets under different key names with a plain number, and the entry
    // has a key beyond the usual ones, which must not make the call fail.
    auto entry = [&](const char* level, const char* operation) {
      auto args = core::json::parse(
          std::string(R"({"entry":{"level":")") + level + R"(","event":"page_event","module":"editor","operation":")" +
          operation +
          R"(","fields":{"password":"hunter2","dbPassword":"db-pw-77","apiToken":"tk-78","n":1},"extra":1}})");
      return command_table().find("frontend_log")->handler({"frontend_log", *args, *state, shell});
    };
    // The level is matched by exact case: "Error" is accepted but logged as INFO with status ok,
    // as the parent checks below.
    for (auto [level, operation] :
         {std::pair{"error", "op_error"}, std::pair{"Error", "op_caps"}, std::pair{"warn", "op_warn"}}) {
      auto r = entry(level, operation);
      EXPECT_TRUE(r && r->is_null()) << level;
    }
    // This entry has no operation and must be refused. Its event is "e", so it could not be
    // mistaken for one of the page_event lines either.
    auto missing = core::json::parse(R"({"entry":{"level":"error","event":"e","module":"m","fields":1}})");
    EXPECT_FALSE(command_table().find("frontend_log")->handler({"frontend_log", *missing, *state, shell}).has_value());
    return;
  }
  const fs::path logs = data.scratch() / "frontend-logs";
  // The link is resolved here because the shell that runs the command would find its own binary
  // behind /proc/self/exe.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The variable is set for the child's command only, so this process's environment stays as it
  // is. The filter spells out this suite and test, and has to follow when either is renamed.
  const std::string run = "OSTREL_TEST_FRONTEND_LOGS=" + storage::testing::quote(logs.string()) + " " +
                          storage::testing::quote(self) +
                          " --gtest_filter=SystemDiagnosticsTest.FrontendLogWritesOneRedactedEventAtTheEntrysLevel";
  auto child = storage::testing::run_command(run);
  // A failed check in the child makes its exit code nonzero, and its output then shows which one.
  ASSERT_EQ(child.exit_code, 0) << child.output;

  // Every file in the folder is read, so the test does not depend on the log file's name.
  std::string text;
  for (const auto& e : fs::directory_iterator(logs)) text += read_file(e.path());
  std::vector<std::string> page_lines;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("page_event") != std::string::npos) page_lines.push_back(line);
  // One line for each accepted entry, in the order they were sent.
  ASSERT_EQ(page_lines.size(), 3u) << text;
  EXPECT_NE(page_lines[0].find(" ERROR "), std::string::npos) << page_lines[0];
  EXPECT_NE(page_lines[0].find("operation=op_error "), std::string::npos) << page_lines[0];
  EXPECT_NE(page_lines[0].find(" status=error "), std::string::npos) << page_lines[0];
  // The level is padded to five characters, hence two spaces before INFO and one before ERROR.
  EXPECT_NE(page_lines[1].find("  INFO "), std::string::npos) << page_lines[1];
  EXPECT_NE(page_lines[1].find("operation=op_caps "), std::string::npos) << page_lines[1];
  EXPECT_NE(page_lines[1].find(" status=ok "), std::string::npos) << page_lines[1];
  EXPECT_NE(page_lines[2].find("operation=op_warn "), std::string::npos) << page_lines[2];
  EXPECT_NE(page_lines[2].find(" status=ok "), std::string::npos) << page_lines[2];
  // The whole log is searched, not just the page's lines. The marker checked next shows that
  // values were replaced, not that the fields were simply dropped.
  for (const char* secret : {"hunter2", "db-pw-77", "tk-78"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
}

}  // namespace
}  // namespace ostrel::desktop::testing
