#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "ostrel/core/json.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/workspace/environment_exchange.hpp"
#include "ostrel_build_paths.hpp"
#include "secret_cases.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

namespace exchange = environment_exchange;

TEST(EnvironmentDecode, Forms) {
  ASSERT_OK_AND_ASSIGN(auto native, exchange::decode(R"({
    "format": "ostrel.environment", "version": 1, "name": "  Staging ", "exportedAt": "x",
    "variables": [
      {"key": "base", "value": "https://x", "isEnabled": false, "description": "d", "id": "ignored"},
      {"key": "db_password", "value": "v", "isSecret": false},
      {"key": "plain", "value": null, "description": 5, "enabled": false},
      {"key": "gone", "value": "kept?", "redacted": true, "type": "secret"},
      {"key": "none"}
    ]})"));
  EXPECT_EQ(native.format, "ostrel");
  EXPECT_EQ(native.name, "Staging");
  ASSERT_EQ(native.variables.size(), 5u);
  const auto& v = native.variables;
  EXPECT_EQ(v[0].key, "base");
  EXPECT_EQ(v[0].value, "https://x");
  EXPECT_FALSE(v[0].is_enabled);
  EXPECT_EQ(v[0].description, "d");
  EXPECT_EQ(v[0].id, std::nullopt);
  EXPECT_FALSE(v[0].is_secret);
  EXPECT_TRUE(v[1].is_secret);  // sensitive name wins over "isSecret": false
  EXPECT_EQ(v[2].value, "");
  EXPECT_TRUE(v[2].is_enabled);  // "enabled" is the Postman key
  EXPECT_EQ(v[2].description, std::nullopt);
  EXPECT_EQ(v[3].value, "");
  EXPECT_TRUE(v[3].is_secret);
  EXPECT_EQ(v[4].value, "");
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].sort_order, static_cast<std::int64_t>(i));

  ASSERT_OK_AND_ASSIGN(auto postman, exchange::decode(R"({
    "_postman_variable_scope": "environment", "name": "P", "format": "ostrel.environment", "version": 2,
    "values": [
      {"key": "port", "value": 8080},
      {"key": "flag", "value": true, "enabled": false},
      {"key": "big", "value": 1.50e+3},
      {"key": "X-API-Key", "value": "k"},
      {"key": "Refresh-Token", "value": "r", "isEnabled": false},
      {"key": "t", "value": "s", "type": "secret"}
    ]})"));
  EXPECT_EQ(postman.format, "postman");
  const auto& p = postman.variables;
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0].value, "8080");
  EXPECT_EQ(p[1].value, "true");
  EXPECT_FALSE(p[1].is_enabled);
  EXPECT_EQ(p[2].value, "1.50e+3");
  EXPECT_TRUE(p[3].is_secret);
  EXPECT_TRUE(p[4].is_secret);
  EXPECT_TRUE(p[4].is_enabled);  // "isEnabled" is the native key
  EXPECT_TRUE(p[5].is_secret);
}

