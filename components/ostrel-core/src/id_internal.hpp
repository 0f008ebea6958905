// The UUID v7 counter state, separated from the clock and the entropy source so that its
// rules can be exercised directly.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ostrel::core::id::detail {

using UuidBytes = std::array<std::uint8_t, 16>;

inline constexpr std::uint64_t kCounterBits = 42;
inline constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;
inline constexpr std::uint64_t kSeedMask = (std::uint64_t{1} << 41) - 1;

class V7State {
 public:
  // Next id for the clock reading `now_ms`. `seed` supplies the 41 bits of a reseed (used
  // only when the millisecond changes) and `tail` the 32 random bits after the counter.
  UuidBytes next(std::uint64_t now_ms, std::uint64_t seed, std::uint32_t tail) noexcept;

  std::uint64_t last_ms() const noexcept { return last_ms_; }
  std::uint64_t counter() const noexcept { return counter_; }
  void set(std::uint64_t last_ms, std::uint64_t counter) noexcept {
    last_ms_ = last_ms;
    counter_ = counter;
  }

 private:
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
};

// Assembles the id: 48-bit milliseconds, version 7, counter in rand_a (12 bits) and the top
// 30 bits of rand_b, then 32 random bits.
UuidBytes make_v7(std::uint64_t ms, std::uint64_t counter, std::uint32_t tail) noexcept;
std::string format_uuid(const UuidBytes& bytes);

}  // namespace ostrel::core::id::detail
