/*
 * Converts bytes to padded base64 text and back, using tables computed at compile time. Encoding
 * appends to a string; decoding fills a buffer the caller has sized with decoded_size(). Decoding
 * is strict about length, alphabet, padding place and leftover bits, so a byte sequence has
 * exactly one text that decodes to it.
 */
#include "ostrel/core/base64.hpp"

#include <array>

namespace ostrel::core::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xFF;

// '=' is not in the alphabet, so it maps to kBad too; that is what rejects padding outside the
// last group.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

// Two output characters for every 12-bit value.
struct PairTable {
  std::array<char, 2 * 4096> chars{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      chars[2 * i] = kAlphabet[i >> 6];
      chars[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

}  // namespace

// Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters, 0 give 0.
std::size_t encoded_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

void encode(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  // Text already in out is kept. The resize may move its storage, so bytes must not point into
  // out.
  out.resize(start + encoded_size(bytes.size()));
  char* dst = out.data() + start;
  const std::uint8_t* src = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 3; n -= 3, src += 3, dst += 4) {
    const std::uint32_t w = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    // Two lookups replace four. For "Man" w is 0x4D616E: entry 0x4D6 holds "TW" and entry 0x16E
    // holds "Fu".
    const char* hi = &kPairs.chars[2 * (w >> 12)];
    const char* lo = &kPairs.chars[2 * (w & 0xFFF)];
    dst[0] = hi[0];
    dst[1] = hi[1];
    dst[2] = lo[0];
    dst[3] = lo[1];
  }
  if (n == 1) {
    dst[0] = kAlphabet[src[0] >> 2];
    dst[1] = kAlphabet[(src[0] & 0x03) << 4];
    dst[2] = '=';
    dst[3] = '=';
  } else if (n == 2) {
    dst[0] = kAlphabet[src[0] >> 2];
    dst[1] = kAlphabet[((src[0] & 0x03) << 4) | (src[1] >> 4)];
    dst[2] = kAlphabet[(src[1] & 0x0F) << 2];
    dst[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode(bytes, out);
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> decoded_size(std::string_view text) noexcept {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // A non-empty text has at least 4 characters here, so size() - 2 is in range. The characters
  // before the ending are not checked: "TWE=" gives 3 - 1 = 2.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  return text.size() / 4 * 3 - pad;
}

bool decode(std::string_view text, std::span<std::uint8_t> out) noexcept {
  const auto size = decoded_size(text);
  if (!size || *size != out.size()) return false;
  if (text.empty()) return true;
  const auto* src = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint8_t* dst = out.data();
  const std::size_t full = text.size() / 4 - 1;  // the last group may hold padding
  // Faults are gathered and tested after the loop, keeping its body free of branches; out may
  // therefore be partly written when decode returns false.
  std::uint8_t bad = 0;
  for (std::size_t g = 0; g < full; ++g, src += 4, dst += 3) {
    const std::uint8_t a = kDecode[src[0]], b = kDecode[src[1]], c = kDecode[src[2]], d = kDecode[src[3]];
    bad |= a | b | c | d;
    const std::uint32_t w = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    dst[0] = static_cast<std::uint8_t>(w >> 16);
    dst[1] = static_cast<std::uint8_t>(w >> 8);
    dst[2] = static_cast<std::uint8_t>(w);
  }
  // kBad has its top bits set; every valid value is below 64.
  if (bad & 0xC0) return false;
  const std::uint8_t a = kDecode[src[0]], b = kDecode[src[1]];
  if ((a | b) & 0xC0) return false;
  // Leftover bits must be zero: "TQ==" decodes, but "TR==", which would yield the same byte, is
  // refused.
  if (src[2] == '=') {
    // "xx==": one byte; the low 4 bits of the second character are unused.
    if (src[3] != '=' || (b & 0x0F) != 0) return false;
    dst[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    return true;
  }
  const std::uint8_t c = kDecode[src[2]];
  if (c & 0xC0) return false;
  if (src[3] == '=') {
    // "xxx=": two bytes; the low 2 bits of the third character are unused.
    if ((c & 0x03) != 0) return false;
    // For "TWE=" a, b and c are 19, 22 and 4, which gives 0x4D and 0x61, the bytes of "Ma".
    dst[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    dst[1] = static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2));
    return true;
  }
  const std::uint8_t d = kDecode[src[3]];
  if (d & 0xC0) return false;
  dst[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  dst[1] = static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2));
  dst[2] = static_cast<std::uint8_t>(((c & 0x03) << 6) | d);
  return true;
}

}  // namespace ostrel::core::base64
