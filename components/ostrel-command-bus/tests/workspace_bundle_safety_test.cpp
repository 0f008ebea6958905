// Bundle safety: reference texts, the line and value scrubbers, sanitizing a whole bundle
// and the preview's issues.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel_build_paths.hpp"
#include "secret_cases.hpp"
#include "workspace_bundle/safety.hpp"
#include "workspace_bundle/schema_io.hpp"
#include "workspace_bundle_support.hpp"

namespace ostrel::bus::workspace_bundle::testing {
namespace {

using safety::is_reference_text;
using safety::scrub_text;

TEST(WorkspaceBundleSafety, ReferenceTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"{{token}}", true},
      {"Bearer {{token}}", true},
      // Only a variable's name between the braces: letters, digits, "_", "-" and ".".
      {"{{db.pass-1_x}}", true},
      {"{{}}", false},
      {"{{ spaced name }}", false},
      {"{{$guid}}", false},
      {"${/steps/login/output/token}", true},
      {"Bearer ${/inputs/key}", true},
      {"{{a}}{{b}}", false},
      {"{{a}} tail", false},
      {" {{a}}", false},
      {"bearer {{a}}", false},
      {"${inputs}", false},
      {"${/a}}", false},
      {"{{a}}}", false},
      {"{", false},
      {"plain", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_reference_text(text), expected) << text;
}

TEST(WorkspaceBundleSafety, ScrubTextReplacesSecretLinesAndKeepsEndings) {
  const std::pair<const char*, const char*> cases[] = {
      // A PEM private-key block between other lines, CRLF endings kept.
      {"key:\r\n-----BEGIN RSA PRIVATE KEY-----\r\nMIIEow\r\nAAAA\r\n-----END RSA PRIVATE KEY-----\r\nafter\r\n",
       "key:\r\n<redacted>\r\n<redacted>\r\n<redacted>\r\n<redacted>\r\nafter\r\n"},
      // The marker lines match in any case; an unclosed block runs to the end.
      {"a\n-----begin private key-----\nb\nc", "a\n<redacted>\n<redacted>\n<redacted>"},
      // A public key block is no secret.
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
      {"const password = 'hunter2';\nlet x = 1;\n", "const password = '<redacted>';\nlet x = 1;\n"},
      {"const password = '{{pw}}';\n", "const password = '{{pw}}';\n"},  // a reference is no secret
      {"{{password}}  \n", "{{password}}  \n"},
      {"Bearer {{x-auth-token}}\r\n", "Bearer {{x-auth-token}}\r\n"},
      {"Authorization: Bearer {{tok}}\r\n", "Authorization: Bearer {{tok}}\r\n"},
      {"Authorization: Bearer abc123def456\r\n", "Authorization: Bearer <redacted>\r\n"},
      {"x @ostrel-secret:abc", "x <redacted>"},
      {"my token is here\n", "my token is here\n"},  // a name word without ':' or '='
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(scrub_text(text), expected) << text;
}

TEST(WorkspaceBundleSafety, ScrubValues) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"key":"Authorization","value":"Bearer abc","enabled":true},)"
       R"({"key":"Authorization","value":"{{auth}}","enabled":true},{"key":"Accept","value":"json","enabled":true}])",
       R"([{"enabled":true,"key":"Authorization","value":"Bearer <redacted>"},)"
       R"({"enabled":true,"key":"Authorization","value":"{{auth}}"},{"enabled":true,"key":"Accept","value":"json"}])"},
      {R"({"localPath":"/home/u/f","sqlitePath":7,"filePath":"${/steps/a/path}"})",
       R"({"filePath":"${/steps/a/path}","localPath":"<redacted>","sqlitePath":7})"},
      {R"({"password":{"$ref":"/inputs/pw","token":"x"},"apiKey":"k"})",
       R"({"apiKey":"<redacted>","password":{"$ref":"/inputs/pw","token":"<redacted>"}})"},
      // JSON inside a string keeps its text when nothing in it is secret; else it comes back
      // compact and sorted.
      {R"({"body":"{ \"b\": 1, \"a\": [1.50] }","n":"42","q":"\"password=1\""})",
       R"({"body":"{ \"b\": 1, \"a\": [1.50] }","n":"42","q":"\"password=<redacted>\""})"},
      {R"({"body":"{\"password\":\"x\"}","script":"a\npassword=1\n"})",
       R"({"body":"{\"password\":\"<redacted>\"}","script":"a\npassword=<redacted>\n"})"},
  };
  for (const auto& [input, expected] : cases) {
    auto value = json::parse(input);
    ASSERT_TRUE(value) << input;
    safety::scrub(*value);
    EXPECT_EQ(json::to_string(*value), expected) << input;
  }
}