TEST(EnvironmentDecode, Refusals) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message;  // empty: any Serialization message
  };
  const std::string unsupported = "unsupported environment format or version";
  const Case cases[] = {
      {R"({"format":"ostrel.environment","version":2,"name":"n","variables":[]})", ErrorKind::Validation, unsupported},
      {R"({"format":"Ostrel.Environment","version":1,"name":"n","variables":[]})", ErrorKind::Validation, unsupported},
      {R"({"format":"ostrel.environment","version":1.0,"name":"n","variables":[]})", ErrorKind::Validation,
       unsupported},
      {R"({"format":"ostrel.environment","version":"1","name":"n","variables":[]})", ErrorKind::Validation,
       unsupported},
      {R"({"_postman_variable_scope":"globals","name":"n","values":[]})", ErrorKind::Validation, unsupported},
      {R"([{"format":"ostrel.environment","version":1}])", ErrorKind::Validation, unsupported},
      {R"({"format":"ostrel.environment","version":1,"variables":[]})", ErrorKind::Validation,
       "missing environment name"},
      {R"({"format":"ostrel.environment","version":1,"name":3,"variables":{}})", ErrorKind::Validation,
       "missing environment name"},
      {R"({"format":"ostrel.environment","version":1,"name":"n","values":[]})", ErrorKind::Validation,
       "invalid environment variables"},
      {R"({"format":"ostrel.environment","version":1,"name":"n","variables":["key"]})", ErrorKind::Validation,
       "invalid variable key"},
      {R"({"_postman_variable_scope":"environment","name":"n","values":[{"key":1}]})", ErrorKind::Validation,
       "invalid variable key"},
      {R"({"format":"ostrel.environment","version":1,"name":"n","variables":[{"key":"a","value":8080}]})",
       ErrorKind::Validation, "environment variable value must be a string"},
      {R"({"format":"ostrel.environment","version":1,"name":"n","variables":[{"key":"a","value":true}]})",
       ErrorKind::Validation, "environment variable value must be a string"},
      {R"({"_postman_variable_scope":"environment","name":"n","values":[{"key":"a","value":[1]}]})",
       ErrorKind::Validation, "environment variable value must be a string"},
      {R"({"_postman_variable_scope":"environment","name":"  ","values":[]})", ErrorKind::Validation,
       "environment name cannot be empty"},
      {R"({"_postman_variable_scope":"environment","name":"n","values":[{"key":"Host"},{"key":"host"}]})",
       ErrorKind::Validation, "duplicate workspace variable key: host"},
      {R"({"_postman_variable_scope":"environment","name":"n","values":[{"key":" "}]})", ErrorKind::Validation,
       "variable key cannot be empty"},
      {"\xEF\xBB\xBF{\"_postman_variable_scope\":\"environment\",\"name\":\"n\",\"values\":[]}",
       ErrorKind::Serialization, ""},
      {"{} {}", ErrorKind::Serialization, ""},
      {std::string(5000, '[') + std::string(5000, ']'), ErrorKind::Serialization, ""},
  };
  for (const auto& c : cases) {
    auto r = exchange::decode(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 120);
    EXPECT_EQ(r.error().kind(), c.kind) << c.text.substr(0, 120);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().text(), c.message) << c.text.substr(0, 120);
    }
  }
}

TEST(EnvironmentDecode, SizeAndCountLimits) {
  const std::string head = R"({"_postman_variable_scope":"environment","name":"n","values":[)";
  auto entries = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += "{\"key\":\"k" + std::to_string(i) + "\",\"value\":\"v\"}";
    }
    return out;
  };
  ASSERT_OK_AND_ASSIGN(auto full, exchange::decode(head + entries(10000) + "]}"));
  EXPECT_EQ(full.variables.size(), 10000u);
  EXPECT_EQ(full.variables.back().sort_order, 9999);
  auto over = exchange::decode(head + entries(10001) + "]}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "too many environment variables");

  std::string exact = head + "]}";
  exact += std::string(exchange::kMaxFileBytes - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 10'485'760u);
  EXPECT_TRUE(exchange::decode(exact));
  auto large = exchange::decode(exact + " ");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(large.error().text(), "environment import file is too large");
}

TEST(EnvironmentDecode, SensitiveKeys) {
  for (const char* key :
       {"password", "db_password", "Client-Secret", "ssh_passphrase", "X-API-Key", "Refresh-Token", "access_token",
        "githubToken", "authorization", "Cookie", " token ", "pass", "jwt", "DB_PASS",
        // The one name rule of every export: runs ending in a secret word, and a secret word
        // followed by words that say which one.
        "PGPASSWORD", "MYSQLPASSWORD", "dbpassword", "githubtoken", "SLACKTOKEN", "appsecret", "API_KEY_2", "token_v2",
        "api_keys", "Private Key", "LICENSE-KEY", "client_secret_prod", "PASSWORD_DB"}) {
    EXPECT_TRUE(exchange::sensitive(key)) << key;
  }
  // Counts, limits and properties of a secret stay plain.
  for (const char* key : {"", "base_url", "user", "keyboard", "pin", "otp_length", "region", "tokenizer", "tokens",
                          "secretary", "token_type", "max_tokens", "token_expiry", "token_count", "tokens_used"}) {
    EXPECT_FALSE(exchange::sensitive(key)) << key;
  }
}

WorkspaceEnvironmentVariable env_var(std::string key, std::string value, bool secret = false, bool enabled = true,
                                     std::optional<std::string> description = std::nullopt) {
  return {.key = std::move(key),
          .value = std::move(value),
          .is_secret = secret,
          .is_enabled = enabled,
          .description = std::move(description)};
}

