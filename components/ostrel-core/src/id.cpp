/*
 * Makes time-ordered v7 and random v4 UUIDs as text, and checks such text. `new_id` draws random
 * bytes first, then takes a mutex, reads the clock and advances one shared counter state. Within
 * the process, each v7 id therefore sorts after the one before, even when the clock stands still
 * or goes back.
 */
#include "ostrel/core/id.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "id_internal.hpp"

namespace ostrel::core::id {

namespace detail {

UuidBytes V7State::next(std::uint64_t now_ms, std::uint64_t seed, std::uint32_t tail) noexcept {
  if (now_ms > last_ms_) {
    last_ms_ = now_ms;
    // The seed fills 41 of the counter's 42 bits, so at least 2^41 increments remain before it is
    // full.
    counter_ = seed & kSeedMask;
  } else if (counter_ < kCounterMax) {
    // Same millisecond, or the clock stood still or went back.
    ++counter_;
  } else {
    // With the counter full, the stored millisecond moves ahead of the clock; readings that don't
    // exceed it then continue the new counter.
    ++last_ms_;
    counter_ = seed & kSeedMask;
  }
  return make_v7(last_ms_, counter_, tail);
}

// Fields are laid out high byte first, so comparing ids byte by byte compares milliseconds, then
// counter, then tail.
UuidBytes make_v7(std::uint64_t ms, std::uint64_t counter, std::uint32_t tail) noexcept {
  UuidBytes b{};
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // Counter bits 41 to 30 go here, bits 29 to 24 share byte 8 with the variant bits, and the low
  // 24 bits fill bytes 9 to 11.
  const std::uint64_t rand_a = (counter >> 30) & 0xFFF;
  b[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
  b[7] = static_cast<std::uint8_t>(rand_a);
  b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  b[9] = static_cast<std::uint8_t>(counter >> 16);
  b[10] = static_cast<std::uint8_t>(counter >> 8);
  b[11] = static_cast<std::uint8_t>(counter);
  b[12] = static_cast<std::uint8_t>(tail >> 24);
  b[13] = static_cast<std::uint8_t>(tail >> 16);
  b[14] = static_cast<std::uint8_t>(tail >> 8);
  b[15] = static_cast<std::uint8_t>(tail);
  return b;
}

std::string format_uuid(const UuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens
    // make 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace detail

namespace {

// Fills buf from the kernel's entropy source; without one the process cannot make ids.
void secure_random(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t done = 0;
  while (done < len) {
    // The call may deliver fewer bytes than asked, hence the running offset. An interrupted call
    // is retried; on another failure OpenSSL fills what is left.
    ssize_t n = getrandom(p + done, len - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == len) return;
  if (RAND_bytes(p + done, static_cast<int>(len - done)) == 1) return;
  std::fputs("fatal: no secure random source for id generation\n", stderr);
  std::abort();
}

// Guards `g_v7_state`, whose read and update must be one step for ids to stay distinct and
// ordered.
std::mutex g_v7_mutex;
detail::V7State g_v7_state;

}  // namespace

std::string new_id() {
  unsigned char rnd[16];
  secure_random(rnd, sizeof rnd);
  std::uint64_t seed = 0;
  std::uint32_t tail = 0;
  // Eight of the bytes become the seed and the next four the tail; the last four go unused.
  std::memcpy(&seed, rnd, sizeof seed);
  std::memcpy(&tail, rnd + 8, sizeof tail);
  detail::UuidBytes bytes;
  {
    std::lock_guard lock(g_v7_mutex);
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned time.
    bytes = g_v7_state.next(now < 0 ? 0 : static_cast<std::uint64_t>(now), seed, tail);
  }
  return detail::format_uuid(bytes);
}

std::string new_uuid_v4() {
  detail::UuidBytes b;
  secure_random(b.data(), b.size());
  // The version and variant bits overwrite six random bits, leaving 122.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return detail::format_uuid(b);
}

// Checks the shape only, in either letter case; version and variant aren't examined.
bool is_uuid(std::string_view t) noexcept {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::optional<int> uuid_version(std::string_view t) noexcept {
  if (!is_uuid(t)) return std::nullopt;
  // Index 14 is the first digit of the third group, which holds the version.
  char c = t[14];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace ostrel::core::id
