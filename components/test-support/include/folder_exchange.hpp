// Two names exchanged over and over (renameat2 RENAME_EXCHANGE) by a thread of their own while
// the object lives: a folder link that leads to one folder now and to another a moment later,
// as a second process could make it. Bounded in count and in time.
#pragma once

#include <fcntl.h>
#include <stdio.h>  // renameat2

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace ostrel::testing {

class FolderExchange {
 public:
  FolderExchange(std::filesystem::path a, std::filesystem::path b, std::uint64_t limit = 2'000'000,
                 std::chrono::seconds longest = std::chrono::seconds(60))
      : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this, limit, longest] {
      const auto end = std::chrono::steady_clock::now() + longest;
      while (!stop_.load(std::memory_order_relaxed) && swaps_ < limit) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
        if ((swaps_ & 1023) == 0 && std::chrono::steady_clock::now() > end) break;
      }
      // Left as it began.
      if (swaps_ % 2 == 1 && ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    });
  }
  FolderExchange(const FolderExchange&) = delete;
  FolderExchange& operator=(const FolderExchange&) = delete;
  ~FolderExchange() { stop(); }

  // Stops the exchanges (the names as they began); how many there were.
  std::uint64_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  std::filesystem::path a_;
  std::filesystem::path b_;
  std::atomic<bool> stop_{false};
  std::uint64_t swaps_ = 0;
  std::thread thread_;
};

}  // namespace ostrel::testing