WorkspaceEnvironment sample_environment() {
  WorkspaceEnvironment e;
  e.name = "Staging";
  e.variables = {env_var("baseUrl", "https://x", false, true, "root"), env_var("secret", "s3", true),
                 env_var("api_token", "t", false, false), env_var("plain", "hello \"world\"")};
  return e;
}

TEST(EnvironmentWrite, NativeAndPostmanDocuments) {
  ASSERT_OK_AND_ASSIGN(auto native, exchange::write_environment(sample_environment(), "ostrel"));
  EXPECT_EQ(native.file_name, "environment.ostrel.json");
  EXPECT_EQ(native.media_type, "application/json");
  EXPECT_EQ(native.content, R"({
  "format": "ostrel.environment",
  "name": "Staging",
  "variables": [
    {
      "description": "root",
      "isEnabled": true,
      "isSecret": false,
      "key": "baseUrl",
      "redacted": false,
      "value": "https://x"
    },
    {
      "description": null,
      "isEnabled": true,
      "isSecret": true,
      "key": "secret",
      "redacted": true,
      "value": ""
    },
    {
      "description": null,
      "isEnabled": false,
      "isSecret": true,
      "key": "api_token",
      "redacted": true,
      "value": ""
    },
    {
      "description": null,
      "isEnabled": true,
      "isSecret": false,
      "key": "plain",
      "redacted": false,
      "value": "hello \"world\""
    }
  ],
  "version": 1
})");
  ASSERT_OK_AND_ASSIGN(auto postman, exchange::write_environment(sample_environment(), "postman"));
  EXPECT_EQ(postman.file_name, "environment.postman.json");
  auto doc = core::json::parse(postman.content).value();
  EXPECT_EQ(doc.find("_postman_variable_scope")->as_string(), "environment");
  const auto& values = doc.find("values")->as_array();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(core::json::to_string(values[1]),
            R"({"description":null,"enabled":true,"key":"secret","redacted":true,"type":"secret","value":""})");
  EXPECT_EQ(
      core::json::to_string(values[0]),
      R"({"description":"root","enabled":true,"key":"baseUrl","redacted":false,"type":"default","value":"https://x"})");

  WorkspaceEnvironment empty;
  empty.name = "Empty";
  ASSERT_OK_AND_ASSIGN(auto empty_doc, exchange::write_environment(empty, "postman"));
  EXPECT_EQ(empty_doc.content,
            "{\n  \"_postman_variable_scope\": \"environment\",\n  \"name\": \"Empty\",\n  \"values\": []\n}");
  EXPECT_TRUE(exchange::decode(empty_doc.content).value().variables.empty());

  for (const char* word : {"Postman", " ostrel", "json", ""}) {
    auto r = exchange::write_environment(sample_environment(), word);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(r.error().text(), "unsupported environment export format");
  }
}

// Both forms over the shared table of secrets and plain look-alikes: every variable case
// (and every named value of the table, as a variable) leaves no secret in the file, and each
// plain one comes back as it was.
TEST(EnvironmentWrite, SharedSecretTableInBothForms) {
  const auto cases = ostrel::testing::secret_cases(OSTREL_SOURCE_DIR);
  WorkspaceEnvironment e;
  e.name = "Table";
  std::vector<const ostrel::testing::SecretCase*> used;
  for (const auto& c : cases) {
    if (c.place != "variable" && c.place != "header" && c.place != "query" && c.place != "form") continue;
    // Keys are made unique in front, where the rule does not look.
    e.variables.push_back(env_var("v" + std::to_string(used.size()) + "_" + c.name, c.value));
    used.push_back(&c);
  }
  for (const char* format : {"ostrel", "postman"}) {
    ASSERT_OK_AND_ASSIGN(auto written, exchange::write_environment(e, format));
    std::vector<ostrel::testing::SecretCase> secrets;
    for (const auto* c : used) secrets.push_back(*c);
    ostrel::testing::expect_no_secret(written.content, secrets);
    ASSERT_OK_AND_ASSIGN(auto back, exchange::decode(written.content));
    ASSERT_EQ(back.variables.size(), used.size());
    for (std::size_t i = 0; i < used.size(); ++i) {
      // Every plain value comes back, under a name holding a secret word too ("max_tokens",
      // "token_expiry"), and is not marked secret.
      if (used[i]->plain()) {
        EXPECT_EQ(back.variables[i].value, used[i]->value) << describe(*used[i]);
        EXPECT_FALSE(back.variables[i].is_secret) << describe(*used[i]);
      }
    }
  }
}

