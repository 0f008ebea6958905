// Secret detection and masking rules.
#include "ostrel/core/redaction.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"

namespace json = ostrel::core::json;
using namespace ostrel::core::redaction;

namespace {

struct BoolCase {
  std::string input;
  bool expected;
};

struct TextCase {
  std::string input;
  std::string expected;
};

struct PairCase {
  std::string input;
  std::string expected;
  bool redacted;
};

// Each case through a redactor that gives the text and whether it masked anything.
void expect_pair_cases(std::pair<std::string, bool> (*redact)(std::string_view), const std::vector<PairCase>& cases) {
  for (const auto& c : cases) {
    auto [text, redacted] = redact(c.input);
    EXPECT_EQ(text, c.expected) << c.input.substr(0, 80);
    EXPECT_EQ(redacted, c.redacted) << c.input.substr(0, 80);
  }
}

std::string nested(int levels, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels - 1; ++i) s += "[";
  s += inner;
  for (int i = 0; i < levels - 1; ++i) s += "]";
  return s;
}

}  // namespace

TEST(Redaction, SensitiveKeysAreSecretNames) {
  const std::vector<BoolCase> cases = {
      {"  Authorization\t", true},
      {"X-API-KEY", true},
      {"cookie", true},
      {"Proxy-Authorization", true},
      {"x-auth-token", true},
      {"PASSWD", true},
      {"access_token", true},
      {"Refresh_Token", true},
      {"private_key", true},
      {"api_key", true},
      {"license_key", true},
      {"\xC2\xA0token\xE3\x80\x80", true},  // no-break space and ideographic space are White_Space
      {"token\xC2\x85", true},  // NEL too
      {"", false},
      {"   ", false},
      // The one name rule: a secret word with words around it that say which one.
      {"Bearer-Token", true},
      {"passphrase", true},
      {"client_secret", true},
      {"x_api_key", true},
      {"apiKey", true},
      {"PASSWORD_DB", true},
      {"\xEF\xBC\xB4OKEN", true},  // a fullwidth letter reads as its letter
      {"token_type", false},
      {"max_tokens", false},
      {"key", false},  // weak: its value decides
      // Text that is no name.
      {"https://example.com/?token", false},
      {"user[password]", false},
      {"login failed password", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_key(c.input), c.expected) << c.input;
}

// Log and diagnostics fields: the key words, and keys holding a name word anywhere, in any
// case and spelling; the key rule of exports, history and sync stays as narrow as it was.
TEST(Redaction, SensitiveLogFieldsAreSecretNames) {
  const std::vector<BoolCase> cases = {
      {"dbPassword", true},
      {"PASSWD_FILE", false},  // a file's path
      {"client_secret", true},
      {"x_session_token", true},
      {"TokenCount", false},
      {"apiKey", true},
      {"my_api_key", true},
      {"Ocp-Api-Key", true},
      {"proxyAuthorization", true},
      {"set-cookie", true},
      {"awsCredentials", true},
      {" Authorization ", true},
      {"x-api-key", true},
      {"license_key", true},
      {"private_key", true},
      {"access_token", true},
      {"pass word", true},
      {"sshPassphrase", true},
      {"ssh_private_key", true},
      {"licenseKey", true},
      {"api key", true},
      {"key", false},
      {"credential_kind", false},  // the keychain events' kind of credential, never the credential
      {"credentialKind", false},
      {"auth_method", false},  // the SSH events' kind of authentication
      {"database_path", false},
      {"", false},
      {"pw", true},
      {"auth", true},
      {"session", true},
      {"sessionId", true},
      {"SESSION_ID", true},
      {"bearer", true},
      {"authToken", true},
      {"OAuth2Token", true},
      {"APIKey", true},
      {"dbpassword", true},
      {"accesstoken", true},
      {"cookies", true},
      {"user_secrets", true},
      {"tokenizer", false},
      {"tokenizer_model", false},
      {"author", false},
      {"authority", false},
      {"secretary", false},
      {"passage", false},
      {"keyboard", false},
      {"row_count", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_log_field(c.input), c.expected) << c.input;
  // Logs, exports, history and sync read names alike.
  for (std::string_view key : {"dbPassword", "client_secret", "apiKey", "awsCredentials", "TokenCount"}) {
    EXPECT_EQ(is_sensitive_key(key), is_sensitive_log_field(key)) << key;
  }
}

// Secrets written into free text are found by their form; the text around them stays.
TEST(Redaction, SecretsInTextAreHiddenByTheirForm) {
  const std::vector<TextCase> cases = {
      {"sent with Authorization: Bearer eyJhbGciOi.abc-_~+/=", "sent with Authorization: <redacted>"},
      {"retry with bearer abc123, then stop", "retry with bearer <redacted>, then stop"},
      {"header [Basic dXNlcjpwYXNz] sent", "header [Basic <redacted>] sent"},
      {"BASIC QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "BASIC <redacted>"},
      // A word that only reads like a scheme keeps what follows.
      {"basic checks passed; flagbearer x", "basic checks passed; flagbearer x"},
      {"Bearer", "Bearer"},
      {"connect postgres://app:s3cret@db:5432/app and mysql://root:pw@h/x failed",
       "connect postgres://app:<redacted>@db:5432/app and mysql://root:<redacted>@h/x failed"},
      {"see https://example.test/docs?page=2", "see https://example.test/docs?page=2"},
      {"login token=abc123&page=2 pw=hunter2; sessionId=s-1, auth='x'",
       "login token=<redacted>&page=2 pw=<redacted>; sessionId=<redacted>, auth='<redacted>'"},
      {"tokenizer=bpe page_token_count=3 author=me", "tokenizer=bpe page_token_count=3 author=me"},
      {"X-Api-Key: k-123\nnext line", "X-Api-Key: <redacted>\nnext line"},
      {"elapsed 12:30:05 at host:22", "elapsed 12:30:05 at host:22"},
      // What is hidden already stays as it is.
      {"token=<redacted> url ?token=%3Credacted%3E Bearer <redacted>",
       "token=<redacted> url ?token=%3Credacted%3E Bearer <redacted>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets_in_text(c.input), c.expected) << c.input;
}

TEST(Redaction, SensitiveLogLinesContainALogLineWord) {
  const std::vector<BoolCase> cases = {
      {"Cookie: session=abc", true},
      {"  my PASSWORD is", true},
      {"passphrase for key", true},
      {"PROXY-AUTHORIZATION: Basic x", true},
      {"X-Auth-Token: 1", true},
      {"set token=abc", false},
      {"secret=abc", false},
      {"passwd=abc", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_log_line(c.input), c.expected) << c.input;
}

TEST(Redaction, SensitiveFlowNamesIgnoreSpacesHyphensAndUnderscores) {
  const std::vector<BoolCase> cases = {
      {"API Key", true},     {"my-token", true},    {"Client_Secret", true}, {"db_password_2", true},
      {"Private Key", true}, {"LICENSE-KEY", true}, {"PASS WORD", true},     {"user credentials", true},
      {"pass.word", false},  {"pass\tword", false}, {"key", false},          {"region", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_flow_name(c.input), c.expected) << c.input;
}

TEST(Redaction, SensitiveWorkspaceVariables) {
  EXPECT_TRUE(is_sensitive_workspace_variable("region", "@ostrel-secret:cred/123", false));
  EXPECT_FALSE(is_sensitive_workspace_variable("region", "@OSTREL-REF/cred/123", false));
  EXPECT_TRUE(is_sensitive_workspace_variable("region", "eu-west-1", true));
  EXPECT_TRUE(is_sensitive_workspace_variable("Api_Key", "x", false));
  EXPECT_FALSE(is_sensitive_workspace_variable("region", "eu-west-1", false));
  // The one name rule: plain counts and limits stay plain.
  EXPECT_TRUE(is_sensitive_workspace_variable("client_secret_prod", "x", false));
  EXPECT_FALSE(is_sensitive_workspace_variable("max_tokens", "4096", false));
  EXPECT_FALSE(is_sensitive_workspace_variable("token_expiry", "3600", false));
}

TEST(Redaction, JsonBodies) {
  const std::string deep127 = nested(127, R"({"password":"x"})");
  const std::vector<PairCase> cases = {
      {R"({"b":1,"password":"p","a":[{"token":null}]})",
       R"({"a":[{"token":"<redacted>"}],"b":1,"password":"<redacted>"})", true},
      {R"({ "password" : "<redacted>", "x": 1 })", R"({ "password" : "<redacted>", "x": 1 })", false},
      {"  {\"a\": 1}  ", "  {\"a\": 1}  ", false},
      {"not json", "not json", false},
      {"", "", false},
      {" \n ", " \n ", false},
      {R"({"n":1.50,"e":1e3,"big":123456789012345678901234567890,"Token":[1,{"x":2}]})",
       R"({"Token":"<redacted>","big":123456789012345678901234567890,"e":1e3,"n":1.50})", true},
      {R"({"password":"a","password":"b","s":"\u0001\/é\u2028"})",
       "{\"password\":\"<redacted>\",\"s\":\"\\u0001/é\u2028\"}", true},
      {R"([{"cookie":{"deep":{"password":"x"}}},"token"])", R"([{"cookie":"<redacted>"},"token"])", true},
      // A BOM makes the body non-JSON; the member is still masked, the rest kept as it was.
      {"\xEF\xBB\xBF{\"token\":1, \"a\":2}", "\xEF\xBB\xBF{\"token\":\"<redacted>\", \"a\":2}", true},
      {deep127, nested(127, R"({"password":"<redacted>"})"), true},
      // Member names are read with their escapes; a sensitive word as a value or inside a
      // string is no member, and a body without a sensitive member comes back as it was.
      {R"({ "pass\u0077ord" : 1 })", R"({"password":"<redacted>"})", true},
      {R"({"a\"b":1, "note" : "password", "s": "\"token\": 1"})",
       R"({"a\"b":1, "note" : "password", "s": "\"token\": 1"})", false},
  };
  expect_pair_cases(redact_json_body, cases);
}

// The walk over JSON-like text that the masking and the taking back share: each sensitive
// member's name as read with its escapes and its value's bytes; a member inside another's value
// is not reached, and a sensitive word in a string or a value is no member.
TEST(Redaction, SensitiveMembersOfJsonLikeText) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;
  };
  const std::vector<Case> cases = {
      {R"({"a": 1, "password" : "p w" , "Token":{{t}},})", {{"password", R"("p w")"}, {"Token", "{{t}}"}}},
      {R"({"pass\u0077ord":s3cr3t} trailing)", {{"password", "s3cr3t"}}},
      {"{\"token\":\t[1, \"]\", {\"secret\": 2}] ,\"cookie\":\n\"c\\\"d\"",
       {{"token", R"([1, "]", {"secret": 2}])"}, {"cookie", R"("c\"d")"}}},
      // Cut short: the value runs to the end; a colon at the end has no value.
      {R"({"a":{"token":"s3)", {{"token", R"("s3)"}}},
      {R"({"password" : {"x":["s)", {{"password", R"({"x":["s)"}}},
      {R"({"password":)", {{"password", ""}}},
      {R"({"password": , "token":1})", {{"password", ""}, {"token", "1"}}},
      // An escape the parser refuses leaves the name as written.
      {R"({"pass\word":1,"token\q":2})", {}},
      {R"(Send {"user": "u", "token": "t0k"} as "text": {"token": "two"})",
       {{"token", R"("t0k")"}, {"token", R"("two")"}}},
      {R"({"note":"password", "s": "\"token\": 1", "a\"b":1, "password_hint":"x"})", {}},
      {R"("password")", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::string, std::string>> found;
    SensitiveMembers members(c.text);
    while (auto m = members.next()) {
      ASSERT_LE(m->value_begin, m->value_end);
      ASSERT_LE(m->value_end, c.text.size());
      found.emplace_back(m->name, c.text.substr(m->value_begin, m->value_end - m->value_begin));
    }
    EXPECT_EQ(found, c.members);
    EXPECT_FALSE(members.next());
    EXPECT_EQ(has_sensitive_member_name(c.text), !c.members.empty());
  }
}

TEST(Redaction, JsonValueIsEditedInPlace) {
  auto v = json::parse(R"({"items":[{"token":"a"},{"token":"<redacted>"}],"Authorization ":{"k":[1]},"ok":"x"})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(redact_json_value(*v));
  EXPECT_EQ(json::to_string(*v),
            R"({"Authorization ":"<redacted>","items":[{"token":"<redacted>"},{"token":"<redacted>"}],"ok":"x"})");
  EXPECT_FALSE(redact_json_value(*v));  // nothing left to change

  json::Value ordered = json::Value::ordered_object();
  ordered.insert("z", "1");
  ordered.insert("secret", 5);
  EXPECT_TRUE(redact_json_value(ordered));
  EXPECT_EQ(json::to_string(ordered), R"({"z":"1","secret":"<redacted>"})");

  json::Value scalar("password");
  EXPECT_FALSE(redact_json_value(scalar));
}

TEST(Redaction, KeyValueRecords) {
  struct Header {
    std::string key;
    std::string value;
    bool enabled;
  };
  std::vector<Header> headers = {
      {"Accept", "json", true}, {" authorization ", "Bearer x", false}, {"X-Api-Key", "k", true}};
  auto out = redact_key_values(
      headers, [](const Header& h) -> const std::string& { return h.key; },
      [](Header& h) -> std::string& { return h.value; });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].value, "json");
  EXPECT_EQ(out[1].key, " authorization ");
  EXPECT_EQ(out[1].value, "<redacted>");
  EXPECT_FALSE(out[1].enabled);
  EXPECT_EQ(out[2].value, "<redacted>");
}

