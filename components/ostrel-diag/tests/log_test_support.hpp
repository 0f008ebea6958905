// Helpers for the logging tests: temporary folders, forked children and a log-line reader.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "file_text.hpp"
#include "ostrel/core/json.hpp"
#include "temp_dir.hpp"

namespace ostrel::diag::testing {

using ostrel::testing::TempDir;

// Logging set-up is process-wide and happens once per process, so every test that sets it
// up runs in a forked child; the parent never does. Failures of the child's assertions are
// printed by the child and fail the parent's test through the exit status.
inline void run_in_child(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "assertions failed in the child (see above)";
}

using ::ostrel::testing::read_file;

// One parsed log line.
struct LogLine {
  std::string timestamp;
  std::string level;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // values unquoted

  const std::string* field(std::string_view key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return &v;
    return nullptr;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
  }
};

// Parses "YYYY-MM-DD HH:MM:SS.mmm LEVEL target: k=v k=\"...\"" or returns nullopt.
inline std::optional<LogLine> parse_log_line(std::string_view line) {
  LogLine out;
  if (line.size() < 31 || line[23] != ' ' || line[29] != ' ') return std::nullopt;
  out.timestamp = std::string(line.substr(0, 23));
  std::string_view level = line.substr(24, 5);
  while (!level.empty() && level.front() == ' ') level.remove_prefix(1);
  out.level = std::string(level);
  std::string_view rest = line.substr(30);
  std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  out.target = std::string(rest.substr(0, colon));
  rest.remove_prefix(colon + 2);
  while (!rest.empty()) {
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string key(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t end = 1;
      while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
      if (end >= rest.size()) return std::nullopt;
      auto decoded = core::json::parse(rest.substr(0, end + 1));
      if (!decoded || !decoded->is_string()) return std::nullopt;
      value = decoded->as_string();
      rest.remove_prefix(end + 1);
    } else {
      std::size_t space = rest.find(' ');
      value = std::string(rest.substr(0, space));
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space);
    }
    out.fields.emplace_back(std::move(key), std::move(value));
    if (!rest.empty()) {
      if (rest.front() != ' ') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  return out;
}

// Every line of every file in the folder, in file-name order; a line that does not parse
// fails the test.
inline std::vector<LogLine> read_log_lines(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<LogLine> lines;
  for (const auto& f : files) {
    std::string content = read_file(f);
    EXPECT_TRUE(content.empty() || content.back() == '\n') << f;
    std::stringstream ss(content);
    std::string line;
    while (std::getline(ss, line)) {
      auto parsed = parse_log_line(line);
      EXPECT_TRUE(parsed.has_value()) << "unparsable line: " << line;
      if (parsed) lines.push_back(std::move(*parsed));
    }
  }
  return lines;
}

}  // namespace ostrel::diag::testing
