// Masking of secrets in tool output: descriptors, key rules, JSON and body walks.
// Fingerprints were computed independently (FNV-1a 64 in Python, low 24 bits).
#include "ostrel/mcp/masking.hpp"

#include <string>

#include <gtest/gtest.h>

#include "ostrel/core/json.hpp"

namespace ostrel::mcp::sanitize {
namespace {

namespace json = core::json;

TEST(Masking, DescriptorOfEachKind) {
  struct Case {
    std::string_view value;
    std::string_view descriptor;
  };
  const Case cases[] = {
      {"abc", "[mask kind=opaque len=3 fp=41574b]"},
      {"", "[mask empty]"},
      {"   \t\u00a0", "[mask empty]"},
      {"  abc\n", "[mask kind=opaque len=3 fp=41574b]"},
      // A scheme word: kept as written, the fingerprint and length are of the rest.
      {"Basic dXNlcjpwYXNz", "[mask kind=basic scheme=Basic len=12 fp=a01136]"},
      {"bAsIc   dXNlcjpwYXNz ", "[mask kind=basic scheme=bAsIc len=12 fp=a01136]"},
      {"Bearer abc", "[mask kind=opaque scheme=Bearer len=3 fp=41574b]"},
      {"Token: abc", "[mask kind=opaque len=10 fp=b8cb98]"},
      {"Bearer aaa.bbb.ccc", "[mask kind=jwt scheme=Bearer len=11 fp=7566cf]"},
      {"aaa.bbb.ccc", "[mask kind=jwt len=11 fp=7566cf]"},
      {"a.b.c.d", "[mask kind=opaque len=7 fp=2bd825]"},
      {"123e4567-e89b-12d3-a456-426614174000", "[mask kind=uuid len=36 fp=2be9bf]"},
      {"123E4567-E89B-12D3-A456-426614174000", "[mask kind=uuid len=36 fp=6a511f]"},
      {"123e4567e89b12d3a456426614174000", "[mask kind=hex len=32 fp=d15ecf]"},
      {"sk_live_abcdef", "[mask kind=prefixed:sk len=14 fp=92387c]"},
      {"abcdefg_x", "[mask kind=prefixed:abcdefg len=9 fp=fe6540]"},
      {"_abcdefgh", "[mask kind=opaque len=9 fp=8113ce]"},
      {"abcdefghij_x", "[mask kind=opaque len=12 fp=da715d]"},
      {"0123456789abcde", "[mask kind=opaque len=15 fp=aa7a69]"},
      {"0123456789abcdef", "[mask kind=hex len=16 fp=ad677d]"},
      {"\u00e9\u00e9", "[mask kind=opaque len=2 fp=a5f27d]"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_secret(c.value), c.descriptor) << c.value;

  const std::string_view jwt_like[] = {"a..c", "a.b=.c", ".b.c", "a.b.c.", "a.b"};
  for (std::string_view v : jwt_like) EXPECT_EQ(mask_secret(v).find("kind=jwt"), std::string::npos) << v;
  // Short values with a prefix shape stay opaque.
  EXPECT_NE(mask_secret("sk_live").find("kind=opaque"), std::string::npos);
  EXPECT_NE(mask_secret("a.b_cdefgh").find("kind=opaque"), std::string::npos);
}

TEST(Masking, SensitiveKeysAndNames) {
  struct Case {
    std::string_view key;
    bool key_rule;
    bool name_rule;
  };
  const Case cases[] = {
      {"X-API-Key", true, true},
      {"api_key", true, true},
      {"Set-Cookie", true, true},
      {"client-secret", true, true},
      {"DATABASE_URL", true, true},
      {"credential_ref", true, true},
      {"PWD", true, true},
      {"access-token", true, true},
      {"Proxy-Authorization", true, true},
      {" token", false, true},
      {"bearer", false, true},
      {"page", false, false},
      {"SSH_PASSPHRASE", false, true},
      {"db credential", false, true},
      {"license-key", false, true},
      {"tokens_used", false, false},
      {"max_tokens", false, false},
      {"client_secret_prod", false, true},
      {"user", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_sensitive_key(c.key), c.key_rule) << c.key;
    EXPECT_EQ(is_sensitive_name(c.key), c.name_rule) << c.key;
  }
  EXPECT_TRUE(is_sensitive_variable("HOST", "@ostrel-secret:abc", false));
  EXPECT_TRUE(is_sensitive_variable("HOST", "db.local", true));
  EXPECT_TRUE(is_sensitive_variable("SSH_PASSPHRASE", "x", false));
  EXPECT_FALSE(is_sensitive_variable("HOST", "db.local", false));
}

TEST(Masking, JsonMembersAtAnyDepth) {
  auto masked = [](std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    redact_json_value(*v);
    return json::to_string(*v);
  };
  // What the kernel's rule keeps stays: a short number, a reference, an enum word.
  EXPECT_EQ(masked(R"({"password":1234,"token":"{{t}}","credentials":"include"})"),
            R"({"credentials":"include","password":1234,"token":"{{t}}"})");
  EXPECT_EQ(masked(R"({"password":12345678})"), R"({"password":")" + mask_secret("12345678") + R"("})");
  EXPECT_EQ(masked(R"({"token":""})"), R"({"token":""})");
  EXPECT_EQ(masked(R"({"secret":{"a":"x"}})"), R"({"secret":")" + mask_secret(R"({"a":"x"})") + R"("})");
  EXPECT_EQ(masked(R"({"passwords":["p1"],"rows":[{"key":"X_AUTH","value":"v"}]})"),
            R"({"passwords":")" + mask_secret(R"(["p1"])") + R"(","rows":[{"key":"X_AUTH","value":")" +
                mask_secret("v") + R"("}]})");
  EXPECT_EQ(masked(R"([{"user":"u","settings":{"Password":"abc","list":[{"apiKey":"abc"}]}}])"),
            R"([{"settings":{"Password":"[mask kind=opaque len=3 fp=41574b]","list":[{"apiKey":"[mask kind=opaque )"
            R"(len=3 fp=41574b]"}]},"user":"u"}])");
  // An object under a secret name that holds a secret goes whole.
  EXPECT_EQ(masked(R"({"auth":{"type":"basic","password":"abc"}})"),
            R"({"auth":")" + mask_secret(R"({"password":"abc","type":"basic"})") + R"("})");
  // Names only the kernel's rule flags: their text is masked, other values keep their type.
  EXPECT_EQ(masked(R"({"SSH_PASSPHRASE":"abc","isSecret":true,"tokenCount":5,"credentials":{"user":"u"}})"),
            R"({"SSH_PASSPHRASE":"[mask kind=opaque len=3 fp=41574b]","credentials":{"user":"u"},"isSecret":true,)"
            R"("tokenCount":5})");
  EXPECT_EQ(masked(R"("password")"), R"("password")");
  EXPECT_EQ(masked(R"(["abc",1,null])"), R"(["abc",1,null])");
}

