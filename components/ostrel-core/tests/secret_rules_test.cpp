// The redaction by place and form over the shared table of secrets and plain look-alikes.
#include "ostrel/core/secret_rules.hpp"

#include "ostrel/core/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "secret_cases.hpp"

namespace json = ostrel::core::json;
using namespace ostrel::core::redaction;
using ostrel::testing::SecretCase;

namespace {

// A case through the function its place calls for.
std::string redact_case(const SecretCase& c, Blanks& blanks) {
  if (c.place == "url") return redact_url_text(c.value, &blanks, "url");
  if (c.place == "script") return redact_text(c.value, TextKind::Code, &blanks, "script");
  if (c.place == "text" || c.place == "shell" || c.place == "sql")
    return redact_text(c.value, TextKind::Plain, &blanks, c.place);
  if (c.place == "json") {
    json::Value v{c.value};
    redact_value(v, &blanks, "body");
    return v.as_string();
  }
  return redact_named_value(c.name, c.value, &blanks, c.place);
}

TEST(SecretRules, EveryCaseOfTheSharedTable) {
  const auto cases = ostrel::testing::secret_cases(OSTREL_SOURCE_DIR);
  ASSERT_FALSE(cases.empty());
  for (const SecretCase& c : cases) {
    Blanks blanks;
    const std::string out = redact_case(c, blanks);
    if (c.plain()) {
      EXPECT_EQ(out, c.value) << describe(c);
      EXPECT_TRUE(blanks.empty()) << describe(c);
    } else {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << describe(c) << " -> " << out;
      EXPECT_NE(out.find(std::string(kRedacted)), std::string::npos) << describe(c);
      EXPECT_FALSE(blanks.empty()) << describe(c);
      // The name a value stands under is kept.
      if (!c.name.empty()) EXPECT_EQ(out.find(c.secret), std::string::npos);
    }
  }
}

TEST(SecretRules, NamesByTheirWords) {
  const char* secret[] = {"client_secret",
                          "private_token",
                          "apiKey",
                          "APIKey",
                          "X-Amz-Signature",
                          "X-Vault-Token",
                          "PRIVATE-TOKEN",
                          "Ocp-Apim-Subscription-Key",
                          "jwt",
                          "pwd",
                          "DB_PASS",
                          "MYSQL_PWD",
                          "STRIPE_KEY",
                          "sessionId",
                          "x.password",
                          "ＰＡＳＳＷＯＲＤ",
                          "Paßwort",
                          "Set-Cookie",
                          "access_token_value",
                          "key",
                          "secret_key",
                          "JSESSIONID"};
  const char* plain[] = {"max_tokens",  "tokenizer",  "token_type", "secretary", "passwordPolicy", "sessionCount",
                         "tokens_used", "keyboard",   "monkey",     "sort_key",  "publicKey",      "credential_kind",
                         "auth_method", "grant_type", "author",     "bypass",    "cookie_consent", "token_url"};
  for (const char* n : secret) EXPECT_TRUE(is_secret_name(n)) << n;
  for (const char* n : plain) EXPECT_FALSE(is_secret_name(n)) << n;
  EXPECT_EQ(name_words("XMLHttpToken_value.v2"), (std::vector<std::string>{"xml", "http", "token", "value", "v2"}));
}

// Only the value goes: the name, a scheme word, numbers, booleans and objects stay.
TEST(SecretRules, BlanksOnlyTheValue) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case texts[] = {
      {"Authorization: Bearer abc123def456", "Authorization: Bearer <redacted>"},
      {"user=amy\r\npassword=s\r\nend", "user=amy\r\npassword=<redacted>\r\nend"},
      {"Set-Cookie: sid=S; HttpOnly", "Set-Cookie: sid=<redacted>; HttpOnly"},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMII\n-----END RSA PRIVATE KEY-----\nb",
       "a\n<redacted>\n<redacted>\n<redacted>\nb"},
      {"git clone https://tok@github.com/x", "git clone https://<redacted>@github.com/x"},
      {"PASSWORD=$DB_PASS ./run", "PASSWORD=$DB_PASS ./run"},
      {"plain text\nsecond line", "plain text\nsecond line"},
  };
  for (const Case& c : texts) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
  json::Value v =
      json::parse(R"({"password":{"min":1},"pin":1234,"secret":true,"token":"{{tok}}","api_key":"k"})").value();
  Blanks blanks;
  redact_value(v, &blanks, "body");
  EXPECT_EQ(json::to_string(v),
            R"({"api_key":"<redacted>","password":{"min":1},"pin":1234,"secret":true,"token":"{{tok}}"})");
  EXPECT_EQ(blanks, (Blanks{{"body", "api_key"}}));
  EXPECT_EQ(redact_url_text("https://u:p@h/x?key=1&page=2#f"), "https://<redacted>@h/x?key=<redacted>&page=2#f");
}

}  // namespace