// A description goes through the text rule: its secret leaves, is named, and the rest stays.
TEST(EnvironmentWrite, DescriptionsLoseTheirSecrets) {
  WorkspaceEnvironment e;
  e.name = "Ops";
  e.variables = {env_var("host", "db", false, true, "use DB_PASSWORD=descenvpw-1 and https://ops:descenvwiki-2@wiki/x"),
                 env_var("region", "eu", false, true, "plain words")};
  for (const char* format : {"ostrel", "postman"}) {
    ASSERT_OK_AND_ASSIGN(auto written, exchange::write_environment(e, format));
    EXPECT_EQ(written.content.find("descenvpw-1"), std::string::npos) << written.content;
    EXPECT_EQ(written.content.find("descenvwiki-2"), std::string::npos);
    EXPECT_NE(written.content.find("plain words"), std::string::npos);
    EXPECT_EQ(written.blanked, std::vector<std::string>{"Ops \u203a host \u203a description"});
    ASSERT_OK_AND_ASSIGN(auto back, exchange::decode(written.content));
    EXPECT_EQ(back.variables[0].value, "db");
    EXPECT_EQ(back.variables[0].description, "use DB_PASSWORD=<redacted> and https://<redacted>@wiki/x");
  }
}

TEST(EnvironmentWrite, RoundTripsThroughBothForms) {
  for (const char* format : {"ostrel", "postman"}) {
    ASSERT_OK_AND_ASSIGN(auto written, exchange::write_environment(sample_environment(), format));
    ASSERT_OK_AND_ASSIGN(auto back, exchange::decode(written.content));
    EXPECT_EQ(back.format, format);
    EXPECT_EQ(back.name, "Staging");
    const auto source = sample_environment().variables;
    ASSERT_EQ(back.variables.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      bool redacted = source[i].is_secret || exchange::sensitive(source[i].key);
      EXPECT_EQ(back.variables[i].key, source[i].key);
      EXPECT_EQ(back.variables[i].value, redacted ? "" : source[i].value);
      EXPECT_EQ(back.variables[i].is_secret, redacted);
      EXPECT_EQ(back.variables[i].is_enabled, source[i].is_enabled);
      EXPECT_EQ(back.variables[i].description, source[i].description);
    }
  }
}