// A bundle with secrets in every place the sanitizer cleans.
std::string secret_bundle() {
  const std::string request = with(
      kRequest,
      R"({"authJson":"{\"type\":\"bearer\",\"token\":\"canary-auth\"}","url":"https://api.test/a?api_key=canary-url",)"
      R"("headers":[{"key":"Authorization","value":"Bearer {{tok}}","enabled":true},)"
      R"({"key":"X-Api-Key","value":"canary-header","enabled":true}],)"
      R"("body":"{\"password\":\"canary-body\",\"user\":\"u\"}","bodyKind":"json",)"
      R"("settingsJson":"{ \"timeoutMs\": 5 }","preRequestScript":"const password = 'canary-script';\nrun();",)"
      R"("postResponseScript":"-----BEGIN PRIVATE KEY-----\r\ncanary-pem\r\n-----END PRIVATE KEY-----\r\n"})");
  const std::string step = with(kStep, R"({"configJson":{"remotePath":"/tmp/f","token":"canary-step"}})");
  return bundle_text(
      R"({"variables":[{"id":"v1","key":"apiToken","value":{"kind":"plain","value":"canary-var"},"isSecret":false,)"
      R"("isEnabled":true,"description":null,"sortOrder":0},)"
      R"({"id":"v2","key":"host","value":{"kind":"plain","value":"@ostrel-secret:canary-ref"},"isSecret":false,)"
      R"("isEnabled":true,"description":null,"sortOrder":1},)"
      R"({"id":"v3","key":"region","value":{"kind":"plain","value":"eu"},"isSecret":false,)"
      R"("isEnabled":true,"description":"was DB_PASSWORD=canary-description","sortOrder":2},)"
      R"({"id":"v4","key":"dbpassword","value":{"kind":"plain","value":"canary-joined"},"isSecret":false,)"
      R"("isEnabled":true,"description":null,"sortOrder":3}],)"
      R"("environmentVariables":[{"id":"e1","environmentId":"n1","key":"db","value":{"kind":"plain",)"
      R"("value":"canary-env"},"isSecret":true,"isEnabled":true,"description":null,"sortOrder":0}],)"
      R"("requests":[)" +
      request + R"(],"connections":[)" + std::string(kSqliteConnection) + R"(],"sshSteps":[)" + step +
      R"(],"savedSql":[{"id":"q1","connectionId":null,"catalog":null,"schema":null,"name":"Q",)"
      R"("sql":"select 1;\n-- password=canary-sql\n"}],)"
      R"("flows":[{"id":"f1","name":"F","inputs":[{"name":"apiKey","type":"string","required":false,)"
      R"("default":"canary-input","secret":false,"description":null},{"name":"region","type":"json",)"
      R"("required":false,"default":{"token":"canary-default"},"secret":false,"description":null},)"
      R"({"name":"notify","type":"string","required":false,)"
      R"("default":"https://hooks.slack.com/services/T0/B0/canaryhook12345","secret":false,)"
      R"("description":"posts with token=canary-input-description"}],)"
      R"("steps":[{"id":"s","name":"n","timeoutMs":1,"kind":"action","action":{"capability":"api",)"
      R"("resourceId":"r","arguments":{"password":"canary-flow","user":"${/inputs/region}"}}}]}],)"
      R"("apiTemplates":[{"entityId":"r1","field":"headers","pointer":"/0/value","value":"Bearer {{tok}}"}]})");
}

