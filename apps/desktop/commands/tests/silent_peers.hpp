// Peers that do not answer, for the tests of what waits: a keychain that holds its calls, a
// loopback port that never answers, and another process holding the database's write lock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/core/mutex.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "write_lock_holder.hpp"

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
  // How many calls are waiting for the release now.
  int waiting() {
    core::MutexLock lock(mu_);
    return waiting_;
  }

 private:
  void wait_while_held() {
    core::MutexLock lock(mu_);
    ++waiting_;
    while (held_) cv_.wait(mu_);
    --waiting_;
  }
  std::shared_ptr<secrets::Keychain> inner_ = secrets::memory_keychain();
  core::Mutex mu_;
  core::CondVar cv_;
  bool held_ OSTREL_GUARDED_BY(mu_) = false;
  int waiting_ OSTREL_GUARDED_BY(mu_) = 0;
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

// A loopback server that takes its connections and never answers them (an HTTP server that
// accepts and then stops).
class AcceptingSilentServer {
 public:
  AcceptingSilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;  // the listener was shut down
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
      }
    });
  }
  ~AcceptingSilentServer() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    for (int fd : held_) ::close(fd);
  }
  int port() const { return port_; }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

using ostrel::testing::WriteLockHolder;

}  // namespace ostrel::desktop::testing
