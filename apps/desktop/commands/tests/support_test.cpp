/*
 * Checks three helpers of the commands: the JSON written for a reply, the local path taken from a
 * file dialog's location, and the replacement of a file's content. The first two are plain tables
 * of input and expected output. The last works on a real folder and makes a write fail by lowering
 * the process's file size limit, so it has to put back the process-wide state it changes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A row may reply with any scalar: each has a writer, and the page's type for it.
TEST(Reply, ScalarRepliesHaveWriters) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the exact digits show that the
  // number is not written by way of one.
  EXPECT_EQ(core::json::to_string(reply_json(std::int64_t{-9007199254740993})), "-9007199254740993");
  EXPECT_EQ(core::json::to_string(reply_json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(core::json::to_string(reply_json(std::int32_t{7})), "7");
  EXPECT_EQ(core::json::to_string(reply_json(std::size_t{3})), "3");
  EXPECT_EQ(core::json::to_string(reply_json(0.5)), "0.5");
  EXPECT_EQ(core::json::to_string(reply_json(true)), "true");
  EXPECT_EQ(core::json::to_string(reply_json(std::vector<std::int64_t>{1, 2})), "[1,2]");
  EXPECT_EQ(core::json::to_string(reply_json(std::optional<std::int64_t>{})), "null");
  EXPECT_EQ(command::page_type<std::int64_t>(), "number");
  app::Reply count = ostrel::desktop::reply(core::Result<std::int64_t>(42));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(core::json::to_string(*count), "42");
}

// Escapes are decoded, so my%20env.json gives "my env.json", and the host may be empty or
// localhost. Another host or scheme, a relative path, an encoded NUL and an empty location give no
// path.
TEST(LocalPath, DialogLocations) {
  struct Case {
    const char* location;
    std::optional<std::string> path;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/home/u/env.json", "/home/u/env.json"},
           {"file:///home/u/my%20env.json", "/home/u/my env.json"},
           {"file://localhost/tmp/e.json", "/tmp/e.json"},
           {"file://server/share/e.json", std::nullopt},
           {"https://example.com/e.json", std::nullopt},
           {"relative/e.json", std::nullopt},
           {"file:///tmp/a%00b", std::nullopt},
           {"", std::nullopt},
       }) {
    auto got = local_path(c.location);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.path) << c.location;
  }
}

// A write that fails half-way (the file size limit stands in for a full disk) leaves the file
// that was there, and no temporary file.
TEST(ReplaceFile, AFailedWriteKeepsTheOldFile) {
  // The process id keeps test runs at the same time apart.
  const fs::path folder = fs::temp_directory_path() / ("ostrel-replace-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path target = folder / "env.json";
  std::ofstream(target) << "old";

  ASSERT_TRUE(replace_file(target, "new content").has_value());
  EXPECT_EQ(read_file(target), "new content");

  // A write past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 100,000
  // bytes below do not fit in 4096.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = replace_file(target, std::string(100'000, 'x'));
  // The limit goes back before the signal's handling and before the results are checked, so later
  // output is not cut short.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "IO_ERROR");
  EXPECT_EQ(read_file(target), "new content");
  // Listing the whole folder finds a leftover file whatever its name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"env.json"});
  fs::remove_all(folder);
}

}  // namespace
}  // namespace ostrel::desktop
