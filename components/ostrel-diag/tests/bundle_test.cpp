/*
 * Exports diagnostics bundles from data trees built in temporary folders and reads the results
 * back from disk. Most tests follow one path: write logs under a root, pass paths_under(root) to
 * export_diagnostics_bundle, then check the folder it returns. Manifest values are read with the
 * external jq program, which must be on the PATH, while copied logs are compared as text. What a
 * test leaves uncreated, such as the database or the logs folder, is part of what it checks.
 */
#include "ostrel/diag/bundle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "log_test_support.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel_build_paths.hpp"
#include "secret_cases.hpp"

namespace ostrel::diag {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Makes the missing parent folders first, so a test can name a deep path at once. Binary mode
// keeps "\r\n" and "\n" exactly as given, which the byte comparisons of copied logs need.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Counts back from the file clock, the clock last_write_time takes; a larger number makes an older
// file.
void set_age(const fs::path& p, int minutes_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

// jq's output for a filter over a file, without the final line break.
std::string jq(const std::string& filter, const fs::path& file) {
  // Filter and path stand between single quotes in the shell command, so neither may hold one.
  // With 2>&1 an error text of jq becomes part of the result and shows up in the failed
  // comparison.
  std::string command = "jq -c '" + filter + "' '" + file.string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<no jq>";
  std::string out;
  // fread returns 0 at the end of the output, which ends the loop; longer output just takes more
  // rounds of 4096 bytes.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The values go by position and must follow the member order of BundlePaths. Nothing is created on
// disk here.
BundlePaths paths_under(const fs::path& root) {
  return {root, root / "ostrel.sqlite", root / "config", root / "cache", root / "logs", root / "diagnostics"};
}

// Sorted, because directory_iterator gives entries in no fixed order and the callers compare whole
// lists.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiagnosticsBundle, FolderNameCarriesTheUtcSecondAndTheId) {
  // 2025-03-04 09:05:07.9 UTC
  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741079107900));
  // The 900 milliseconds are cut off, not rounded: 09:05:07.9 gives 090507.
  EXPECT_EQ(bundle_folder_name(at, "0123456789abcdef0123456789abcdef"),
            "diagnostics-20250304T090507Z-0123456789abcdef0123456789abcdef");
}

TEST(DiagnosticsBundle, ManifestAndTheSevenNewestLogs) {
  TempDir tmp;
  // The nesting gives the path shortening known folders to show: of the data folder only
  // "a/b/data" is left, and of its config folder "b/data/config", so the random temporary path
  // stays out of the expected text.
  const fs::path root = tmp.path() / "a" / "b" / "data";
  auto request = DiagnosticBundleRequest::unified_dev("1.2.3", paths_under(root));
  // Ten logs, ostrel.00.log the newest; and what is never copied.
  for (int i = 0; i < 10; ++i) {
    const fs::path p = root / "logs" / fmt::format("ostrel.{:02}.log", i);
    write(p, fmt::format("line of log {}\n", i));
    // Log i is 10 + i minutes old: 00 is 10 minutes old, 06 is 16, and 07 to 09 are the three that
    // fall outside the seven newest.
    set_age(p, 10 + i);
  }
  // The decoys from here on keep their fresh write times, so they are newer than the ten logs. One
  // taken by mistake would push ostrel.06.log out of the list.
  write(root / "logs" / "ostrel.2025-01-01.log.gz", "zipped");
  fs::create_directories(root / "logs" / "ostrel.folder.log");
  write(root / "logs" / "other.log", "other");
  write(tmp.path() / "outside.txt", "not a log");
  // The link's name fits the log pattern, but following it would copy a file from outside the logs
  // folder.
  fs::create_symlink(tmp.path() / "outside.txt", root / "logs" / "ostrel.link.log");

  auto bundle = export_diagnostics_bundle(request);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_EQ(bundle->bundle_dir.parent_path(), root / "diagnostics");
  EXPECT_TRUE(std::regex_match(bundle->bundle_dir.filename().string(),
                               std::regex("diagnostics-[0-9]{8}T[0-9]{6}Z-[0-9a-f]{32}")))
      << bundle->bundle_dir;
  EXPECT_EQ(bundle->manifest_path, bundle->bundle_dir / "manifest.json");
  // The exact list also shows that no "crashes" folder is made when there are no crash records.
  EXPECT_EQ(entries(bundle->bundle_dir), (std::vector<std::string>{"logs", "manifest.json"}));

  const fs::path& m = bundle->manifest_path;
  // keys_unsorted gives the keys in file order, where jq's keys would sort them, so this pins the
  // order in which the manifest is written.
  EXPECT_EQ(jq("keys_unsorted", m),
            R"(["appName","version","channel","distribution","commit","platform","createdAt","safePaths","logs",)"
            R"("crashRecords"])");
  EXPECT_EQ(jq("[.appName,.version,.channel,.distribution,.commit,.platform]", m),
            R"(["Ostrel","1.2.3","test","standard",null,"linux"])");
  EXPECT_EQ(jq(".safePaths", m),
            R"({"productDataDir":"a/b/data","configDir":"b/data/config","cacheDir":"b/data/cache",)"
            R"("logsDir":"b/data/logs","diagnosticsDir":"b/data/diagnostics","databaseExists":false})");
  EXPECT_EQ(jq(".logs", m), R"(["ostrel.00.log","ostrel.01.log","ostrel.02.log","ostrel.03.log","ostrel.04.log",)"
                            R"("ostrel.05.log","ostrel.06.log"])");
  // The raw string hands jq two backslashes, jq's own string syntax makes them one, and the
  // regular expression then reads \+ as a plain plus sign.
  EXPECT_EQ(jq(R"(.createdAt | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+\\+00:00$"))", m), "true");
  const std::string text = read_file(m);
  EXPECT_TRUE(text.starts_with("{\n  \"appName\": \"Ostrel\",\n")) << text;
  EXPECT_EQ(text.back(), '}');

  // Folders and files the user's alone, as the logs they copy.
  for (const fs::path& folder : {root / "diagnostics", bundle->bundle_dir, bundle->bundle_dir / "logs"}) {
    // The comparison is exact: one extra bit for the group or others fails it, and so does a
    // missing bit for the owner.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
  for (const auto& entry : fs::recursive_directory_iterator(bundle->bundle_dir)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
    }
  }

  // Without the count, the loop below would pass on an empty folder.
  auto copied = entries(bundle->bundle_dir / "logs");
  EXPECT_EQ(copied.size(), 7u);
  for (const auto& name : copied)
    EXPECT_EQ(read_file(bundle->bundle_dir / "logs" / name), read_file(root / "logs" / name)) << name;
}

