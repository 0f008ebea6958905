// Peers that do not answer, for the tests of what waits: a keychain that holds its calls, a
// loopback port that never answers, and another process holding the database's write lock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/core/mutex.hpp"
#include "ostrel/secrets/keychain.hpp"

extern char** environ;

namespace ostrel::desktop::testing {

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

 private:
  void wait_while_held() {
    core::MutexLock lock(mu_);
    while (held_) cv_.wait(mu_);
  }
  std::shared_ptr<secrets::Keychain> inner_ = secrets::memory_keychain();
  core::Mutex mu_;
  core::CondVar cv_;
  bool held_ OSTREL_GUARDED_BY(mu_) = false;
};

// A TCP port on loopback whose connections are taken by the kernel and never answered;
// closing it resets them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no silent port";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string base(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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

}  // namespace ostrel::desktop::testing
