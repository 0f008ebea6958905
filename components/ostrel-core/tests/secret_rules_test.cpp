// The redaction by place and form over the shared table of secrets and plain look-alikes.
#include "ostrel/core/secret_rules.hpp"

#include "ostrel/core/redaction.hpp"
#include "ostrel/core/scrub.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ostrel_build_paths.hpp"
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
  if (c.place == "variable") {
    if (!is_secret_variable(c.name, c.value, false)) return c.value;
    blanks.push_back({"variable", c.name});
    return std::string(kRedacted);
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
      EXPECT_TRUE(shows_redaction_mark(out)) << describe(c);
      EXPECT_FALSE(blanks.empty()) << describe(c);
      // The name a value stands under is kept.
      if (!c.name.empty()) EXPECT_EQ(out.find(c.secret), std::string::npos);
    }
  }
}

// A blank written by a stand-in: the stand-in is handed exactly the text the blank covers
// (each line of a block apart), so giving it back rebuilds the text; anything else in its place
// leaves no secret.
TEST(SecretRules, StandInsAreHandedWhatTheyBlank) {
  for (const SecretCase& c : ostrel::testing::secret_cases(OSTREL_SOURCE_DIR, {"text", "shell", "sql", "script"})) {
    const TextKind kind = c.place == "script" ? TextKind::Code : TextKind::Plain;
    EXPECT_EQ(redact_text_with(c.value, kind, [](std::string_view s) { return std::string(s); }), c.value)
        << describe(c);
    std::vector<std::string> handed;
    const std::string out = redact_text_with(c.value, kind, [&](std::string_view s) {
      handed.emplace_back(s);
      return std::string("#");
    });
    if (c.plain()) {
      EXPECT_EQ(out, c.value) << describe(c);
      EXPECT_TRUE(handed.empty()) << describe(c);
    } else {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << describe(c) << " -> " << out;
      EXPECT_FALSE(handed.empty()) << describe(c);
      for (const std::string& h : handed) EXPECT_EQ(h.find('\n'), std::string::npos) << describe(c);
    }
  }
}