// Lines written before field cleaning widened reach the bundle with their fields cleaned as
// they are today; every other line is copied as it is.
TEST(DiagnosticsBundle, LogLinesOfEarlierRulesAreCleanedAgain) {
  TempDir tmp;
  const fs::path root = tmp.path() / "data";
  const std::string prefix = "2026-01-02T03:04:05.678901Z  INFO ostrel: event=page_event module=editor status=ok ";
  // Five lines: a secret in nested fields, fields without a secret, fields that are not JSON, a
  // plain message, and "fields=null" with no line break of its own, since the next part starts
  // with one.
  const std::string log =
      prefix + R"(fields="{\"dbPassword\":\"pw-old-1\",\"n\":1,\"nested\":[{\"x_token\":\"tk-old-2\"}]}")" + "\r\n" +
      prefix + R"(fields="{\"n\":2}")" + "\n" + prefix + R"(fields="{not json \"apiKey\"}")" + "\n" +
      "2026-01-02T03:04:06Z  WARN ostrel: message=\"a warning\"\n" + prefix + "fields=null";
  // Secrets in values and header lists, which earlier rules let through.
  const std::string values =
      "\n2026-01-02T03:04:07Z  WARN ostrel: message=\"sent with bearer tk-old-3 to mysql://u:pw-old-4@h/x\"\n" +
      prefix +
      R"(fields="{\"headers\":[[\"Authorization\",\"Basic dXNlcjpwYXNz\"]],\"session\":\"s-old-5\",\"tokenizer\":\"bpe\"}")";
  write(root / "logs" / "ostrel.2026-01-02.log", log + values);

  auto bundle = export_diagnostics_bundle(DiagnosticBundleRequest::unified_dev("1.2.3", paths_under(root)));
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  const std::string copied = read_file(bundle->bundle_dir / "logs" / "ostrel.2026-01-02.log");
  // Only the first line of the first part changes, and it keeps its "\r\n". The substr call takes
  // everything after that line, so the other four are expected byte for byte, even the broken JSON
  // that mentions apiKey.
  EXPECT_EQ(copied,
            prefix + R"(fields="{\"dbPassword\":\"<redacted>\",\"n\":1,\"nested\":[{\"x_token\":\"<redacted>\"}]}")" +
                "\r\n" + log.substr(log.find('\n') + 1) +
                "\n2026-01-02T03:04:07Z  WARN ostrel: message=\"sent with bearer <redacted> to "
                "mysql://<redacted>@h/x\"\n" +
                prefix +
                R"(fields="{\"headers\":[[\"Authorization\",\"Basic <redacted>\"]],\"session\":\"<redacted>\",)"
                R"(\"tokenizer\":\"bpe\"}")");
  // Names the secret that got through, which the long comparison above leaves hard to spot.
  for (std::string_view secret : {"pw-old-1", "tk-old-2", "tk-old-3", "pw-old-4", "s-old-5", "dXNlcjpwYXNz"})
    EXPECT_EQ(copied.find(secret), std::string::npos) << secret;
}

// Log lines of any earlier version holding the shared table's secrets, as messages and as
// fields, reach the bundle without them; plain look-alikes stay.
TEST(DiagnosticsBundle, LogLinesHoldNoSecretOfTheSharedTable) {
  TempDir tmp;
  const fs::path root = tmp.path() / "data";
  const auto cases = ostrel::testing::secret_cases(OSTREL_SOURCE_DIR);
  std::string log;
  for (const auto& c : cases) {
    core::json::Value fields = core::json::Value::object();
    fields.insert(c.name.empty() ? "detail" : c.name, c.value);
    std::string line = "2026-01-02T03:04:05Z  INFO ostrel: event=case module=diag status=ok fields=";
    // The fields are JSON text inside a JSON string, so quotes in a value are escaped twice, once
    // by to_string and once by write_string.
    core::json::write_string(line, core::json::to_string(fields));
    log += line + "\n";
    // A value with a line break would split into two log lines, so it is tested only as a field.
    if (c.name.empty() && c.value.find('\n') == std::string::npos)
      log += "2026-01-02T03:04:06Z  WARN ostrel: message=" + c.value + "\n";
  }
  write(root / "logs" / "ostrel.2026-01-02.log", log);
  auto bundle = export_diagnostics_bundle(DiagnosticBundleRequest::unified_dev("1.2.3", paths_under(root)));
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  const std::string copied = read_file(bundle->bundle_dir / "logs" / "ostrel.2026-01-02.log");
  ostrel::testing::expect_no_secret(copied, cases, false);
  for (const auto& c : cases) {
    // Repeats the condition under which a message line was written above. The line break in the
    // search text makes sure nothing is cut off or added at the end of the value.
    if (c.plain() && c.name.empty() && c.value.find('\n') == std::string::npos) {
      EXPECT_NE(copied.find("message=" + c.value + "\n"), std::string::npos) << describe(c);
    }
  }
}

TEST(DiagnosticsBundle, IdentityFromTheRequestAndNoLogsFolder) {
  TempDir tmp;
  auto request = DiagnosticBundleRequest::unified_dev("0.11.0", paths_under(tmp.path()));
  request.app_name = "Other";
  request.commit = "0123456789abcdef0123456789abcdef01234567";
  request.channel = Channel::Stable;
  request.distribution = Distribution::MicrosoftStore;
  // An empty file is enough for databaseExists to become true.
  write(tmp.path() / "ostrel.sqlite", "");

  auto first = export_diagnostics_bundle(request);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Both exports may fall into the same second, so it is the id in the folder name that must keep
  // them apart.
  auto second = export_diagnostics_bundle(request);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(first->bundle_dir, second->bundle_dir);

  const fs::path& m = first->manifest_path;
  EXPECT_EQ(jq("[.appName,.channel,.distribution,.commit,.logs,.safePaths.databaseExists]", m),
            R"(["Other","stable","microsoft-store","0123456789abcdef0123456789abcdef01234567",[],true])");
  // The bundle has its logs folder even when the source folder does not exist and the manifest
  // lists no logs.
  EXPECT_TRUE(fs::is_directory(first->bundle_dir / "logs"));
  EXPECT_TRUE(fs::is_empty(first->bundle_dir / "logs"));
}

TEST(DiagnosticsBundle, UnwritableDiagnosticsFolderIsAnIoError) {
  TempDir tmp;
  auto paths = paths_under(tmp.path());
  // A regular file at that path stops the folder from being made, even for a user whom permission
  // bits would not stop.
  write(paths.diagnostics_dir, "a file where the folder goes");
  auto bundle = export_diagnostics_bundle(DiagnosticBundleRequest::unified_dev("0.11.0", paths));
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error().kind(), core::ErrorKind::Io);
}

}  // namespace
}  // namespace ostrel::diag
