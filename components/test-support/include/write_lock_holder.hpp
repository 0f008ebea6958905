// Another process holding the database's write lock, for the tests of what must not wait on it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace ostrel::testing {

// Another process (the sqlite3 shell) in a write transaction on the database file.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::filesystem::path& file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string path = file.string();
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"), const_cast<char*>(path.c_str()),
                    nullptr};
    const int spawned = ::posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = -1;
      ADD_FAILURE() << "sqlite3 did not start";
      return;
    }
    const std::string script = ".timeout 10000\nBEGIN IMMEDIATE;\nSELECT 'held';\n";
    (void)!::write(stdin_, script.data(), script.size());
    std::string seen;
    char buf[64];
    ssize_t n;
    while (seen.find("held\n") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) seen.append(buf, n);
    ::close(out[0]);
    held_ = seen.find("held\n") != std::string::npos;
    EXPECT_TRUE(held_) << "the other process did not take the write lock";
  }
  ~WriteLockHolder() {
    if (stdin_ >= 0) ::close(stdin_);  // the shell ends and its transaction rolls back
    if (pid_ > 0) {
      int status = 0;
      (void)::waitpid(pid_, &status, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool held_ = false;
};

}  // namespace ostrel::testing