TEST(SecretRules, NamesByTheirWords) {
  const char* secret[] = {
      "client_secret", "private_token", "apiKey", "APIKey", "X-Amz-Signature", "X-Vault-Token", "PRIVATE-TOKEN",
      "Ocp-Apim-Subscription-Key", "jwt", "pwd", "DB_PASS", "MYSQL_PWD", "STRIPE_KEY", "sessionId", "x.password",
      "ＰＡＳＳＷＯＲＤ", "Paßwort", "Set-Cookie", "access_token_value", "key", "secret_key", "JSESSIONID",
      "PGPASSWORD", "dbpassword", "githubtoken", "appsecret", "DBPASS", "mysqlpwd", "API_KEY_2", "token_v2",
      "X-Hub-Signature-256", "passwords", "apiKeys", "refresh_tokens", "Authentication", "privateKeyPem",
      // A secret word followed by words that say which secret it is.
      "PASSWORD_DB", "PASSWORD__DB", "password_prod", "API_KEY_PROD", "client_secret_prod", "access_token_prod",
      "token_github", "SECRET_KEY_BASE", "passwordAdmin", "X_AUTH", "ClientSecret", "auth_token_header",
      "code_verifier", "mot_de_passe", "wachtwoord", "parola_chiave", "пароль", "密码", "数据库密码", "パスワード",
      "hasło", "ŞİFRE", "Kennwort"};
  const char* plain[] = {"max_tokens", "tokenizer", "token_type", "secretary", "passwordPolicy", "sessionCount",
                         "tokens_used", "keyboard", "monkey", "sort_key", "publicKey", "credential_kind", "auth_method",
                         "grant_type", "author", "bypass", "cookie_consent", "token_url", "compass", "keyId", "tokens",
                         "X-Signature-Version",
                         // Words that name a property of the secret, after it or before it.
                         "password_hint", "password_policy", "token_count", "token_expiry", "token_expires_at",
                         "max_token", "min_password_length", "password_reset_url", "token_endpoint_auth_method",
                         "session_timeout", "key_name", "cookie_consent", "signature_algorithm", "secret_name",
                         "email_confirmation", "passwordless", "passport", "X-Token-Expiry"};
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
      // Only {{name}} is resolved by the program: "$X" under a secret name is a literal.
      {"PASSWORD=$DB_PASS ./run", "PASSWORD=<redacted> ./run"},
      {"PASSWORD=\"{{db_pass}}\" ./run", "PASSWORD=\"{{db_pass}}\" ./run"},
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

namespace {

// Each form read by its own grammar: only the value goes, and the text still reads as its kind
// (the python3 check below parses each output by the kind's own parser).
struct GrammarCase {
  const char* kind;
  const char* in;
  const char* out;
};

constexpr GrammarCase kGrammars[] = {
    {"yaml", "db:\n  password: |\n    s3cr3t-a\n    s3cr3t-b\n  user: ann\n",
     "db:\n  password: |\n    <redacted>\n    <redacted>\n  user: ann\n"},
    {"yaml", "password: >-\n  folded-1\n\n  folded-2\nuser: ann\n",
     "password: >-\n  <redacted>\n\n  <redacted>\nuser: ann\n"},
    {"yaml", "env:\n  - name: DB_PASSWORD\n    value: k8s-pw1\n  - name: MODE\n    value: prod\n",
     "env:\n  - name: DB_PASSWORD\n    value: <redacted>\n  - name: MODE\n    value: prod\n"},
    {"yaml", "env:\n- name: API_TOKEN\n  value: \"k8s-tok1\"\n", "env:\n- name: API_TOKEN\n  value: \"<redacted>\"\n"},
    {"graphql", "query Q($apiKey: String = \"gql-1\", $n: Int = 3) {\n  me(key: $apiKey) { id }\n}\n",
     "query Q($apiKey: String = \"<redacted>\", $n: Int = 3) {\n  me(key: $apiKey) { id }\n}\n"},
    {"graphql", "query Q($password: String! = \"gql-2\") { a }", "query Q($password: String! = \"<redacted>\") { a }"},
    {"ini", "[client]\npassword = ini-pw 1\nuser = ann\n", "[client]\npassword = <redacted>\nuser = ann\n"},
    {"ini", "[db]\nhost=db\npasswd=ini-pw2\n", "[db]\nhost=db\npasswd=<redacted>\n"},
    {"env", "APP_SECRET=\"line-1\nline-2\"\nAPP_NAME=demo\n", "APP_SECRET=\"<redacted>\n<redacted>\"\nAPP_NAME=demo\n"},
    {"env", "export PGPASSWORD=pg-1\nexport PGHOST=db\n", "export PGPASSWORD=<redacted>\nexport PGHOST=db\n"},
    {"xml", "<c><add key=\"ApiKey\" value=\"x-1\"/><add key=\"Mode\" value=\"on\"/></c>",
     "<c><add key=\"ApiKey\" value=\"&lt;redacted&gt;\"/><add key=\"Mode\" value=\"on\"/></c>"},
    {"xml", "<beans><property name=\"password\">x-2</property><property name=\"url\">u</property></beans>",
     "<beans><property name=\"password\">&lt;redacted&gt;</property><property name=\"url\">u</property></beans>"},
    {"xml", "<a><token><![CDATA[x-7]]></token></a>", "<a><token><![CDATA[<redacted>]]></token></a>"},
    {"xml", "<m><entry key=\"password\">x-3</entry></m>", "<m><entry key=\"password\">&lt;redacted&gt;</entry></m>"},
    {"xml", "<c><Connection user=\"u\" password=\"x-5\"/></c>",
     "<c><Connection user=\"u\" password=\"&lt;redacted&gt;\"/></c>"},
    {"xml", "<p><a href=\"https://ann:x-6@wiki.example.com/\">wiki</a></p>",
     "<p><a href=\"https://&lt;redacted&gt;@wiki.example.com/\">wiki</a></p>"},
    {"xml", "<f><input type=\"password\" name=\"pw\" value=\"x-4\"/></f>",
     "<f><input type=\"password\" name=\"pw\" value=\"&lt;redacted&gt;\"/></f>"},
    {"form", "user%5Bname%5D=ann&user%5Bpassword%5D=f-1&x=1", "user%5Bname%5D=ann&user%5Bpassword%5D=<redacted>&x=1"},
    {"form", "user[name]=ann&user[password]=f-2&x=1", "user[name]=ann&user[password]=<redacted>&x=1"},
};

TEST(SecretRules, FormsReadByTheirGrammar) {
  for (const GrammarCase& c : kGrammars) EXPECT_EQ(redact_text(c.in), c.out) << c.kind << ": " << c.in;
  const struct {
    const char* in;
    const char* out;
  } others[] = {
      {"machine h.example.com login ann password n-1\n", "machine h.example.com login ann password <redacted>\n"},
      {"machine h\n  login ann\n  password n-2\n", "machine h\n  login ann\n  password <redacted>\n"},
      {"redis-cli -h cache -a r-1 ping", "redis-cli -h cache -a <redacted> ping"},
      {"htpasswd -b -c /etc/.htpasswd ann h-1 && echo ok", "htpasswd -b -c /etc/.htpasswd ann <redacted> && echo ok"},
      {"htpasswd -nb ann h-2", "htpasswd -nb ann <redacted>"},
      {"2024-01-01 WARN retrying with password = log-1 for ann",
       "2024-01-01 WARN retrying with password = <redacted> for ann"},
      {"see //ops:ns-1@wiki.example.com/page", "see //<redacted>@wiki.example.com/page"},
      {"// a comment: see me@example.com", "// a comment: see me@example.com"},
      {"Reset your password: https://example.com/reset", "Reset your password: https://example.com/reset"},
      {"SELECT * FROM users WHERE password = ?", "SELECT * FROM users WHERE password = ?"},
  };
  for (const auto& c : others) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
  const struct {
    const char* in;
    const char* out;
  } scripts[] = {
      {"pm.request.headers['X-Api-Key'] = 's-1';", "pm.request.headers['X-Api-Key'] = '<redacted>';"},
      {"headers[\"Authorization\"] = \"Bearer s-2-abcdefgh\";", "headers[\"Authorization\"] = \"Bearer <redacted>\";"},
      {"const key = 's-3abc1';", "const key = '<redacted>';"},
      {"const auth = `Bearer ${token}`;", "const auth = `Bearer ${token}`;"},
      {"const c = `session=${pm.cookies.get('session')}`;", "const c = `session=${pm.cookies.get('session')}`;"},
      {"const key = 'Enter';", "const key = 'Enter';"},
      {"const url = `https://${user}:${pass}@db.example.com/x`;",
       "const url = `https://${user}:${pass}@db.example.com/x`;"},
      {"const k = 'SG.abcdefghijk.lmnopqrstuv';", "const k = '<redacted>';"},
  };
  for (const auto& c : scripts) EXPECT_EQ(redact_text(c.in, TextKind::Code), c.out) << c.in;
  const struct {
    const char* in;
    const char* out;
  } urls[] = {
      {"https://hooks.slack.com/services/T0/B0/abcdefgh12345678", "https://hooks.slack.com/services/<redacted>"},
      {"https://api.telegram.org/bot12345:AAbbCCddEEff/sendMessage",
       "https://api.telegram.org/bot<redacted>/sendMessage"},
      {"https://discord.com/api/webhooks/1234/abcdefghijkl", "https://discord.com/api/webhooks/<redacted>"},
      {"https://a.example.com/cb#access_token=t-1&state=s", "https://a.example.com/cb#access_token=<redacted>&state=s"},
      {"https://a.example.com/x?page=1#section-2", "https://a.example.com/x?page=1#section-2"},
      {"https://a.example.com/x?api%5Fkey=k-1&page=2", "https://a.example.com/x?api%5Fkey=<redacted>&page=2"},
      {"https://{{user}}:{{password}}@a.example.com/", "https://{{user}}:{{password}}@a.example.com/"},
      {"https://a.example.com/?next=https%3A%2F%2Fann%3Ae-1%40in.example.com%2F",
       "https://a.example.com/?next=https%3A%2F%2F<redacted>%40in.example.com%2F"},
  };
  for (const auto& c : urls) EXPECT_EQ(redact_url_text(c.in), c.out) << c.in;
}

// Each output of the grammar table and of the shared table's texts, read by its kind's parser,
// reads as its input does: the same structure, the blanked values "<redacted>".
TEST(SecretRules, GrammarOutputsParseLikeTheirInputs) {
  std::vector<ostrel::testing::Reparsed> texts;
  for (const GrammarCase& c : kGrammars) texts.push_back({c.kind, c.in, redact_text(c.in)});
  for (const SecretCase& c : ostrel::testing::secret_cases(OSTREL_SOURCE_DIR)) {
    if (c.kind.empty()) continue;
    Blanks blanks;
    texts.push_back({c.kind, c.value, redact_case(c, blanks)});
  }
  ostrel::testing::expect_parse_alike(OSTREL_SOURCE_DIR, texts);
}

}  // namespace