TEST(WorkspaceBundleSafety, SanitizeLeavesNoSecretLookingValue) {
  auto parsed = schema::read_text<schema::WorkspaceBundle>(secret_bundle());
  ASSERT_TRUE(parsed) << parsed.error().message;
  auto bundle = std::move(*parsed);
  ASSERT_OK(safety::sanitize(bundle));

  const std::string text = schema::to_pretty_text(bundle);
  EXPECT_EQ(text.find("canary"), std::string::npos) << text;

  EXPECT_TRUE(bundle.variables[0].is_secret);
  EXPECT_EQ(bundle.variables[0].value, core::domain::SnapshotVariableValue::secret_redacted());
  EXPECT_TRUE(bundle.variables[1].is_secret);
  EXPECT_FALSE(bundle.variables[2].is_secret);
  EXPECT_EQ(bundle.variables[2].value.value, "eu");
  EXPECT_EQ(bundle.variables[2].description, "was DB_PASSWORD=<redacted>");
  EXPECT_TRUE(bundle.variables[3].is_secret);  // its name's letters hold "password"

  const auto& r = bundle.requests[0];
  EXPECT_EQ(r.headers[0].value, "Bearer {{tok}}");  // restored from the template list
  EXPECT_EQ(r.settings_json, R"({"timeoutMs":5})");
  EXPECT_EQ(r.pre_request_script, "const password = '<redacted>';\nrun();");
  EXPECT_EQ(r.post_response_script, "<redacted>\r\n<redacted>\r\n<redacted>\r\n");

  const auto& c = bundle.connections[0];
  EXPECT_FALSE(c.host || c.port);
  const auto* database = c.config.database();
  ASSERT_NE(database, nullptr);
  EXPECT_FALSE(database->database_name || database->username || database->ssl_mode);

  EXPECT_EQ(json::to_string(bundle.ssh_steps[0].config_json),
            R"({"localPath":"{{local_path}}","remotePath":"/tmp/f","token":"<redacted>"})");
  EXPECT_FALSE(bundle.flows[0].inputs[0].default_value.has_value());
  ASSERT_TRUE(bundle.flows[0].inputs[1].default_value.has_value());
  EXPECT_EQ(json::to_string(*bundle.flows[0].inputs[1].default_value), R"({"token":"<redacted>"})");
  EXPECT_EQ(json::to_string(*bundle.flows[0].inputs[2].default_value),
            R"("https://hooks.slack.com/services/<redacted>")");
  EXPECT_EQ(bundle.flows[0].inputs[2].description, "posts with token=<redacted>");

  // A sanitized bundle is a fixed point.
  auto again = bundle;
  ASSERT_OK(safety::sanitize(again));
  EXPECT_EQ(schema::to_pretty_text(again), text);
}

// The shared table of secrets and plain look-alikes in every place of a bundle: requests,
// variables, task steps and saved SQL.
TEST(WorkspaceBundleSafety, SanitizeOverTheSharedSecretTable) {
  const auto cases = ostrel::testing::secret_cases(OSTREL_SOURCE_DIR);
  json::Value requests = json::Value::array();
  json::Value variables = json::Value::array();
  json::Value steps = json::Value::array();
  json::Value saved = json::Value::array();
  auto rows = [](const std::string& name, const std::string& value) {
    json::Value row = json::Value::object();
    row.insert("enabled", true);
    row.insert("key", name);
    row.insert("value", value);
    json::Value list = json::Value::array();
    list.push_back(std::move(row));
    return list;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = "x" + std::to_string(i);
    json::Value r = json::parse(kRequest).value();
    r.insert("id", id);
    r.insert("name", id);
    r.insert("sortOrder", static_cast<long long>(i));
    if (c.place == "header") {
      r.insert("headers", rows(c.name, c.value));
    } else if (c.place == "query") {
      r.insert("query", rows(c.name, c.value));
    } else if (c.place == "url") {
      r.insert("url", c.value);
    } else if (c.place == "json" || c.place == "text") {
      r.insert("body", c.value);
      r.insert("bodyKind", c.place);
    } else if (c.place == "form") {
      r.insert("body", json::to_string(rows(c.name, c.value)));
      r.insert("bodyKind", "form-urlencoded");
    } else if (c.place == "script") {
      r.insert("preRequestScript", c.value);
    } else if (c.place == "variable") {
      json::Value v = json::parse(R"({"isSecret":false,"isEnabled":true,"description":null})").value();
      v.insert("id", id);
      v.insert("key", c.name);
      v.insert("sortOrder", static_cast<long long>(i));
      json::Value value = json::Value::object();
      value.insert("kind", "plain");
      value.insert("value", c.value);
      v.insert("value", std::move(value));
      variables.push_back(std::move(v));
      continue;
    } else if (c.place == "shell") {
      json::Value step = json::parse(kStep).value();
      step.insert("id", id);
      step.insert("name", id);
      step.insert("stepType", "command");
      step.insert("position", static_cast<long long>(i));
      json::Value config = json::Value::object();
      config.insert("command", c.value);
      step.insert("configJson", std::move(config));
      steps.push_back(std::move(step));
      continue;
    } else if (c.place == "sql") {
      json::Value q = json::parse(R"({"connectionId":null,"catalog":null,"schema":null,"name":"Q"})").value();
      q.insert("id", id);
      q.insert("name", id);
      q.insert("sql", c.value);
      saved.push_back(std::move(q));
      continue;
    } else {
      continue;
    }
    requests.push_back(std::move(r));
  }
  json::Value members = json::Value::object();
  members.insert("requests", std::move(requests));
  members.insert("variables", std::move(variables));
  members.insert("sshSteps", std::move(steps));
  members.insert("savedSql", std::move(saved));
  auto parsed = schema::read_text<schema::WorkspaceBundle>(bundle_text(json::to_string(members)));
  ASSERT_TRUE(parsed) << parsed.error().message;
  auto bundle = std::move(*parsed);
  std::vector<safety::BundleBlank> blanked;
  ASSERT_OK(safety::sanitize(bundle, &blanked));
  ostrel::testing::expect_no_secret(schema::to_pretty_text(bundle), cases);

  // Each secret is named under its record, no plain look-alike is.
  std::map<std::string, std::vector<std::string>> named;
  for (const auto& b : blanked) named[b.kind + " " + b.name].push_back(safety::describe(b));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = "x" + std::to_string(i);
    std::string record;
    if (c.place == "variable") {
      record = "variable " + c.name;
    } else if (c.place == "shell") {
      record = "task step " + id;
    } else if (c.place == "sql") {
      record = "saved SQL " + id;
    } else if (c.place == "header" || c.place == "query" || c.place == "url" || c.place == "json" ||
               c.place == "text" || c.place == "form" || c.place == "script") {
      record = "request " + id;
    } else {
      continue;
    }
    const auto found = named.find(record);
    const std::size_t count = found == named.end() ? 0 : found->second.size();
    if (c.plain()) {
      EXPECT_EQ(count, 0U) << describe(c) << ": " << (count ? found->second.front() : "");
    } else {
      EXPECT_GE(count, 1U) << describe(c);
    }
  }

  // Each plain look-alike is where it was, as it was, in the bundle read back from its file.
  auto reread = schema::read_text<schema::WorkspaceBundle>(schema::to_pretty_text(bundle));
  ASSERT_TRUE(reread) << reread.error().message;
  bundle = std::move(*reread);
  auto text_of = [&](const std::string& id, const ostrel::testing::SecretCase& c) -> std::string {
    for (const auto& r : bundle.requests) {
      if (r.id != id) continue;
      if (c.place == "header") return r.headers.at(0).value;
      if (c.place == "query") return r.query.at(0).value;
      if (c.place == "url") return r.url;
      if (c.place == "script") return r.pre_request_script.value_or("");
      return r.body.value_or("");
    }
    for (const auto& v : bundle.variables) {
      if (v.id == id) return v.value.value;
    }
    for (const auto& s : bundle.ssh_steps) {
      if (s.id == id) return s.config_json.find("command")->as_string();
    }
    for (const auto& q : bundle.saved_sql) {
      if (q.id == id) return q.sql;
    }
    return "<missing>";
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (!c.plain() || c.place == "log" || c.place == "settings") continue;
    if (c.place == "form") {
      EXPECT_NE(text_of("x" + std::to_string(i), c).find(c.value), std::string::npos) << describe(c);
    } else {
      EXPECT_EQ(text_of("x" + std::to_string(i), c), c.value) << describe(c);
    }
  }
  // Each body of a known grammar, blanked or not, reads by its own parser as it did.
  std::vector<ostrel::testing::Reparsed> bodies;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].kind.empty())
      bodies.push_back({cases[i].kind, cases[i].value, text_of("x" + std::to_string(i), cases[i])});
  }
  ostrel::testing::expect_parse_alike(OSTREL_SOURCE_DIR, bodies);
}

