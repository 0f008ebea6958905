// Standard base64 (RFC 4648 section 4) with "=" padding. Decoding is strict: canonical
// padding only, no characters outside the alphabet (white space included), and unused
// trailing bits must be zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::core::base64 {

std::size_t encoded_size(std::size_t bytes) noexcept;
// Appends the encoding of `bytes` to `out`.
void encode(std::span<const std::uint8_t> bytes, std::string& out);
std::string encode(std::span<const std::uint8_t> bytes);
// The encoding of the bytes of `bytes`.
std::string encode(std::string_view bytes);

// The decoded size of a well-formed text, or nullopt when its length or padding is wrong.
std::optional<std::size_t> decoded_size(std::string_view text) noexcept;
// Decodes into `out`, which holds exactly decoded_size(text) bytes. False when the
// text is not canonical base64.
bool decode(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace ostrel::core::base64
