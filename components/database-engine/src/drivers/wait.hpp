// Waiting on a driver's socket with a deadline and a wake-up from another thread.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace ostrel::db::detail {

enum class WaitResult : std::uint8_t { Ready, Woken, TimedOut, Failed };

// How long a server gets to acknowledge a cancel request before the connection is closed.
inline constexpr auto kCancelGrace = std::chrono::seconds(1);

// An eventfd that wake() signals from any thread; wait() returns Woken until reset().
class SocketWaiter {
 public:
  using Clock = std::chrono::steady_clock;

  SocketWaiter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SocketWaiter() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  void wake() noexcept {
    woken_.store(true);
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // Clears a wake-up (a no-op without one, so the common path costs no system call).
  void reset() noexcept {
    if (!woken_.exchange(false)) return;
    std::uint64_t value = 0;
    (void)!::read(fd_, &value, sizeof value);
  }

  // Waits until `socket` has one of `events`, wake() was called, or `deadline` passes.
  WaitResult wait(int socket, short events, std::optional<Clock::time_point> deadline) const {
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return WaitResult::TimedOut;
        timeout_ms = left > 60'000 ? 60'000 : static_cast<int>(left);
      }
      pollfd fds[2] = {{socket, events, 0}, {fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return WaitResult::Failed;
      }
      if (fds[1].revents & POLLIN) return WaitResult::Woken;
      if (n > 0 && fds[0].revents != 0) return WaitResult::Ready;
      if (deadline && Clock::now() >= *deadline) return WaitResult::TimedOut;
    }
  }

  // Whether the socket has data or a hang-up waiting right now.
  static bool readable_now(int socket) noexcept {
    pollfd pfd{socket, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
  }

 private:
  int fd_;
  std::atomic<bool> woken_{false};
};

}  // namespace ostrel::db::detail