TEST(WorkspaceBundleSafety, SanitizeRefusals) {
  const std::pair<std::string, const char*> cases[] = {
      {bundle_text(R"({"sshSteps":[)" + with(kStep, R"({"configJson":[1]})") + "]}"),
       "validation error: WORKSPACE_BUNDLE_INVALID"},
      {bundle_text(R"({"sshSteps":[)" + with(kStep, R"({"configJson":"{}"})") + "]}"),
       "validation error: WORKSPACE_BUNDLE_INVALID"},
      {bundle_text(R"({"requests":[)" + with(kRequest, R"({"settingsJson":"{\"timeoutMs\":-1}"})") + "]}"),
       "validation error: WORKSPACE_BUNDLE_INVALID"},
      {bundle_text(R"({"requests":[)" + with(kRequest, R"({"settingsJson":"nope"})") + "]}"),
       "validation error: WORKSPACE_BUNDLE_INVALID"},
      {bundle_text(R"({"apiTemplates":[{"entityId":"r9","field":"auth","pointer":"","value":"{{a}}"}]})"),
       "validation error: WORKSPACE_BUNDLE_INVALID"},
  };
  for (const auto& [text, expected] : cases) {
    auto bundle = schema::read_text<schema::WorkspaceBundle>(text);
    ASSERT_TRUE(bundle) << text;
    EXPECT_EQ(message_of(safety::sanitize(*bundle)), expected) << text;
  }
}

