// A desktop session of account "acc-a" with a fixed token and a generation the test moves;
// it records every generation it is asked to retire.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/sync/transport.hpp"

namespace ostrel::sync {

class TokenProvider final : public DesktopSessionProvider {
 public:
  TokenProvider(std::string token, std::uint64_t generation) : token(std::move(token)), current(generation) {}

  const std::string token;
  std::atomic<std::uint64_t> current;
  std::mutex mu;
  std::vector<std::uint64_t> invalidated;  // under mu

  SyncResult<DesktopSessionCredential> session_for_cloud_sync() override {
    return DesktopSessionCredential::create(token, "acc-a", current.load());
  }
  std::uint64_t generation() override { return current.load(); }
  void invalidate_cloud_sync(std::uint64_t g) override {
    std::lock_guard lock(mu);
    invalidated.push_back(g);
  }
};

}  // namespace ostrel::sync
