// Test dependencies of the sync code: a clock that stays at one instant and ids numbered in
// order after a prefix.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "ostrel/core/time.hpp"
#include "ostrel/sync/entity.hpp"

namespace ostrel::sync {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(core::time::Instant now) : now_(now) {}
  core::time::Instant now() const override { return now_; }

 private:
  core::time::Instant now_;
};

// "<prefix>1", "<prefix>2"...
class CountingIds final : public IdGenerator {
 public:
  explicit CountingIds(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string next_id() const override { return prefix_ + std::to_string(++n_); }

 private:
  std::string prefix_;
  mutable std::atomic<int> n_{0};
};

}  // namespace ostrel::sync
