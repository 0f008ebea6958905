/*
 * Checks the text records kept for crashed web processes, from their helpers to the copies in a
 * diagnostics bundle. The first two tests run tables of times, URLs and core patterns through
 * single functions. The others write records into a logs folder, list them and read them back.
 * File names begin with the UTC time to the millisecond, so the tests place crashes one second
 * apart, starting at kAt, to know the expected order.
 */
#include "ostrel/diag/crash_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "log_test_support.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/diag/bundle.hpp"

namespace ostrel::diag {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using testing::read_file;
using testing::TempDir;

// 2025-03-04 09:05:07.900 UTC
const system_clock::time_point kAt{milliseconds(1741079107900)};

// Filled by position: time, reason, page, engine, report. No signal is given, so the record's
// signal line reads "not reported by the engine".
WebProcessCrash crash_at(system_clock::time_point at, std::string page = "/index.html") {
  return {at, "crashed", std::move(page), "WebKitGTK 2.50.6", "no core file: the core size limit is 0"};
}

// Keeps the order of the paths, because the order of list_crash_records is itself under test.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(CrashRecords, FileNameAndPagePath) {
  EXPECT_EQ(crash_record_file_name(kAt, "0123abcd"), "crash-20250304T090507900Z-0123abcd.txt");
  // Seven milliseconds after the epoch shows that each part is padded with zeros to its full
  // width: 000000 for the time, 007 for the milliseconds.
  EXPECT_EQ(crash_record_file_name(system_clock::time_point{milliseconds(7)}, "ffffffff"),
            "crash-19700101T000000007Z-ffffffff.txt");

  // Scheme, user, host, port, query and fragment all go, and with them a token or password in the
  // URL. A host without a path gives "/", as does an empty URL; "about:blank" has no "//", so the
  // text after the colon is the path.
  const struct {
    std::string_view url, path;
  } cases[] = {
      {"ostrel-app://localhost/index.html", "/index.html"},
      {"ostrel-app://localhost/index.html?token=abc#/api/1", "/index.html"},
      {"http://user:pw@host:8080/a/b/?q=1", "/a/b/"},
      {"http://host", "/"},
      {"http://host?x=1", "/"},
      {"/local/path#frag", "/local/path"},
      {"about:blank", "blank"},
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_path_of(c.url), c.path) << c.url;
}

TEST(CrashRecords, WhereTheCoreWent) {
  TempDir tmp;
  const fs::path cwd = tmp.path() / "cwd";
  const fs::path cores = tmp.path() / "cores";
  const auto now = system_clock::now();
  write_text(cwd / "core.4242", "core");
  write_text(cwd / "notes.txt", "not a core");
  write_text(cores / "old-core", "old");
  // One hour is well before `since`, so this file counts as left over from an earlier crash.
  fs::last_write_time(cores / "old-core", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The minute of slack lets core.4242, written just above, count as new.
  const auto since = now - std::chrono::minutes(1);

  // A pattern starting with "|" names a program, shown without its arguments, and wins even over a
  // size limit of 0. An empty pattern acts like "core". A relative pattern is searched from cwd.
  // With a placeholder in the folder part, as in /var/%u/core, there is no single folder to
  // search, so the pattern itself is reported.
  const struct {
    std::string pattern;
    rlim_t limit;
    std::string note;
  } cases[] = {
      {"|/usr/lib/systemd/systemd-coredump %P %u %g %s %t\n", 0,
       "cores go to the program /usr/lib/systemd/systemd-coredump"},
      {"|/usr/share/apport/apport -p%p", RLIM_INFINITY, "cores go to the program /usr/share/apport/apport"},
      {"core\n", 0, "no core file: the core size limit is 0"},
      {"core\n", RLIM_INFINITY, "core file: " + (cwd / "core.4242").string()},
      {"", 1 << 20, "core file: " + (cwd / "core.4242").string()},
      {"dump-%p", RLIM_INFINITY, "no core file found in " + cwd.string()},
      {cores.string() + "/old-%e.%p", RLIM_INFINITY, "no core file found in " + cores.string()},
      {"../cores/old-%p", RLIM_INFINITY, "no core file found in " + (cwd / ".." / "cores").string()},
      {"/var/%u/core", RLIM_INFINITY, "cores are written as /var/%u/core"},
  };
  for (const auto& c : cases) EXPECT_EQ(core_report_note(c.pattern, c.limit, cwd, since), c.note) << c.pattern;
  // A core written before the process ended is another process's.
  EXPECT_EQ(core_report_note("core", RLIM_INFINITY, cwd, now + std::chrono::hours(1)),
            "no core file found in " + cwd.string());
}

TEST(CrashRecords, TheFiveNewestKeptPrivateAndBounded) {
  TempDir tmp;
  const fs::path logs = tmp.path() / "data" / "logs";
  // What the listing never takes: a log, a link named as a record, half a record, a folder.
  write_text(tmp.path() / "outside.txt", "outside");
  // create_directories leaves the mode to the umask; the chmod after it fixes the folder at 0700.
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0700);
  write_text(logs / "ostrel.2025-03-04.log", "log line\n");
  // The decoys carry the year 2030, so if the listing took one, it would come before the records
  // of 2025.
  fs::create_symlink(tmp.path() / "outside.txt", logs / "crash-20300101T000000000Z-00000000.txt");
  write_text(logs / ".crash-20300101T000000001Z-00000000.txt.part", "half");
  fs::create_directories(logs / "crash-20300101T000000002Z-00000000.txt");

  std::vector<std::string> written;
  // Seven crashes from 09:05:07.900 to 09:05:13.900, which is the range of seconds the expression
  // below allows.
  for (int i = 0; i < 7; ++i) {
    auto path = write_crash_record(logs, crash_at(kAt + std::chrono::seconds(i)));
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_TRUE(std::regex_match(path->filename().string(),
                                 std::regex("crash-20250304T0905(0[7-9]|1[0-3])900Z-[0-9a-f]{8}\\.txt")))
        << *path;
    EXPECT_EQ(fs::status(*path).permissions(), fs::perms::owner_read | fs::perms::owner_write) << *path;
    // Inserting at the front builds the list newest first, the order the listing must give.
    written.insert(written.begin(), path->filename().string());
  }
  // Cuts the two oldest names, those of seconds 07 and 08.
  written.resize(kCrashRecordLimit);
  EXPECT_EQ(names(list_crash_records(logs)), written);
  int records = 0;
  // Counts by name alone, so the link and the folder add two to the five records. The ".part" file
  // starts with a dot and is not counted.
  for (const auto& e : fs::directory_iterator(logs)) records += e.path().filename().string().starts_with("crash-");
  EXPECT_EQ(records, 5 + 2) << "older records stay; the link and the folder are left alone";
  EXPECT_EQ(read_file(tmp.path() / "outside.txt"), "outside");

  // The front entry is the last crash written, i = 6, so its time is 07.900 plus six seconds.
  EXPECT_EQ(read_file(logs / written.front()),
            "time: 2025-03-04T09:05:13.900+00:00\nreason: crashed\npage: /index.html\nengine: WebKitGTK 2.50.6\n"
            "signal: not reported by the engine\nreport: no core file: the core size limit is 0\n");

  // A new folder is made private; a long or multi-line value stays one bounded line.
  const fs::path fresh = tmp.path() / "new" / "logs";
  auto path = write_crash_record(fresh, crash_at(kAt, "/a\nb\x01" + std::string(5000, 'x')));
  ASSERT_TRUE(path.has_value()) << path.error().message();
  // Both levels were missing, and both must be made private, not just the last one.
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(fresh.parent_path()).permissions(), fs::perms::owner_all);
  const std::string text = read_file(*path);
  // The line break and the control character each become one space. "/a b " takes 5 characters of
  // the limit, which leaves kCrashRecordValueLimit - 5 for the x's; the engine line following at
  // once shows that the value stayed on one line.
  EXPECT_NE(text.find("\npage: /a b " + std::string(kCrashRecordValueLimit - 5, 'x') + "\nengine: "), std::string::npos)
      << text;
  EXPECT_LT(text.size(), 1024u);
}