TEST(WorkspaceBundleSafety, PreviewListsIssuesInOrder) {
  const std::string password_ssh = with(
      kSshConnection, R"({"id":"p1","name":"Pw box","config":{"kind":"ssh","username":"u","authMethod":"password"}})");
  const std::string postgres =
      with(kSqliteConnection,
           R"({"id":"g1","name":"PG","config":{"kind":"database","driver":"postgres","databaseName":null,)"
           R"("username":null,"sslMode":null,"readOnly":false}})");
  const std::string multipart =
      with(kRequest,
           R"({"id":"r2","name":"Upload","bodyKind":"multipart-form-data",)"
           R"("body":"[{\"type\":\"file\",\"id\":\"a\",\"enabled\":true,\"key\":\"f\",\"fileName\":\"x.txt\"}]"})");
  const std::string redacted =
      with(kRequest, R"({"url":"https://api.test/?k=%3CREDACTED%3E","headers":[{"key":"A","value":"<redacted>",)"
                     R"("enabled":true}],"postResponseScript":"<redacted>"})");
  const std::string download = with(kStep, R"({"id":"s2","name":"Pull","stepType":"download"})");
  const std::string command =
      with(kStep, R"({"id":"s3","name":"Run","stepType":"command","configJson":{"command":"<redacted>"}})");
  auto bundle = bundle_of(
      R"({"workspace":{"id":"w","name":"Team","environmentType":"  PROD "},)"
      R"("variables":[{"id":"v1","key":"pw","value":{"kind":"secretRedacted"},"isSecret":true,"isEnabled":true,)"
      R"("description":"was <redacted>","sortOrder":0}],)"
      R"("environmentVariables":[{"id":"e1","environmentId":"n1","key":"t","value":{"kind":"secretRedacted"},)"
      R"("isSecret":true,"isEnabled":true,"description":"<redacted>","sortOrder":0},)"
      R"({"id":"e2","environmentId":"n1","key":"u","value":{"kind":"plain","value":"x"},)"
      R"("isSecret":false,"isEnabled":true,"description":"plain words","sortOrder":1}],)"
      R"("collections":[{"id":"c1","name":"C","description":"key %3Credacted%3E"}],)"
      R"("sshTasks":[{"id":"t1","name":"Deploy","description":"runs <redacted>","sortOrder":0}],)"
      R"("connections":[)" +
      password_ssh + "," + std::string(kSshConnection) + "," + std::string(kSqliteConnection) + "," + postgres +
      R"(],"requests":[)" + redacted + "," + multipart + R"(],"sshSteps":[)" + std::string(kStep) + "," + download +
      "," + command +
      R"(],"savedSql":[{"id":"q1","connectionId":null,"catalog":null,"schema":null,"name":"Q","sql":"<redacted>"}],)"
      R"("flows":[{"id":"f1","name":"F","inputs":[{"name":"a","type":"json","required":false,"default":"<redacted>",)"
      R"("secret":false,"description":null}],"steps":[]}],)"
      R"("credentialRequirements":["p1","g1"],)"
      R"("localPaths":[{"entityId":"k1","field":"keyPath","path":"/k"},{"entityId":"s2","field":"localPath","path":"/d"},)"
      R"({"entityId":"zz","field":"keyPath","path":"/z"}]})");

  auto preview = safety::preview(bundle);
  EXPECT_EQ(preview.name, "Team");
  EXPECT_EQ(preview.environment_type, "prod");
  using Issue = WorkspaceBundleIssue;
  const std::vector<Issue> expected = {
      {"p1", "Pw box", "connection", "credential", "missing"},
      {"d1", "Lite", "localPath", "sqlitePath", "missing"},
      {"g1", "PG", "connection", "credential", "missing"},
      {"v1", "pw", "secret", "value", "missing"},
      {"v1", "pw", "redacted", "description", "missing"},
      {"e1", "t", "secret", "value", "missing"},
      {"e1", "t", "redacted", "description", "missing"},
      {"c1", "C", "redacted", "description", "missing"},
      {"r1", "R", "redacted", "url", "missing"},
      {"r1", "R", "redacted", "headers", "missing"},
      {"r1", "R", "redacted", "postResponseScript", "missing"},
      {"r2", "Upload", "files", "body", "missing"},
      {"t1", "Deploy", "redacted", "description", "missing"},
      {"s1", "Push", "localPath", "localPath", "missing"},
      {"s3", "Run", "redacted", "config", "missing"},
      {"q1", "Q", "redacted", "sql", "missing"},
      {"f1", "F", "redacted", "steps", "missing"},
      {"k1", "Key box", "pathCheck", "keyPath", "unchecked"},
      {"s2", "Pull", "pathCheck", "localPath", "unchecked"},
      {"zz", "", "pathCheck", "keyPath", "unchecked"},
  };
  EXPECT_EQ(preview.reconfigure, expected);
  EXPECT_EQ(preview.paths, bundle.local_paths);
  EXPECT_EQ(preview.counts.size(), 11U);
  EXPECT_EQ(preview.counts.at("connections"), 4U);
  EXPECT_EQ(preview.counts.at("folders"), 0U);

  EXPECT_EQ(json::to_string(to_json(WorkspaceBundlePreview{"n", "dev", {{"b", 1}, {"a", 0}}, {expected[0]}, {}})),
            R"({"name":"n","environmentType":"dev","counts":{"a":0,"b":1},"reconfigure":[{"entityId":"p1",)"
            R"("name":"Pw box","code":"connection","field":"credential","status":"missing"}],"paths":[]})");

  bundle.workspace.environment_type = " \t";
  EXPECT_EQ(safety::preview(bundle).environment_type, "dev");
}

}  // namespace
}  // namespace ostrel::bus::workspace_bundle::testing