// Free text by the kernel's rule: each blank the descriptor of what it stood for, the rest
// kept; a key block line by line; a text given back as shown stands for the stored one.
TEST(Masking, FreeTextBlanksAsDescriptors) {
  struct Case {
    std::string_view text;
    std::string shown;
  };
  const Case cases[] = {
      {"mysql -uroot -phunter22 app", "mysql -uroot -p" + mask_secret("hunter22") + " app"},
      {"curl -H 'Authorization: Bearer abc.def.ghi' x",
       "curl -H 'Authorization: Bearer " + mask_secret("abc.def.ghi") + "' x"},
      {"export PGPASSWORD=pg-1122; psql", "export PGPASSWORD=" + mask_secret("pg-1122") + "; psql"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\r\nAAAA\r\n-----END OPENSSH PRIVATE KEY-----\nnext",
       mask_secret("-----BEGIN OPENSSH PRIVATE KEY-----") + "\r\n" + mask_secret("AAAA") + "\r\n" +
           mask_secret("-----END OPENSSH PRIVATE KEY-----") + "\nnext"},
      {"password=<redacted> kept", "password=<redacted> kept"},
      {"token={{api_token}} and max_tokens=100", "token={{api_token}} and max_tokens=100"},
      {"[2027-01-01T00:00:00Z] step 'Deploy' done", "[2027-01-01T00:00:00Z] step 'Deploy' done"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_text(c.text), c.shown) << c.text;

  const std::string stored = "login with password=hunter22";
  const std::string shown = mask_text(stored);
  EXPECT_EQ(&unmasked_text(shown, stored), &stored);
  const std::string edited = shown + " again";
  EXPECT_EQ(&unmasked_text(edited, stored), &edited);
  const std::string plain = "no secret";
  const std::string other = "other text";
  EXPECT_EQ(&unmasked_text(other, plain), &other);
}

TEST(Masking, BodiesOfKindJsonOnly) {
  EXPECT_EQ(redact_body("{ \"b\": 1, \"token\": \"abc\" }", "json"),
            R"({"b":1,"token":"[mask kind=opaque len=3 fp=41574b]"})");
  EXPECT_EQ(redact_body("{ \"token\": \"abc\" }", "JSON"), "{ \"token\": \"abc\" }");
  EXPECT_EQ(redact_body("{ \"token\": \"abc\" }", "text"), "{ \"token\": \"abc\" }");
  EXPECT_EQ(redact_body("  {\"token\": \"abc\",}  ", "json"), "  {\"token\": \"abc\",}  ");
  EXPECT_EQ(redact_body("{\"n\": 1.50}", "json"), "{\"n\":1.50}");
}

TEST(Masking, TruncationKeepsWholeCharacters) {
  struct Case {
    std::string_view body;
    std::size_t max;
    std::string_view kept;
    bool truncated;
  };
  const Case cases[] = {
      {"abc", 3, "abc", false},
      {"abc", 5, "abc", false},
      {"abc", 2, "ab", true},
      {"abc", 0, "", true},
      {"", 0, "", false},
      {"a\u00e9", 2, "a", true},  // the limit falls inside the two-byte character
      {"a\u00e9", 3, "a\u00e9", false},
      {"a\U0001F600b", 4, "a", true},
      {"a\U0001F600b", 5, "a\U0001F600", true},
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80", true},  // stray bytes each stand alone
  };
  for (const Case& c : cases) {
    TruncatedBody out = truncate_body(c.body, c.max);
    EXPECT_EQ(out.text, c.kept) << c.body << " / " << c.max;
    EXPECT_EQ(out.truncated, c.truncated) << c.body << " / " << c.max;
  }
}

}  // namespace
}  // namespace ostrel::mcp::sanitize