TEST(CrashRecords, WriteIntoAFileIsAnIoError) {
  TempDir tmp;
  write_text(tmp.path() / "logs", "a file where the folder goes");
  auto path = write_crash_record(tmp.path() / "logs", crash_at(kAt));
  ASSERT_FALSE(path.has_value());
  // The failure comes back as an error value of kind Io, the same kind an export gives when its
  // folder cannot be made.
  EXPECT_EQ(path.error().kind(), core::ErrorKind::Io);
}

TEST(CrashRecords, TheBundleCarriesThemCleaned) {
  TempDir tmp;
  const fs::path root = tmp.path() / "data";
  const BundlePaths paths{root,           root / "ostrel.sqlite", root / "config",
                          root / "cache", root / "logs",          root / "diagnostics"};
  const auto request = DiagnosticBundleRequest::unified_dev("1.2.3", paths);

  // None yet: no folder, an empty list.
  auto empty = export_diagnostics_bundle(request);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  // Without records the folder is left out, but the manifest still has the crashRecords key with
  // an empty list.
  EXPECT_FALSE(fs::exists(empty->bundle_dir / "crashes"));
  auto manifest = core::json::parse(read_file(empty->manifest_path));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(core::json::to_string((*manifest)["crashRecords"]), "[]");

  std::vector<std::string> newest_first;
  // Six records against a limit of five: the one with i = 0 drops out, and those with i = 5 down
  // to 1 are expected in the bundle.
  for (int i = 0; i < 6; ++i) {
    auto crash = crash_at(kAt + std::chrono::seconds(i), "/p");
    // What redaction hides in a log line is hidden in a record too.
    crash.report = "sent to mysql://u:pw-secret-" + std::to_string(i) + "@h/x";
    auto path = write_crash_record(root / "logs", crash);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    newest_first.insert(newest_first.begin(), path->filename().string());
  }
  newest_first.resize(kCrashRecordLimit);

  auto bundle = export_diagnostics_bundle(request);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  manifest = core::json::parse(read_file(bundle->manifest_path));
  ASSERT_TRUE(manifest.has_value());
  core::json::Value listed = core::json::Value::array();
  for (const auto& name : newest_first) listed.push_back(core::json::Value(name));
  // Compares the JSON text, so the order of the names counts as well as the names.
  EXPECT_EQ(core::json::to_string((*manifest)["crashRecords"]), core::json::to_string(listed));
  EXPECT_EQ(fs::status(bundle->bundle_dir / "crashes").permissions(), fs::perms::owner_all);
  for (const auto& name : newest_first) {
    const fs::path copy = bundle->bundle_dir / "crashes" / name;
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
    const std::string text = read_file(copy);
    // User and password are replaced together while scheme, host and path stay, so the report can
    // still be read.
    EXPECT_NE(text.find("\nreport: sent to mysql://<redacted>@h/x\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw-secret"), std::string::npos) << text;
    // The seconds run from 08 to 12, so the shared prefix stops before them. It also shows that
    // cleaning leaves the time line alone.
    EXPECT_TRUE(text.starts_with("time: 2025-03-04T09:05:")) << text;
  }
}

}  // namespace
}  // namespace ostrel::diag