TEST(Redaction, UrlQueries) {
  const std::vector<TextCase> cases = {
      {"https://api.example.com/v1?token=abc&x=1#frag", "https://api.example.com/v1?token=%3Credacted%3E&x=1#frag"},
      {"https://example.com/?a&b=c d", "https://example.com/?a=&b=c+d"},
      {"https://example.com/path", "https://example.com/path"},
      {"HTTPS://EXAMPLE.com/A B", "HTTPS://EXAMPLE.com/A B"},  // no query: not re-serialised
      {"not a url", "not a url"},
      {"https://example.com/path?", "https://example.com/path?"},
      {"https://example.com/?&&#f", "https://example.com/?#f"},
      {"HTTPS://Example.com/?Token=1&page=2", "https://example.com/?Token=%3Credacted%3E&page=2"},
      {"http://[::1/?token=s3cr3t&x=1#token=keep", "http://[::1/?token=%3Credacted%3E&x=1#token=keep"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_query(c.input), c.expected) << c.input;
}

TEST(Redaction, UrlPasswordsForDisplay) {
  const std::vector<TextCase> cases = {
      {"postgres://admin:hunter2@db.example.com:5432/app", "postgres://admin:<redacted>@db.example.com:5432/app"},
      {"postgres://admin:hun:ter2@db/app", "postgres://admin:<redacted>@db/app"},
      {"postgres://:hunter2@db/app", "postgres://:<redacted>@db/app"},
      {"postgres://admin@db/app", "postgres://admin@db/app"},
      {"postgres://admin:@db/app", "postgres://admin:@db/app"},
      {"no scheme:pw@host", "no scheme:pw@host"},
      {"postgres://admin:pw", "postgres://admin:pw"},
      // A password holding "@" is hidden whole; at signs after the authority stay.
      {"postgres://admin:p@ss@db/app@x?y=@", "postgres://admin:<redacted>@db/app@x?y=@"},
      {"postgres://admin:pa/ss@db/app", "postgres://admin:<redacted>@db/app"},
      {"postgres://admin@db:5432/app", "postgres://admin@db:5432/app"},
      {"x://@", "x://@"},
      {"://:@", "://:@"},
      {"://a:b@", "://a:<redacted>@"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_password_for_display(c.input), c.expected) << c.input;
}

TEST(Redaction, ConnectionStrings) {
  const std::vector<TextCase> cases = {
      {"Server=db;User Id=sa;Password=secret;", "Server=db;User Id=sa;Password=<redacted>;"},
      {"Server=db; Password =secret", "Server=db; Password =<redacted>"},
      {"mysql://root:hunter2@db:3306/app?password=topsecret&ssl=true",
       "mysql://root:<redacted>@db:3306/app?password=%3Credacted%3E&ssl=true"},
      {"localhost:5432;Password=secret", "localhost:5432;Password=<redacted>"},
      {"127.0.0.1:5432;Password=secret", "127.0.0.1:5432;Password=<redacted>"},
      {"jdbc:sqlserver://db:1433;databaseName=app;password=secret",
       "jdbc:sqlserver://db:1433;databaseName=app;password=<redacted>"},
      {"postgres://u:s3cr3t@host:badport/db", "postgres://u:<redacted>@host:badport/db"},
      {"Server=db;Database=app", "Server=db;Database=app"},
      {";;=;token=;", ";;=;token=<redacted>;"},
      // A masked query value ends at the next "&" or ";"; the pairs after it stay.
      {"Server=a?token=1;Password=pw;Database=app", "Server=a?token=%3Credacted%3E;Password=<redacted>;Database=app"},
      {"postgres://u:p@host:bad/a?token=1;Password=pw;Database=app&ssl=1",
       "postgres://u:<redacted>@host:bad/a?token=%3Credacted%3E;Password=%3Credacted%3E;Database=app&ssl=1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_connection_string(c.input), c.expected) << c.input;
}

TEST(Redaction, ShellCommands) {
  const std::vector<PairCase> cases = {
      {"export API_KEY=abc", "<redacted>", true},
      {"ls -la", "ls -la", false},
      {"echo MyToken", "<redacted>", true},
      {"psql $DATABASE_URL", "<redacted>", true},
      {"curl -H 'X-Api-Key: 1' host", "<redacted>", true},
      {"ssh-keygen -f private-key", "<redacted>", true},
      {"", "", false},
  };
  expect_pair_cases(redact_shell_command, cases);
}

TEST(Redaction, SensitiveLines) {
  const std::vector<PairCase> cases = {
      {"GET / HTTP/1.1\r\nPassword: x\r\n", "GET / HTTP/1.1\n<redacted>\n", true},
      {"", "", false},
      {"a\n\n", "a\n\n", false},
      {"\n", "\n", false},
      {"cookie=1", "<redacted>", true},
      {"a\rcookie\rb\nc", "<redacted>\nc", true},
      {"ok\r", "ok\r", false},
      {"token: 1\nAuthorization: x", "token: 1\n<redacted>", true},
  };
  expect_pair_cases(redact_sensitive_lines, cases);
}

// Input the strict parsers refuse must not hand the secret back either.
TEST(Redaction, MalformedInputNeverReturnsTheSecret) {
  const std::string secret = "s3cr3t";
  const std::vector<std::string> bodies = {
      R"({"password":"s3cr3t",})",
      R"({"password":"s3cr3t")",
      R"({"a":[{"token":"s3cr3t")",
      R"({"password" : {"x":["s3cr3t"]}, )",
      R"({"pass\u0077ord":"s3cr3t",})",
      R"({"password":s3cr3t})",
      R"({"password":"s3cr3t\)",
      R"({"password":"s3cr3t"} trailing)",
      nested(128, R"({"password":"s3cr3t"})"),
      nested(5000, R"({"a":{"token":"s3cr3t"}})"),
  };
  for (const auto& body : bodies) {
    auto [text, redacted] = redact_json_body(body);
    EXPECT_EQ(text.find(secret), std::string::npos) << body.substr(0, 80);
    EXPECT_TRUE(redacted) << body.substr(0, 80);
  }
  // Refused text without a sensitive member comes back as it was.
  EXPECT_EQ(redact_json_body(R"({"a":"b",})").first, R"({"a":"b",})");
  EXPECT_EQ(redact_json_body(R"({"password":)").first, R"({"password":)");

  const std::vector<std::string> urls = {
      "http://[::1/?token=s3cr3t",     "http://exa mple.com/?password=s3cr3t", "https://user@/?access_token=s3cr3t",
      "example.com/path?token=s3cr3t", "http://h:99999/?a=1&Token=s3cr3t#x",
  };
  for (const auto& u : urls) {
    EXPECT_EQ(redact_url_query(u).find(secret), std::string::npos) << u;
    EXPECT_EQ(redact_connection_string(u).find(secret), std::string::npos) << u;
  }
  const std::vector<std::string> connection_strings = {
      "postgres://user:s3cr3t@",
      "postgres://user:s3cr3t@host:bad/db?sslmode=x",
      "postgres://user:s3cr3t@[::1/db",
      "postgres://u:p@host:bad/db?password=s3cr3t",
      "Server=x;Password=s3cr3t",
      "Server=x;Password=s3cr3t?x=1",
      "mysql://root:s3cr3t@db?password=s3cr3t",
  };
  for (const auto& c : connection_strings) EXPECT_EQ(redact_connection_string(c).find(secret), std::string::npos) << c;
}

// Arbitrary bytes must neither crash nor throw.
TEST(Redaction, ArbitraryInputIsHandled) {
  const std::vector<std::string> pieces = {
      "http://", "postgres://", "u:",    "p@",       "@",      "[",  "]",   "::1", "?",         "#",
      "&",       "=",           "token", "password", ";",      "%",  "%zz", "%FF", "\xFF",      "\xC3",
      "\"",      "{",           "}",     ":",        ",",      "[",  "\\",  "é",   " ",         "\r\n",
      "\0",      "0x7f.",       "xn--",  "Bearer ",  "basic ", "pw", "'",   "Id",  "<redacted>"};
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::string input;
    int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) input += pieces[rng() % pieces.size()];
    EXPECT_NO_THROW({
      redact_url_query(input);
      redact_url_password_for_display(input);
      redact_connection_string(input);
      redact_json_body(input);
      redact_sensitive_lines(input);
      redact_shell_command(input);
      is_sensitive_key(input);
      is_sensitive_flow_name(input);
      is_sensitive_log_field(input);
    }) << input;
    // A text already hidden by its form holds nothing more to hide.
    const std::string once = redact_secrets_in_text(input);
    EXPECT_EQ(redact_secrets_in_text(once), once) << input;
  }
}
