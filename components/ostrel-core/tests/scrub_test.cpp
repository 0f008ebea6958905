// Scrubbing of stored texts for files that leave the machine.
#include "ostrel/core/scrub.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace json = ostrel::core::json;
using namespace ostrel::core::redaction;

namespace {

// A text without a secret comes back byte for byte, whatever its layout; one with a secret
// comes back scrubbed where the secret was.
TEST(ScrubStoredText, ChangesOnlyWhereASecretWas) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"{ \"b\": 1,\n  \"a\": \"{\\\"x\\\": 2}\" }", "{ \"b\": 1,\n  \"a\": \"{\\\"x\\\": 2}\" }"},
      {"[1, 2.50, 12345678901234567890]", "[1, 2.50, 12345678901234567890]"},
      {"plain text\nsecond line", "plain text\nsecond line"},
      {"", ""},
      {"\"max_tokens=3\"", "\"max_tokens=3\""},  // a JSON scalar is text
      {R"({"b": 1, "client_secret": "s", "n": 2.50})", R"({"b":1,"client_secret":"<redacted>","n":2.50})"},
      {R"([{"key":"Api-Key","value":"s"},{"key":"page","value":"2"}])",
       R"([{"key":"Api-Key","value":"<redacted>"},{"key":"page","value":"2"}])"},
      {R"({"inner":"{\"token\": \"s\"}"})", R"({"inner":"{\"token\":\"<redacted>\"}"})"},
      {R"({"password":"{{pw}}"})", R"({"password":"{{pw}}"})"},
      {"user=amy\r\npassword=s\r\nend", "user=amy\r\npassword=<redacted>\r\nend"},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMII\n-----END RSA PRIVATE KEY-----\nb",
       "a\n<redacted>\n<redacted>\n<redacted>\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_stored_text(c.in), c.out) << c.in;
}

TEST(Scrub, HiddenMembersAndJsonTextKept) {
  static constexpr std::array<std::string_view, 1> kHidden = {"localPath"};
  json::Value v = json::parse(R"({"localPath":"/home/a","note":"{ \"z\": 1 }","path":"/x"})").value();
  json::Value kept = v;
  Blanks blanks;
  scrub(v, {.hidden_members = kHidden, .blanks = &blanks, .part = "step"});
  EXPECT_EQ(json::to_string(v), R"({"localPath":"<redacted>","note":"{ \"z\": 1 }","path":"/x"})");
  EXPECT_EQ(blanks, (Blanks{{"step", "localPath"}}));
  scrub(kept);
  EXPECT_EQ(json::to_string(kept), R"({"localPath":"/home/a","note":"{ \"z\": 1 }","path":"/x"})");
}

}  // namespace
