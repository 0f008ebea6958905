/*
 * Checks the password-protected envelope made by encrypt and read by decrypt and is_encrypted. The
 * first group of tests works in C++ alone and covers the text layout, the limits and many damaged
 * inputs. The second group exchanges envelopes with a Python script in both directions, so a
 * mistake shared by encrypt and decrypt would still show. That group needs python3 with the
 * cryptography package and fails without it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ostrel/core/base64.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/secrets/backup.hpp"
#include "ostrel_build_paths.hpp"
#include "test_support.hpp"

namespace ostrel::secrets::backup {
namespace {

namespace json = core::json;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::string_view kPassword = "correct horse battery staple";

std::string as_string(const SecureBytes& b) { return std::string(b.begin(), b.end()); }

// The ASSERT leaves this helper when r holds success, so error() is read only on a failed result.
// The message must be exactly the given text behind the fixed prefix.
void expect_error(const core::Status& r, std::string_view text) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Validation);
  EXPECT_EQ(r.error().code(), "VALIDATION_ERROR");
  EXPECT_EQ(r.error().message(), "validation error: " + std::string(text));
}

// Drops the value so that results of different types fit expect_error.
template <class T>
core::Status status_of(const core::Result<T>& r) {
  if (r) return {};
  return core::fail(r.error());
}

// Uses EXPECT because the fatal assertions of gtest work only in functions that return void. On
// bad JSON the test is marked as failed and goes on with a default value.
json::Value parse_object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

std::string encode(std::span<const std::uint8_t> bytes) { return core::base64::encode(bytes); }

std::vector<std::uint8_t> decode(std::string_view text) {
  std::vector<std::uint8_t> out(core::base64::decoded_size(text).value());
  EXPECT_TRUE(core::base64::decode(text, out));
  return out;
}

// The envelope with one member's decoded bytes changed.
std::string with_member_bytes(std::string_view envelope, const std::string& member,
                              void (*change)(std::vector<std::uint8_t>&)) {
  json::Value v = parse_object(envelope);
  std::vector<std::uint8_t> bytes = decode(v.find(member)->as_string());
  change(bytes);
  // The new base64 text is put into the original string instead of writing the JSON anew, so
  // everything outside the member stays byte for byte the same. The old text must occur verbatim
  // in the envelope; otherwise find gives npos and replace throws.
  std::string out(envelope);
  const std::string old_text = v.find(member)->as_string();
  out.replace(out.find(old_text), old_text.size(), encode(bytes));
  return out;
}

// Base64 turns every 3 bytes into 4 characters, padded at the end: the 16-byte salt takes 24, a
// 12-byte nonce 16 and the 48-byte wrapped key 64. The payload holds multi-byte characters, so the
// ciphertext check also shows that lengths are counted in bytes.
TEST(Envelope, RoundTripsAndHasTheDocumentedShape) {
  const std::string payload = "{\"bundle\":true,\"name\":\"Ünïcode ✓\"}";
  auto envelope = encrypt(payload, kPassword);
  ASSERT_TRUE(envelope) << envelope.error().message();

  // Compact, members in order, sizes of the fixed members.
  const json::Value v = parse_object(*envelope);
  ASSERT_TRUE(v.is_object());
  EXPECT_TRUE(envelope->starts_with(R"({"format":"ostrel-workspace-encrypted","version":1,"salt":")")) << *envelope;
  // Rising positions prove the member order. A missing member gives npos, the largest value, so a
  // gap before the last member breaks the order too.
  std::vector<std::size_t> positions;
  for (const char* key :
       {"\"format\"", "\"version\"", "\"salt\"", "\"keyNonce\"", "\"wrappedKey\"", "\"nonce\"", "\"ciphertext\""})
    positions.push_back(envelope->find(key));
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_EQ(envelope->find(' '), std::string::npos);
  EXPECT_EQ(v.size(), 7u);
  EXPECT_EQ(v.find("salt")->as_string().size(), 24u);
  EXPECT_EQ(v.find("keyNonce")->as_string().size(), 16u);
  EXPECT_EQ(v.find("wrappedKey")->as_string().size(), 64u);
  EXPECT_EQ(v.find("nonce")->as_string().size(), 16u);
  EXPECT_EQ(decode(v.find("ciphertext")->as_string()).size(), payload.size() + kTagBytes);
  EXPECT_TRUE(is_encrypted(*envelope));

  auto opened = decrypt(*envelope, kPassword);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(as_string(*opened), payload);

  // Surrounding white space is allowed.
  auto padded = decrypt(" \n\t" + *envelope + "\r\n ", kPassword);
  ASSERT_TRUE(padded);
  EXPECT_EQ(as_string(*padded), payload);
}

// The 16 tag bytes alone encode to 24 characters, padding included.
TEST(Envelope, EmptyPayloadHoldsOnlyTheTag) {
  auto envelope = encrypt(std::string_view(), kPassword);
  ASSERT_TRUE(envelope);
  const json::Value v = parse_object(*envelope);
  EXPECT_EQ(v.find("ciphertext")->as_string().size(), 24u);
  EXPECT_EQ(decode(v.find("ciphertext")->as_string()).size(), kTagBytes);
  auto opened = decrypt(*envelope, kPassword);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// Sealing the same input twice must not repeat any of these values; format and version are left
// out because they are constant.
TEST(Envelope, EveryEnvelopeUsesFreshRandomValues) {
  auto a = encrypt("same payload", kPassword);
  auto b = encrypt("same payload", kPassword);
  ASSERT_TRUE(a && b);
  const json::Value va = parse_object(*a);
  const json::Value vb = parse_object(*b);
  for (const char* member : {"salt", "keyNonce", "wrappedKey", "nonce", "ciphertext"})
    EXPECT_NE(va.find(member)->as_string(), vb.find(member)->as_string()) << member;
}

// The minimum counts characters, not bytes: twelve two-byte letters pass, while four emoji fail
// although they take 16 bytes. Both bounds are inclusive, so 12 and 1024 pass and their neighbours
// 11 and 1025 are refused.
TEST(Envelope, PasswordLengthRules) {
  std::string twelve_two_byte;
  for (int i = 0; i < 12; ++i) twelve_two_byte += "é";
  const std::string four_four_byte = "😀😀😀😀";  // 16 bytes, 4 characters
  struct Case {
    std::string password;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::string(11, 'p'), false},
      {std::string(12, 'p'), true},
      {twelve_two_byte, true},
      {four_four_byte, false},
      {std::string(1024, 'p'), true},
      {std::string(1025, 'p'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = encrypt("payload", c.password);
    if (c.ok) {
      ASSERT_TRUE(r) << c.password.size() << " bytes";
      EXPECT_EQ(as_string(decrypt(*r, c.password).value()), "payload");
    } else {
      expect_error(status_of(r), kPasswordLengthError);
    }
  }
}

TEST(Envelope, PayloadLimit) {
  // Distinct first and last bytes make a shifted or cut payload visible at the exact limit.
  std::string payload(kMaxPayloadBytes, 'x');
  payload[0] = 'a';
  payload.back() = 'z';
  auto sealed = encrypt(payload, kPassword);
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto opened = decrypt(*sealed, kPassword);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), payload.begin(), payload.end()));

  // One byte past the limit is refused by encrypt, with the error text that decrypt uses for its
  // own failures.
  payload.push_back('!');
  expect_error(status_of(encrypt(payload, kPassword)), kUnlockFailedError);
}

// All cases must give one and the same error, so a caller cannot tell a wrong password from
// damaged data. This includes passwords outside the length range, for which decrypt does not use
// the length error.
TEST(Envelope, EveryDamageFailsTheSameWay) {
  auto sealed = encrypt("the bundle text", kPassword);
  ASSERT_TRUE(sealed);
  const std::string& env = *sealed;
  const json::Value v = parse_object(env);
  // Changes the first occurrence only. The EXPECT names a text that is absent before replace
  // throws on npos.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string out = env;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    out.replace(at, from.size(), to);
    return out;
  };
  const std::string salt = v.find("salt")->as_string();
  const std::string ciphertext = v.find("ciphertext")->as_string();
  // The trailing comma is included so that a replacement can alter, add or repeat a member while
  // the rest stays valid JSON.
  const std::string version_tail = R"("version":1,)";

  struct Case {
    std::string name;
    std::string envelope;
    std::string password;
  };
  // Some inputs are aimed at a lax reader. 4294967297 is 2^32 + 1 and would become 1 if cut to 32
  // bits. The last group of the salt encodes one byte, so its second character has four unused
  // bits, and "B" sets the lowest of them. The line break is a JSON escape, so the JSON parses and
  // only the base64 is wrong. The oversized envelope is padded with spaces, which are otherwise
  // allowed at the end, so only the size limit can refuse it.
  const std::vector<Case> cases = {
      {"wrong password", env, "correct horse battery stapler"},
      {"short wrong password", env, "pw"},
      {"password too long", env, std::string(1025, 'p')},
      {"changed wrapped key byte",
       with_member_bytes(env, "wrappedKey", [](std::vector<std::uint8_t>& b) { b[5] ^= 0x01; }),
       std::string(kPassword)},
      {"changed wrapped key tag",
       with_member_bytes(env, "wrappedKey", [](std::vector<std::uint8_t>& b) { b.back() ^= 0x80; }),
       std::string(kPassword)},
      {"changed ciphertext byte",
       with_member_bytes(env, "ciphertext", [](std::vector<std::uint8_t>& b) { b[0] ^= 0x01; }),
       std::string(kPassword)},
      {"changed ciphertext tag",
       with_member_bytes(env, "ciphertext", [](std::vector<std::uint8_t>& b) { b.back() ^= 0x01; }),
       std::string(kPassword)},
      {"truncated ciphertext",
       with_member_bytes(env, "ciphertext", [](std::vector<std::uint8_t>& b) { b.resize(b.size() - 3); }),
       std::string(kPassword)},
      {"ciphertext shorter than a tag",
       with_member_bytes(env, "ciphertext", [](std::vector<std::uint8_t>& b) { b.resize(15); }),
       std::string(kPassword)},
      {"changed key nonce", with_member_bytes(env, "keyNonce", [](std::vector<std::uint8_t>& b) { b[0] ^= 0x01; }),
       std::string(kPassword)},
      {"changed payload nonce", with_member_bytes(env, "nonce", [](std::vector<std::uint8_t>& b) { b[11] ^= 0x01; }),
       std::string(kPassword)},
      {"changed salt", with_member_bytes(env, "salt", [](std::vector<std::uint8_t>& b) { b[3] ^= 0x01; }),
       std::string(kPassword)},
      {"salt of 15 bytes", with_member_bytes(env, "salt", [](std::vector<std::uint8_t>& b) { b.pop_back(); }),
       std::string(kPassword)},
      {"nonce of 13 bytes", with_member_bytes(env, "nonce", [](std::vector<std::uint8_t>& b) { b.push_back(0); }),
       std::string(kPassword)},
      {"wrapped key of 47 bytes",
       with_member_bytes(env, "wrappedKey", [](std::vector<std::uint8_t>& b) { b.pop_back(); }),
       std::string(kPassword)},
      {"base64 with a line break", replace(ciphertext, ciphertext.substr(0, 4) + "\\n" + ciphertext.substr(4)),
       std::string(kPassword)},
      {"base64 with non-zero unused bits", replace(salt, salt.substr(0, 21) + "B=="), std::string(kPassword)},
      {"version 2", replace(version_tail, R"("version":2,)"), std::string(kPassword)},
      {"version 1.0", replace(version_tail, R"("version":1.0,)"), std::string(kPassword)},
      {"version as text", replace(version_tail, R"("version":"1",)"), std::string(kPassword)},
      {"version -1", replace(version_tail, R"("version":-1,)"), std::string(kPassword)},
      {"version beyond 32 bits", replace(version_tail, R"("version":4294967297,)"), std::string(kPassword)},
      {"other format", replace("ostrel-workspace-encrypted", "ostrel-workspace-encrypteD"), std::string(kPassword)},
      {"extra member", replace(version_tail, R"("version":1,"comment":"hi",)"), std::string(kPassword)},
      {"repeated member", replace(version_tail, R"("version":1,"version":1,)"), std::string(kPassword)},
      {"missing member", replace(R"("salt":")" + salt + "\",", ""), std::string(kPassword)},
      {"member of wrong type", replace("\"" + salt + "\"", "[]"), std::string(kPassword)},
      {"truncated text", env.substr(0, env.size() / 2), std::string(kPassword)},
      {"last brace missing", env.substr(0, env.size() - 1), std::string(kPassword)},
      {"trailing garbage", env + "x", std::string(kPassword)},
      {"array of the members", "[\"ostrel-workspace-encrypted\",1]", std::string(kPassword)},
      {"not JSON", "ostrel-workspace-encrypted", std::string(kPassword)},
      {"empty", "", std::string(kPassword)},
      {"too large", env + std::string(kMaxEnvelopeBytes, ' '), std::string(kPassword)},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures raised inside expect_error.
    SCOPED_TRACE(c.name);
    expect_error(status_of(decrypt(c.envelope, c.password)), kUnlockFailedError);
  }
  // The untouched envelope still opens.
  EXPECT_EQ(as_string(decrypt(env, kPassword).value()), "the bundle text");
}

// The text must be a complete JSON object whose format member is the expected string; other
// members and the version do not matter. A true result therefore does not promise that decrypt
// succeeds: version 9 passes here, while decrypt refuses version 2.
TEST(Envelope, IsEncryptedLooksOnlyAtTheFormat) {
  struct Case {
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"format":"ostrel-workspace-encrypted"})", true},
      {R"( {"version":9,"format":"ostrel-workspace-encrypted","x":[]} )", true},
      {R"({"format":"ostrel-workspace"})", false},
      {R"({"format":1})", false},
      {R"({"format":["ostrel-workspace-encrypted"]})", false},
      {R"(["ostrel-workspace-encrypted"])", false},
      {R"({"workspace":{"name":"plain bundle"}})", false},
      {"ostrel-workspace-encrypted", false},
      {"{\"format\":\"ostrel-workspace-encrypted\"", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_encrypted(c.text), c.expected) << c.text;
}

// ---------------------------------------------------------------- cross-check with Python

class EnvelopeCrossCheck : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so a missing Python setup
  // shows as a failure and not as a skipped test.
  void SetUp() override {
    const auto probe = run_command({"python3", "-c", "import cryptography"});
    if (probe.status != 0) GTEST_FAIL() << "python3 with the cryptography package is required";
  }
  // Runs the reference script; returns its exit status.
  int reference(const std::string& mode, std::string_view input, std::string_view password, std::string& output) {
    // Input and password travel in files because a command-line argument cannot carry null bytes,
    // which the binary payload contains.
    write_file(dir_.path() / "input", input);
    write_file(dir_.path() / "password", password);
    const auto script = std::filesystem::path(OSTREL_TEST_DATA_DIR) / "envelope_crosscheck.py";
    const auto r = run_command({"python3", script.string(), mode, (dir_.path() / "input").string(),
                                (dir_.path() / "password").string(), (dir_.path() / "output").string()});
    // On failure output keeps its old content, so callers must look at the status first.
    if (r.status == 0) output = read_file(dir_.path() / "output");
    return r.status;
  }
  // gtest builds a new fixture for each test, while calls within one test reuse the same three
  // paths.
  TempDir dir_;
};

TEST_F(EnvelopeCrossCheck, OurEnvelopesOpenInPython) {
  std::string payload;
  // 131 is odd, so i * 131 % 256 runs through all 256 byte values before it repeats: 0, 131, 6,
  // 137 and so on. The payload thus holds null bytes and is not valid UTF-8.
  for (int i = 0; i < 100000; ++i) payload.push_back(static_cast<char>(i * 131 % 256));
  for (const std::string& password : {std::string(kPassword), std::string("pässwörd-ünïcode ✓")}) {
    auto sealed = encrypt(payload, password);
    ASSERT_TRUE(sealed);
    std::string opened;
    ASSERT_EQ(reference("open", *sealed, password, opened), 0);
    EXPECT_EQ(opened, payload);
  }
  // And Python refuses a wrong password just as we do.
  auto sealed = encrypt("x", kPassword);
  std::string opened;
  // The script is expected to exit with 3 when the password does not open the envelope, which sets
  // this apart from success with 0.
  EXPECT_EQ(reference("open", *sealed, "not the password", opened), 3);
}

TEST_F(EnvelopeCrossCheck, PythonEnvelopesOpenHere) {
  const std::string payload = "{\"workspace\":\"from python\"}\n";
  std::string sealed;
  ASSERT_EQ(reference("seal", payload, kPassword, sealed), 0);
  auto opened = decrypt(sealed, kPassword);
  ASSERT_TRUE(opened) << opened.error().message() << "\n" << sealed;
  EXPECT_EQ(as_string(*opened), payload);
  EXPECT_TRUE(is_encrypted(sealed));
  // This password differs from kPassword only in the case of its last letter.
  expect_error(status_of(decrypt(sealed, "correct horse battery staplE")), kUnlockFailedError);

  // Opening has no minimum password length: an envelope sealed elsewhere with a short
  // password opens with it.
  ASSERT_EQ(reference("seal", "", "pw", sealed), 0);
  auto short_pw = decrypt(sealed, "pw");
  ASSERT_TRUE(short_pw) << short_pw.error().message();
  EXPECT_TRUE(short_pw->empty());
}

}  // namespace
}  // namespace ostrel::secrets::backup