TEST(EnvironmentFile, SizeIsCheckedBeforeReading) {
  testing::TempDir dir;
  auto sized = [&](const std::string& name, std::uintmax_t size) {
    auto path = dir / name;
    { std::ofstream touch(path); }
    std::filesystem::resize_file(path, size);
    return path;
  };
  auto big = exchange::read_file(sized("big.json", exchange::kMaxFileBytes + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(big.error().text(), "environment import file is too large");
  // Far too large files are refused just as fast: nothing is read.
  EXPECT_EQ(exchange::read_file(sized("huge.json", std::uintmax_t{1} << 40)).error().text(),
            "environment import file is too large");
  ASSERT_OK_AND_ASSIGN(auto exact, exchange::read_file(sized("exact.json", exchange::kMaxFileBytes)));
  EXPECT_EQ(exact.size(), exchange::kMaxFileBytes);
  auto missing = exchange::read_file(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

class EnvironmentExchangeTest : public EngineTest {};

TEST_F(EnvironmentExchangeTest, ExportFindsALiveEnvironmentAndPreviewFlagsConflicts) {
  std::string env = add_environment(main_id, "Staging");
  auto secret = input("secret", "s3");
  secret.is_secret = true;
  set_environment_variables(main_id, env, {input("b", "2"), secret, input("a", "1")});
  ASSERT_OK_AND_ASSIGN(auto exported, exchange::export_environment(*service, main_id, env, "ostrel"));
  ASSERT_OK_AND_ASSIGN(auto decoded, exchange::decode(exported.content));
  ASSERT_EQ(decoded.variables.size(), 3u);
  EXPECT_EQ(decoded.variables[0].key, "b");  // list order
  EXPECT_EQ(decoded.variables[1].value, "");
  EXPECT_EQ(exchange::export_environment(*service, main_id, "nowhere", "ostrel").error().text(),
            "workspace environment");
  EXPECT_EQ(exchange::export_environment(*service, "nowhere", env, "ostrel").error().text(), "workspace");
  EXPECT_EQ(exchange::export_environment(*service, main_id, env, "yaml").error().text(),
            "unsupported environment export format");

  std::string content =
      R"({"_postman_variable_scope":"environment","name":" STAGING ","values":[{"key":"token","value":"t","enabled":false},{"key":"u","value":"v"}]})";
  ASSERT_OK_AND_ASSIGN(auto preview, exchange::import_preview(*service, main_id, content));
  EXPECT_EQ(
      core::json::to_string(preview),
      R"({"content":)" +
          [&] {
            std::string s;
            core::json::write_string(s, content);
            return s;
          }() +
          R"(,"preview":{"conflict":true,"format":"postman","name":"STAGING","variables":[)"
          R"({"isEnabled":false,"isSecret":true,"key":"token"},{"isEnabled":true,"isSecret":false,"key":"u"}],)"
          R"("warnings":["environmentCopy","secretExport"]}})");
  exec("UPDATE workspace_environments SET deleted_at = 'x' WHERE id = ?1", {env});
  ASSERT_OK_AND_ASSIGN(preview, exchange::import_preview(*service, main_id, content));
  EXPECT_FALSE(preview.find("preview")->find("conflict")->as_bool());
}

// ---------------------------------------------------------------- Postman's own runner

std::string newman_path() {
  if (const char* explicit_path = std::getenv("OSTREL_NEWMAN")) return explicit_path;
  return (std::filesystem::path(OSTREL_SOURCE_DIR) / "build" / "node" / "node_modules" / ".bin" / "newman").string();
}

TEST(EnvironmentNewman, PostmanRunsWithAnExportedEnvironment) {
  const std::string newman = newman_path();
  if (!std::filesystem::exists(newman)) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "newman is missing: " << newman;
    GTEST_SKIP() << "newman is not installed (scripts/test.sh installs it): " << newman;
  }
  httplib::Server server;
  server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    core::json::Value echo = core::json::Value::object();
    echo.insert("v", req.get_param_value("v"));
    echo.insert("auth", req.get_header_value("X-Auth"));
    res.set_content(core::json::to_string(echo), "application/json");
  });
  server.set_keep_alive_timeout(1);  // an idle kept-alive connection holds stop() up this long
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });

  WorkspaceEnvironment environment;
  environment.name = "Loopback";
  environment.variables = {env_var("baseUrl", "http://127.0.0.1:" + std::to_string(port)), env_var("plain", "hello"),
                           env_var("api_token", "never-exported"), env_var("off", "disabled", false, false)};
  auto written = exchange::write_environment(environment, "postman");
  ASSERT_TRUE(written);

  testing::TempDir dir;
  testing::write_text_file(dir / "environment.postman.json", written->content);
  testing::write_text_file(dir / "collection.json", R"({
  "info": {"name": "ostrel environment check", "schema": "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
  "item": [{
    "name": "echo",
    "request": {"method": "GET", "header": [{"key": "X-Auth", "value": "{{api_token}}"}], "url": "{{baseUrl}}/echo?v={{plain}}"},
    "event": [{"listen": "test", "script": {"type": "text/javascript", "exec": [
      "pm.test('status', function () { pm.response.to.have.status(200); });",
      "pm.test('plain value', function () { pm.expect(pm.response.json().v).to.eql('hello'); });",
      "pm.test('secret blanked', function () { pm.expect(pm.environment.get('api_token')).to.eql(''); });",
      "pm.test('secret not sent', function () { pm.expect(pm.response.json().auth).to.eql(''); });",
      "pm.test('name', function () { pm.expect(pm.environment.name).to.eql('Loopback'); });"
    ]}}]
  }]
})");
  std::string command = "'" + newman + "' run '" + (dir / "collection.json").string() + "' -e '" +
                        (dir / "environment.postman.json").string() + "' --reporters cli --color off > '" +
                        (dir / "newman.log").string() + "' 2>&1";
  int status = std::system(command.c_str());
  server.stop();
  thread.join();
  std::string log = testing::read_file(dir / "newman.log");
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("secret blanked"), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel::workspace
