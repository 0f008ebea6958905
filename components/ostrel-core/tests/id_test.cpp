/*
 * Checks ids made from the live clock and from several threads, then drives the generator state
 * and byte layout directly with chosen times, seeds and tails. Decoders for fixed positions cut
 * the timestamp and counter back out of the text, and a shared shape check covers length, case,
 * version and variant. Ids are compared as strings: with fixed width and lower-case hex, text
 * order is the order of time, then counter, then tail.
 */
#include "ostrel/core/id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "id_internal.hpp"

namespace ostrel::core::id {
namespace {

// Takes lower-case hex digits and checks nothing: "1f" gives 1 * 16 + 15 = 31. Beyond 16 digits
// the high bits drop off the top.
std::uint64_t hex_value(std::string_view hex) {
  std::uint64_t v = 0;
  for (char c : hex) v = v * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

// The 48-bit timestamp is the first 12 hex digits, with the dash at index 8 skipped.
std::uint64_t millis_of(const std::string& id) { return hex_value(id.substr(0, 8) + id.substr(9, 4)); }

// The 42-bit counter: rand_a (12 bits) and the top 30 bits of rand_b.
std::uint64_t counter_of(const std::string& id) {
  // Index 14 holds the version digit, so rand_a starts at 15.
  std::uint64_t rand_a = hex_value(id.substr(15, 3));
  // The mask clears the two variant bits at the top of these 32, leaving 30 counter bits.
  std::uint64_t rand_b_hi = hex_value(id.substr(19, 4) + id.substr(24, 4)) & 0x3FFFFFFF;
  return (rand_a << 30) | rand_b_hi;
}

void expect_shape(const std::string& id, char version) {
  // A wrong length must stop the checks here, since indexes 14 and 19 are read below. The return
  // leaves this helper, not the calling test.
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_TRUE(is_uuid(id)) << id;
  EXPECT_EQ(id, [&] {
    std::string lower = id;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
  }()) << "lower-case";
  EXPECT_EQ(id[14], version) << id;
  // The variant is the bits 10 at the top of this digit, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << "variant of " << id;
}

TEST(Id, NewIdIsVersion7WithCurrentTime) {
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string a = new_id();
  std::string b = new_id();
  auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  expect_shape(a, '7');
  expect_shape(b, '7');
  EXPECT_LT(a, b);
  EXPECT_EQ(uuid_version(a), 7);
  // The timestamp may run ahead of the clock only after a counter overflow.
  EXPECT_GE(millis_of(a), static_cast<std::uint64_t>(before));
  EXPECT_LE(millis_of(b), static_cast<std::uint64_t>(after) + 1);
}

TEST(Id, IdsFromManyThreadsAreUniqueAndOrderedPerThread) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20'000;
  // One vector per thread, sized before the threads start, so they write without a lock and no
  // element moves under them.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      auto& out = made[static_cast<std::size_t>(t)];
      out.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) out.push_back(new_id());
    });
  }
  for (auto& th : threads) th.join();

  std::unordered_set<std::string> all;
  for (const auto& ids : made) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) {
        ASSERT_LT(ids[i - 1], ids[i]) << "out of order within a thread";
      }
      ASSERT_TRUE(all.insert(ids[i]).second) << "duplicate " << ids[i];
    }
    expect_shape(ids.front(), '7');
    expect_shape(ids.back(), '7');
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Id, CounterRules) {
  using detail::V7State;
  auto text = [](const detail::UuidBytes& b) { return detail::format_uuid(b); };

  // One state runs through the whole test, so the expected values build on the calls before them.
  V7State s;
  // New millisecond: reseed from 41 bits, whatever the seed's upper bits hold.
  std::string first = text(s.next(1000, ~std::uint64_t{0}, 0xFFFFFFFF));
  EXPECT_EQ(millis_of(first), 1000u);
  EXPECT_EQ(counter_of(first), detail::kSeedMask);
  EXPECT_EQ(first.substr(28), "ffffffff");

  // Same millisecond, and a clock that went back: the counter counts up, the time stays.
  std::string second = text(s.next(1000, 5, 0));
  std::string third = text(s.next(900, 5, 0));
  // The seed 5 is ignored while the millisecond is not new.
  EXPECT_EQ(counter_of(second), detail::kSeedMask + 1);
  EXPECT_EQ(counter_of(third), detail::kSeedMask + 2);
  EXPECT_EQ(millis_of(third), 1000u);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  // A counter at its 42-bit maximum moves the timestamp on by one and reseeds.
  s.set(2000, detail::kCounterMax - 1);
  std::string at_max = text(s.next(2000, 7, 0));
  EXPECT_EQ(counter_of(at_max), detail::kCounterMax);
  std::string overflow = text(s.next(2000, 7, 0));
  EXPECT_EQ(millis_of(overflow), 2001u);
  EXPECT_EQ(counter_of(overflow), 7u);
  // The counter fell from its maximum to 7, yet the order holds because the timestamp sits in the
  // higher digits.
  EXPECT_LT(at_max, overflow);
  // The real clock reaching that millisecond is not "new": keep counting.
  std::string next = text(s.next(2001, 9, 0));
  EXPECT_EQ(millis_of(next), 2001u);
  EXPECT_EQ(counter_of(next), 8u);

  for (const auto& id : {first, second, third, at_max, overflow, next}) expect_shape(id, '7');
}

TEST(Id, LayoutOfKnownValues) {
  // 48-bit time 0x0123456789ab, counter 0x3ff_ffff_ffff (42 bits), tail 0xdeadbeef.
  auto b = detail::make_v7(0x0123456789abULL, detail::kCounterMax, 0xdeadbeef);
  // With all counter bits set, rand_a is fff after the version 7, and the variant bits 10 before
  // thirty ones give bfff-ffff.
  EXPECT_EQ(detail::format_uuid(b), "01234567-89ab-7fff-bfff-ffffdeadbeef");
  b = detail::make_v7(0, 0, 0);
  EXPECT_EQ(detail::format_uuid(b), "00000000-0000-7000-8000-000000000000");
}

TEST(Id, UuidV4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_uuid_v4();
    expect_shape(id, '4');
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Id, IsUuid) {
  EXPECT_TRUE(is_uuid("01234567-89ab-7fff-bfff-ffffdeadbeef"));
  EXPECT_TRUE(is_uuid("01234567-89AB-4FFF-BFFF-FFFFDEADBEEF"));
  EXPECT_FALSE(is_uuid("01234567-89ab-7fff-bfff-ffffdeadbee"));
  EXPECT_FALSE(is_uuid("0123456789ab7fffbfffffffdeadbeef"));
  EXPECT_FALSE(is_uuid("01234567_89ab-7fff-bfff-ffffdeadbeef"));
  EXPECT_FALSE(is_uuid("g1234567-89ab-7fff-bfff-ffffdeadbeef"));
  EXPECT_FALSE(is_uuid(""));
  // The version digit is read as hex in either case, so C gives 12.
  EXPECT_EQ(uuid_version("01234567-89AB-CFFF-BFFF-FFFFDEADBEEF"), 12);
  EXPECT_EQ(uuid_version("nope"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::core::id
