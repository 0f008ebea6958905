/*
 * Checks the base64 encoder against OpenSSL and the decoder against a table of accepted and
 * refused texts. Both tests decode through decode_text(), which follows the required order: ask
 * for the size, allocate exactly that much, then decode into it.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "ostrel/core/base64.hpp"

namespace ostrel::core::base64 {
namespace {

// The span only borrows the characters, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> decode_text(std::string_view text) {
  const auto size = decoded_size(text);
  // A text can be refused at either step, by its size or later by its content; callers see nullopt
  // for both.
  if (!size) return std::nullopt;
  std::string out(*size, '\0');
  if (!base64::decode(text, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size())))
    return std::nullopt;
  return out;
}

TEST(Base64, EncodingMatchesOpenSslForEveryTailLength) {
  std::string data;
  for (int len = 0; len < 200; ++len) {
    std::string ours = encode(bytes_of(data));
    // EVP_EncodeBlock also writes a closing NUL that its result does not count, hence the extra
    // byte. One input byte needs 4 * 1 + 1 = 5, and the resize cuts it back to 4.
    std::string reference(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    reference.resize(static_cast<std::size_t>(n));
    ASSERT_EQ(ours, reference) << "length " << len;
    EXPECT_EQ(decode_text(ours), data) << "length " << len;
    // Appending last keeps data.size() equal to len, so the empty input is covered first.
    data.push_back(static_cast<char>((len * 37 + 11) & 0xFF));
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // "Zh==" carries the same first eight bits as "Zg==", but its leftover bits are not zero, so it
  // is refused and each byte string keeps a single encoding.
  const std::vector<Case> cases = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zg", std::nullopt},  // padding missing
      {"Zg=", std::nullopt},  // padding short
      {"Zg===", std::nullopt},  // padding long
      {"Zh==", std::nullopt},  // non-zero unused bits
      {"Zm9=", std::nullopt},  // non-zero unused bits
      {"Zg=A", std::nullopt},  // data after padding
      {"Zg==Zm9v", std::nullopt},  // padding inside
      {"=Zg=", std::nullopt},
      {"====", std::nullopt},
      {"Z===", std::nullopt},
      {"Zm9v\n", std::nullopt},  // line break
      {"Zm 9v", std::nullopt},  // white space
      {" Zm9v", std::nullopt},
      {"Zm-v", std::nullopt},  // URL-safe alphabet
      {"Zm_v", std::nullopt},
      {"Zm\xc3\xa9", std::nullopt},  // non-ASCII
      {std::string("Zm9\0", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.text), c.decoded) << "[" << c.text << "]";
}

}  // namespace
}  // namespace ostrel::core::base64
