// What another process makes of a SQLite file: the checks that a refusal of the program's own
// database left this process's locks on it (a process that opens and closes the file must not
// take itself for its last user, checkpoint and delete the WAL).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>

namespace ostrel::testing {

// The answer of `sqlite3 <file> <sql>`, run in a process of its own that opens the file and
// closes it again; "failed: <output>" when the tool fails.
inline std::string sqlite3_elsewhere(const std::string& file, const std::string& sql) {
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string command = "sqlite3 " + quoted(file) + " " + quoted(sql) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "failed: popen";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "failed: " + out;
}

// The inode `path` names, links followed.
inline std::optional<ino_t> inode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

}  // namespace ostrel::testing
