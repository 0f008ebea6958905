// The read tools over a real bus on an in-memory database, and the read model's records.
#include "harness.hpp"

#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/ssh_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/ssh_risk.hpp"
#include "ostrel/storage/activity_log.hpp"
#include "ostrel_build_paths.hpp"
#include "secret_cases.hpp"

namespace ostrel::mcp::testing {
namespace {

class ReadTools : public LocalServerTest {
 protected:
  const bus::CommandBus& bus() const { return adapter->bus(); }

  // The tool result of one call.
  json::Value call(std::string_view tool, std::string_view args = "{}") {
    auto r = server->call_tool(
        &(params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + std::string(args) + "}")));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : json::Value();
  }
  std::string rpc_error(std::string_view tool, std::string_view args) {
    auto r = server->call_tool(
        &(params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + std::string(args) + "}")));
    return r ? std::string("<result>") : std::to_string(r.error().code) + " " + r.error().message;
  }

  json::Value params;
};

TEST_F(ReadTools, RegistersTheFamiliesInOrderWithReadOnlyHints) {
  std::vector<std::string> names;
  for (const auto& t : server->registry().tools()) {
    // The other families have their own tests.
    if (t.definition.name.starts_with("ostrel.api.") || t.definition.name.starts_with("ostrel.ssh.") ||
        t.definition.name.starts_with("ostrel.db.") || t.definition.name.starts_with("ostrel.flow.") ||
        t.definition.name.ends_with("_variable") || t.definition.name.ends_with("_variables"))
      continue;
    names.push_back(t.definition.name);
    EXPECT_TRUE(t.definition.annotations.read_only && t.definition.annotations.idempotent);
    EXPECT_FALSE(t.definition.annotations.destructive || t.definition.annotations.open_world);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"ostrel.workspace.current", "ostrel.workspace.list", "ostrel.connection.list",
                                      "ostrel.system.health", "ostrel.activity.list"}));
}

TEST_F(ReadTools, WorkspaceToolsShowTheSeededDefaultWorkspace) {
  json::Value current = call("ostrel.workspace.current");
  EXPECT_EQ(current["isError"], json::Value(false));
  json::Value c = current["structuredContent"];
  EXPECT_EQ(c["workspaceName"], json::Value("Default Workspace"));
  EXPECT_EQ(c["workspaceRoot"], json::Value(nullptr));
  EXPECT_EQ(c["mode"], json::Value("local"));
  EXPECT_EQ(c["source"], json::Value("command-bus"));
  EXPECT_EQ(current["_meta"]["environment"], c["environmentType"]);

  auto second =
      bus::WorkspaceCommands(bus()).create_workspace_with_options("Second", std::string_view("prod"), std::nullopt);
  ASSERT_TRUE(second.has_value());
  json::Value list = call("ostrel.workspace.list")["structuredContent"];
  EXPECT_EQ(list["count"], json::Value(2));
  // A new workspace becomes the active one; the default one stays first.
  EXPECT_EQ(list["activeWorkspaceId"], json::Value(second->id));
  ASSERT_EQ(list["workspaces"].size(), 2U);
  EXPECT_EQ(list["workspaces"].as_array()[0]["id"], c["workspaceId"]);
  EXPECT_EQ(list["workspaces"].as_array()[0]["isActive"], json::Value(false));
  EXPECT_EQ(list["workspaces"].as_array()[1]["name"], json::Value("Second"));
  EXPECT_EQ(list["workspaces"].as_array()[1]["isActive"], json::Value(true));
  EXPECT_EQ(call("ostrel.workspace.current")["_meta"]["environment"], json::Value("prod"));

  EXPECT_EQ(rpc_error("ostrel.workspace.list", R"({"type":"all"})"), "-32602 unexpected tool argument `type`");
  EXPECT_EQ(rpc_error("ostrel.workspace.current", R"({"zeta":1,"alpha":1})"),
            "-32602 unexpected tool argument `alpha`");
}

TEST_F(ReadTools, ConnectionListFiltersByTypeAndChecksItsArgument) {
  const std::string ws = call("ostrel.workspace.current")["structuredContent"]["workspaceId"].as_string();
  core::models::DatabaseConnectionInput input;
  input.workspace_id = ws;
  input.name = "local pg";
  input.driver = "postgres";
  input.host = "db.internal";
  input.port = 5432;
  input.username = "app";
  ASSERT_TRUE(bus::DatabaseCommands(bus()).save_database_connection(input).has_value());

  json::Value all = call("ostrel.connection.list")["structuredContent"];
  EXPECT_EQ(all["count"], json::Value(1));
  EXPECT_EQ(all["connections"].as_array()[0]["safeSummary"],
            parse(R"({"databaseType":"postgres","host":"db.internal"})"));
  EXPECT_EQ(all["connections"].as_array()[0]["type"], json::Value("database"));
  EXPECT_EQ(all["connections"].as_array()[0].find("username"), nullptr);
  EXPECT_EQ(call("ostrel.connection.list", R"({"type":"database"})")["structuredContent"]["count"], json::Value(1));
  EXPECT_EQ(call("ostrel.connection.list", R"({"type":"api"})")["structuredContent"],
            parse(R"({"connections":[],"count":0,"source":"command-bus"})"));
  EXPECT_EQ(call("ostrel.connection.list", R"({"type":"ssh"})")["structuredContent"]["count"], json::Value(0));

  const std::string one_of = "-32602 ostrel.connection.list argument `type` must be one of: all, api, database, ssh";
  const std::string string = "-32602 ostrel.connection.list argument `type` must be a string";
  EXPECT_EQ(rpc_error("ostrel.connection.list", R"({"type":"API"})"), one_of);
  EXPECT_EQ(rpc_error("ostrel.connection.list", R"({"type":" api"})"), one_of);
  EXPECT_EQ(rpc_error("ostrel.connection.list", R"({"type":null})"), string);
  EXPECT_EQ(rpc_error("ostrel.connection.list", R"({"type":1})"), string);
}

// Every answer that lists a connection shows its host as safe_connection_address does.
TEST_F(ReadTools, ConnectionHostsAreShownWithoutTheirSecrets) {
  const std::string ws = call("ostrel.workspace.current")["structuredContent"]["workspaceId"].as_string();
  core::models::DatabaseConnectionInput db;
  db.workspace_id = ws;
  db.name = "pg";
  db.driver = "postgres";
  db.host = "admin:hunter2@db.example.test";
  db.port = 5432;
  ASSERT_TRUE(bus::DatabaseCommands(bus()).save_database_connection(db).has_value());
  core::models::SshConnectionInput ssh;
  ssh.workspace_id = ws;
  ssh.name = "box";
  ssh.host = "deploy:hunter2@ssh.example.test";
  ssh.port = 22;
  ssh.username = "deploy";
  ssh.auth_kind = "none";
  ASSERT_TRUE(bus::SshCommands(bus()).save_ssh_connection(ssh).has_value());
  struct Case {
    std::string_view tool;
    std::vector<std::string_view> hosts;
  };
  const Case cases[] = {
      {"ostrel.connection.list", {"admin:<redacted>@db.example.test", "deploy:<redacted>@ssh.example.test"}},
      {"ostrel.db.list_connections", {"admin:<redacted>@db.example.test"}},
      {"ostrel.ssh.list_connections", {"deploy:<redacted>@ssh.example.test"}},
  };
  for (const auto& c : cases) {
    const std::string text = json::to_string(call(c.tool)["structuredContent"]);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    for (std::string_view host : c.hosts)
      EXPECT_NE(text.find("\"" + std::string(host) + "\""), std::string::npos) << text;
  }
}

TEST_F(ReadTools, ActivityListMasksDetailsAndAppliesTheLimitRules) {
  const std::string ws = call("ostrel.workspace.current")["structuredContent"]["workspaceId"].as_string();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(
        bus()
            .activity_log()
            .record(ws, "api.save_request", std::nullopt,
                    parse(R"({"action":"kept","nested":[{"password":{"x":"p-1"}}],"n":)" + std::to_string(i) + "}"))
            .has_value());
  ASSERT_TRUE(bus().activity_log().record(std::nullopt, "other.workspace", "t", json::Value::object()).has_value());

  json::Value r = call("ostrel.activity.list")["structuredContent"];
  EXPECT_EQ(r["source"], json::Value("command-bus"));
  EXPECT_EQ(r["count"].as_u64(), r["activity"].size());
  json::Value newest = r["activity"].as_array()[0];
  EXPECT_EQ(newest["details"]["action"], json::Value("kept"));
  // An object under a secret's name is masked whole, into the mask's text.
  const json::Value masked = newest["details"]["nested"].as_array()[0]["password"];
  ASSERT_TRUE(masked.is_string());
  EXPECT_EQ(masked.as_string().rfind("[mask", 0), 0U) << masked.as_string();
  EXPECT_EQ(newest["target"], json::Value(nullptr));
  for (auto item : r["activity"].as_array()) EXPECT_EQ(item["workspaceId"], json::Value(ws));

  EXPECT_EQ(call("ostrel.activity.list", R"({"limit":0})")["structuredContent"]["count"], json::Value(1));
  EXPECT_EQ(call("ostrel.activity.list", R"({"limit":-5})")["structuredContent"]["count"], json::Value(1));
  EXPECT_EQ(call("ostrel.activity.list", R"({"limit":2,"workspaceId":""})")["structuredContent"]["count"],
            json::Value(2));
  // The policy looks the target workspace up before the read runs.
  json::Value unknown = call("ostrel.activity.list", R"({"workspaceId":"nope"})");
  EXPECT_EQ(unknown["isError"], json::Value(true));
  EXPECT_EQ(tool_result_error_code(unknown), "WORKSPACE_NOT_FOUND");

  struct Case {
    std::string_view args;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"limit":10.0})", "-32602 argument `limit` must be a positive integer"},
      {R"({"limit":2.5})", "-32602 argument `limit` must be a positive integer"},
      {R"({"limit":1e2})", "-32602 argument `limit` must be a positive integer"},
      {R"({"limit":99999999999999999999})", "-32602 argument `limit` must be a positive integer"},
      {R"({"limit":"10"})", "-32602 argument `limit` must be a number"},
      {R"({"workspaceId":null})", "-32602 argument `workspaceId` must be a string"},
      {R"({"workspaceId":7,"limit":"x"})", "-32602 argument `workspaceId` must be a string"},
      {R"({"verbose":true})", "-32602 unexpected tool argument `verbose`"},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc_error("ostrel.activity.list", c.args), c.error) << c.args;
}

TEST_F(ReadTools, SystemHealthIsFixedAndTakesNoArguments) {
  json::Value first = call("ostrel.system.health");
  EXPECT_EQ(
      first["structuredContent"],
      parse(R"({"aiReservedCapabilities":["workspace.create","workspace.rename","api.send_request","api.save_request",
              "ssh.connect.reserved","database.execute_sql.reserved"],"appName":"Ostrel","commandBusReady":true,
              "source":"command-bus","storageReady":true})"));
  EXPECT_EQ(call("ostrel_system_health")["structuredContent"], first["structuredContent"]);
  EXPECT_EQ(rpc_error("ostrel.system.health", R"({"verbose":true})"), "-32602 unexpected tool argument `verbose`");
}

TEST_F(ReadTools, TheWorkspacePolicyIsCheckedBeforeTheHandler) {
  const std::string ws = call("ostrel.workspace.current")["structuredContent"]["workspaceId"].as_string();
  ASSERT_TRUE(bus::WorkspaceCommands(bus()).update_workspace_mcp_policy(ws, "disabled").has_value());
  json::Value r = call("ostrel.connection.list", R"({"type":"nonsense"})");
  EXPECT_EQ(r["isError"], json::Value(true));
  json::Value error = parse(r["content"].as_array()[0]["text"].as_string());
  EXPECT_EQ(error["blocked"], json::Value(true));
  EXPECT_EQ(error["mcpPolicy"], json::Value("disabled"));
  EXPECT_EQ(error["workspaceId"], json::Value(ws));
  EXPECT_EQ(r["_meta"]["tool"], json::Value("ostrel.connection.list"));
}

TEST_F(ReadTools, AnAdapterAfterShutdownReportsACodedError) {
  adapter->shutdown();
  adapter->shutdown();
  json::Value r = call("ostrel.system.health");
  EXPECT_EQ(r["isError"], json::Value(true));
  EXPECT_EQ(r["_meta"]["environment"], json::Value("unknown"));
}

TEST(ReadModel, NoLiveWorkspaceIsNotFound) {
  auto adapter = LocalCommandBusAdapter::from_storage_mode(StorageMode::Ephemeral);
  ASSERT_TRUE(adapter.has_value());
  const auto& bus = (*adapter)->bus();
  ASSERT_TRUE(bus.pool().execute("UPDATE workspaces SET deleted_at = '2026-01-01T00:00:00+00:00'").has_value());
  for (ReadCommand command : {ReadCommand(read::CurrentWorkspace{}), ReadCommand(read::ListWorkspaces{}),
                              ReadCommand(read::ListActivity{.workspace_id = "x", .limit = {}})}) {
    auto r = (*adapter)->execute_read(command);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "NOT_FOUND");
    EXPECT_EQ(r.error().message, kReadFailedMessage);
    EXPECT_EQ(r.error().details, json::Value::object());
  }
}

// The members the one secret-name rule of every export names, and where a connection keeps its
// secret, at any depth; a plain look-alike stays.
TEST(ReadModel, RemovesTheMembersTheOneRuleNamesAtAnyDepth) {
  json::Value v = parse(R"({"Private-Key":1,"apiKey":2,"list":[{"X_AUTH_TOKEN":{"a":1},"secret":3,"cookie":[1],
    "host":"db.example.org"}],"passwd":4,"Proxy-Authorization":5,"connection_string":6,"accessToken":7,
    "client_secret_prod":8,"PASSWORD_DB":9,"credentialRef":10,"max_tokens":11,"token_type":12,"name":"main"})");
  tools::remove_sensitive_fields(v);
  EXPECT_EQ(v, parse(R"({"list":[{"host":"db.example.org"}],"max_tokens":11,"token_type":12,"name":"main"})"));
  for (std::string_view key : {"X-Api-Key", "x_api_key", "credentialRef", "CONNECTION-STRING", "TOKEN", "api_key",
                               "secret", "access_token", "SECRET_KEY_BASE", "passwordAdmin", "mot_de_passe"})
    EXPECT_TRUE(tools::is_sensitive_key(key)) << key;
  for (std::string_view key : {"tokens_used", "token_expiry", "password_hint", "host", "username", "sslMode"})
    EXPECT_FALSE(tools::is_sensitive_key(key)) << key;
}

// A connection's host or base URL by the rule the exports apply to a request URL: the
// secret parts are blanked ("%3Credacted%3E" in a query), a plain look-alike and a reference
// stay byte for byte.
TEST(ReadModel, ConnectionAddressesShowNoSecret) {
  struct Case {
    std::string_view typed, shown;
  };
  const Case cases[] = {
      {"https://admin:hunter2@api.example.test/v1?api_key=sk_live_abc&page=2",
       "https://admin:<redacted>@api.example.test/v1?api_key=%3Credacted%3E&page=2"},
      {"https://api.example.test/v1?access_token=abc#state=1",
       "https://api.example.test/v1?access_token=%3Credacted%3E#state=1"},
      {"https://api.example.test/cb#access_token=abc&state=x",
       "https://api.example.test/cb#access_token=%3Credacted%3E&state=x"},
      {"https://api.example.test/v1?token={{apiToken}}&page=2",
       "https://api.example.test/v1?token={{apiToken}}&page=2"},
      {"https://api.example.test/hooks/ghp_0123456789abcdefghijklmnopqrstuvwxyz",
       "https://api.example.test/hooks/<redacted>"},
      {"postgres://app:s3cret@db.example.test:5432/main", "postgres://app:<redacted>@db.example.test:5432/main"},
      // A URL's lone userinfo may be a token; a host's names the account.
      {"https://ghp_0123456789abcdefghijklmnopqrstuvwxyz@git.example.test/repo",
       "https://<redacted>@git.example.test/repo"},
      {"user:pass@db.example.test", "user:<redacted>@db.example.test"},
      {"user:p@ss@db.example.test:2222", "user:<redacted>@db.example.test:2222"},
      {"db.example.test/main?password=x", "db.example.test/main?password=%3Credacted%3E"},
      // Plain look-alikes.
      {"https://api.example.test/v1?page=2&sort=name", "https://api.example.test/v1?page=2&sort=name"},
      {"https://api.example.test/v1?token_type=bearer&max_tokens=5&q=a+b%20c",
       "https://api.example.test/v1?token_type=bearer&max_tokens=5&q=a+b%20c"},
      {"{{baseUrl}}/v1", "{{baseUrl}}/v1"},
      {"db.example.test", "db.example.test"},
      {"db.example.test:5432", "db.example.test:5432"},
      {"deploy@db.example.test", "deploy@db.example.test"},
      {"[::1]", "[::1]"},
      {"10.0.0.5", "10.0.0.5"},
      {"{{db_host}}", "{{db_host}}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_connection_address(c.typed), c.shown) << c.typed;
    SafeConnection listed{.id = "c", .name = "n", .type = "database", .workspace_id = "w", .safe_summary = {}};
    listed.safe_summary.host = std::string(c.typed);
    listed.safe_summary.api_base_url = std::string(c.typed);
    json::Value summary = to_json(listed)["safeSummary"];
    EXPECT_EQ(summary["host"].as_string(), c.shown) << c.typed;
    EXPECT_EQ(summary["apiBaseUrl"].as_string(), c.shown) << c.typed;
  }
  // Messages quoting a host: the words holding one, the rest as written.
  EXPECT_EQ(safe_connection_text("ssh connection to user:pass@db.example.test:22 failed: refused"),
            "ssh connection to user:<redacted>@db.example.test:22 failed: refused");
  EXPECT_EQ(safe_connection_text("SSH host key verification failed for user:pass@db.example.test:22: changed"),
            "SSH host key verification failed for user:<redacted>@db.example.test:22: changed");
  EXPECT_EQ(safe_connection_text("mail bob@example.test at 10:30 via db.example.test:22"),
            "mail bob@example.test at 10:30 via db.example.test:22");
  // A sentence passed on: the hosts so, then the other forms of the one rule as descriptors.
  EXPECT_EQ(safe_error_text("step 'dump' failed: mysqldump -uroot -phunter22 app on user:pass@db.example.test"),
            "step 'dump' failed: mysqldump -uroot -p" + sanitize::mask_secret("hunter22") +
                " app on user:<redacted>@db.example.test");
  EXPECT_EQ(safe_error_text("mail bob@example.test at 10:30"), "mail bob@example.test at 10:30");
  EXPECT_EQ(sanitize_database_message(
                "could not translate host name \"user:pass@db.example.test\" to address: Name or service not known"),
            "could not translate host name \"user:<redacted>@db.example.test\" to address: Name or service not known");
}

// A request URL shows what the exports' rule blanks as the descriptor of the text it stood
// for, written «text» here; everything else byte for byte.
TEST(ReadModel, RequestUrlsShowTheExportsBlanksAsDescriptors) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::string ghp = "ghp_0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string stripe = "sk_live_51HxQ2aKf9Zr7Tq3Lm8Np4Vw6";
  const std::string vault = std::string(core::redaction::kSecretReferenceMarker) + "vault-1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Userinfo: the password, or a lone token.
      {"https://admin:hunter2@api.example.test/v1", "https://admin:«hunter2»@api.example.test/v1"},
      {"https://u:p@ss@api.example.test/v1?page=2", "https://u:«p@ss»@api.example.test/v1?page=2"},
      {"https://" + ghp + "@git.example.test/repo", "https://«" + ghp + "»@git.example.test/repo"},
      {"git+ssh://git@git.example.test/team/repo.git", "git+ssh://git@git.example.test/team/repo.git"},
      // The rule takes a userinfo password whatever it holds, and an empty secret value too.
      {"https://{{user}}:{{pass}}@h.test/", "https://«{{user}}:{{pass}}»@h.test/"},
      {"/p?password=&page=", "/p?password=«»&page="},
      // Query values under secret names, and secret-looking ones under plain names.
      {"https://h.test/p?flag&token=abc#frag", "https://h.test/p?flag&token=«abc»#frag"},
      {"/p?a=1&&API_KEY=abc&b=x=y", "/p?a=1&&API_KEY=«abc»&b=x=y"},
      {"/p?SSH_PASSPHRASE=abc&client_secret_prod=def", "/p?SSH_PASSPHRASE=«abc»&client_secret_prod=«def»"},
      {"/p?x=" + stripe + "&y=2", "/p?x=«" + stripe + "»&y=2"},
      {"/p?id_token=" + jwt + "&x=" + jwt, "/p?id_token=«" + jwt + "»&x=«" + jwt + "»"},
      {"/p?to%6Ben=abc&%61pi_key=def", "/p?to%6Ben=«abc»&%61pi_key=«def»"},
      {"https://api.example.test/hooks/" + ghp, "https://api.example.test/hooks/«" + ghp + "»"},
      // Fragment pairs, as an implicit grant returns them.
      {"https://app.test/cb#access_token=abc123&state=xyz", "https://app.test/cb#access_token=«abc123»&state=xyz"},
      {"/p?x=1#token=abc", "/p?x=1#token=«abc»"},
      // A stored-secret reference hides the whole URL.
      {"https://h.test/p?k=" + vault, "«https://h.test/p?k=" + vault + "»"},
      // References, blanks already made and plain look-alikes stay.
      {"https://h.test/p?api_key={{key}}&page=2", "https://h.test/p?api_key={{key}}&page=2"},
      {"{{baseUrl}}/v1?token={{t}}#access_token={{t}}", "{{baseUrl}}/v1?token={{t}}#access_token={{t}}"},
      {"/p?token=%3Credacted%3E&x=1", "/p?token=%3Credacted%3E&x=1"},
      {"https://h.test/v1?max_tokens=100&token_type=bearer&q=a+b%20c",
       "https://h.test/v1?max_tokens=100&token_type=bearer&q=a+b%20c"},
      // Malformed or partial URLs are read as text.
      {"https://[::1/p?token=abc", "https://[::1/p?token=«abc»"},
      {"https://h.test/p?", "https://h.test/p?"},
      {"https://h.test/p?#frag", "https://h.test/p?#frag"},
      {"not a url", "not a url"},
      {"", ""},
  };
  auto expected = [](std::string_view shown) {
    std::string out;
    while (true) {
      const std::size_t open = shown.find("«");
      if (open == std::string_view::npos) break;
      const std::size_t close = shown.find("»", open);
      out.append(shown.substr(0, open));
      out += sanitize::mask_secret(shown.substr(open + 2, close - open - 2));
      shown.remove_prefix(close + 2);
    }
    out.append(shown);
    return out;
  };
  for (const auto& [stored, shown] : cases) EXPECT_EQ(safe_request_url(stored), expected(shown)) << stored;
}

TEST(ReadModel, UrlPreviewCutsOnCharacters) {
  const std::string exact(200, 'a');
  EXPECT_EQ(truncate_url_preview(exact), exact);
  EXPECT_EQ(truncate_url_preview(exact + "b"), exact + "...");
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "é";
  EXPECT_EQ(truncate_url_preview(wide), wide);
  std::string wider;
  for (int i = 0; i < 201; ++i) wider += "é";
  EXPECT_EQ(truncate_url_preview(wider), wider.substr(0, 400) + "...");
}

// The shared table of secrets and plain look-alikes through the answers that show stored or
// recorded free text: SSH task descriptions, the SSH and database histories, variable,
// environment variable and collection descriptions. No secret is shown (each blank is a descriptor), every
// plain text is shown as stored, and a text given back as shown keeps the stored one.
TEST_F(ReadTools, TheSharedSecretTableInRecordedTexts) {
  using ostrel::testing::SecretCase;
  const std::vector<SecretCase> cases = ostrel::testing::secret_cases(OSTREL_SOURCE_DIR, {"text", "shell", "sql"});
  ASSERT_FALSE(cases.empty());
  auto content = [&](std::string_view tool, const json::Value& args) {
    json::Value r = call(tool, json::to_string(args));
    EXPECT_EQ(r["isError"], json::Value(false)) << tool << " " << json::to_string(r);
    return r["structuredContent"];
  };
  auto args = [](std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Value v = json::Value::object();
    for (const auto& [k, value] : members) v.insert(std::string(k), value);
    return v;
  };
  auto stored = [&](std::string_view sql, const std::string& id) {
    auto row = bus().pool().query_one(std::string(sql), {core::sqlite::Param(id)});
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->text("description").value_or("") : std::string();
  };
  const std::string ws = content("ostrel.workspace.current", json::Value::object())["workspaceId"].as_string();
  const std::string connection =
      content("ostrel.ssh.create_connection", args({{"name", "box"},
                                                    {"host", "box.example.test"},
                                                    {"username", "deploy"},
                                                    {"authKind", "none"}}))["connection"]["id"]
          .as_string();
  const std::string task =
      content("ostrel.ssh.save_task", args({{"name", "t"}, {"steps", json::Value::array()}}))["task"]["task"]["id"]
          .as_string();
  const std::string variable =
      content("ostrel.workspace.create_variable", args({{"key", "note"}, {"value", "v"}}))["variable"]["id"]
          .as_string();
  const std::string environment =
      content("ostrel.api.create_environment", args({{"name", "Table"}}))["apiEnvironment"]["id"].as_string();
  const std::string collection =
      content("ostrel.api.create_collection", args({{"name", "Col"}}))["collection"]["id"].as_string();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SecretCase& c = cases[i];
    SCOPED_TRACE(describe(c));
    const std::string id = "h" + std::to_string(i);
    ASSERT_TRUE(bus().pool().execute(
        "INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, cwd, redacted, executed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?4, 0, '2027-01-01T00:00:00+00:00')",
        {core::sqlite::Param(id), core::sqlite::Param(ws), core::sqlite::Param(connection),
         core::sqlite::Param(c.value)}));
    ASSERT_TRUE(bus().pool().execute(
        "INSERT INTO db_query_history (id, workspace_id, connection_name, sql, status, created_at) VALUES "
        "(?1, ?2, 'db', ?3, 'success', '2027-01-01T00:00:00+00:00')",
        {core::sqlite::Param(id), core::sqlite::Param(ws), core::sqlite::Param(c.value)}));

    ASSERT_TRUE(bus().pool().execute("UPDATE api_collections SET description = ?1 WHERE id = ?2",
                                     {core::sqlite::Param(c.value), core::sqlite::Param(collection)}));

    // Each answer that shows the description, then the description given back as shown.
    const json::Value described = json::Value(c.value);
    const std::vector<std::pair<std::string, json::Value>> shown = {
        {"save_task",
         content("ostrel.ssh.save_task", args({{"taskId", task},
                                               {"name", "t"},
                                               {"description", described},
                                               {"steps", json::Value::array()}}))["task"]["task"]["description"]},
        {"get_task", content("ostrel.ssh.get_task", args({{"taskId", task}}))["task"]["task"]["description"]},
        {"list_tasks", content("ostrel.ssh.list_tasks", json::Value::object())["tasks"].as_array()[0]["description"]},
        {"update_variable",
         content("ostrel.workspace.update_variable", args({{"variableId", variable},
                                                           {"key", "note"},
                                                           {"value", "v"},
                                                           {"description", described}}))["variable"]["description"]},
        {"list_variables",
         content("ostrel.workspace.list_variables", json::Value::object())["variables"].as_array()[0]["description"]},
        {"set_environment_variable",
         content("ostrel.api.set_environment_variable", args({{"environmentId", environment},
                                                              {"key", "note"},
                                                              {"value", "v"},
                                                              {"description", described}}))["variable"]["description"]},
        {"update_collection", content("ostrel.api.update_collection",
                                      args({{"collectionId", collection},
                                            {"name", "Col" + std::to_string(i % 2)}}))["collection"]["description"]},
    };
    // As stored (the engines trim a description), read at each place.
    const std::string stored_texts[] = {
        stored("SELECT description FROM ssh_task WHERE id = ?1", task),
        stored("SELECT description FROM workspace_variables WHERE id = ?1", variable),
        stored("SELECT description FROM workspace_environment_variables WHERE environment_id = ?1", environment),
        stored("SELECT description FROM api_collections WHERE id = ?1", collection)};
    for (std::size_t a = 0; a < shown.size(); ++a) {
      const auto& [answer, value] = shown[a];
      // A blank description may be stored as none.
      const std::string text = value.is_string() ? value.as_string() : std::string();
      ostrel::testing::expect_no_secret(text, {c});
      if (c.plain()) EXPECT_EQ(text, stored_texts[a < 3 ? 0 : a < 5 ? 1 : a < 6 ? 2 : 3]) << answer;
    }
    content("ostrel.ssh.save_task",
            args({{"taskId", task}, {"name", "t"}, {"description", shown[0].second}, {"steps", json::Value::array()}}));
    content("ostrel.workspace.update_variable",
            args({{"variableId", variable}, {"key", "note"}, {"value", "v"}, {"description", shown[3].second}}));
    content("ostrel.api.set_environment_variable",
            args({{"environmentId", environment}, {"key", "note"}, {"value", "v"}, {"description", shown[5].second}}));
    EXPECT_EQ(stored("SELECT description FROM ssh_task WHERE id = ?1", task), stored_texts[0]);
    EXPECT_EQ(stored("SELECT description FROM workspace_variables WHERE id = ?1", variable), stored_texts[1]);
    EXPECT_EQ(stored("SELECT description FROM workspace_environment_variables WHERE environment_id = ?1", environment),
              stored_texts[2]);
  }

  json::Value ssh = content("ostrel.ssh.list_history", args({{"limit", 200}}));
  json::Value sql = content("ostrel.db.list_history", args({{"limit", 200}}));
  ostrel::testing::expect_no_secret(json::to_string(ssh), cases);
  ostrel::testing::expect_no_secret(json::to_string(sql), cases);
  ASSERT_EQ(ssh["history"].as_array().size(), cases.size());
  ASSERT_EQ(sql["history"].as_array().size(), cases.size());
  for (json::Value& entry : ssh["history"].as_array()) {
    const SecretCase& c = cases[std::stoul(entry["id"].as_string().substr(1))];
    if (!c.plain()) continue;
    const std::string display = ssh_risk::redact_command_display(c.value);
    EXPECT_EQ(entry["command"], json::Value(display)) << describe(c);
    EXPECT_EQ(entry["cwd"], json::Value(c.value)) << describe(c);
  }
  for (json::Value& entry : sql["history"].as_array()) {
    const SecretCase& c = cases[std::stoul(entry["id"].as_string().substr(1))];
    if (c.plain()) EXPECT_EQ(entry["sql"], json::Value(tools::safe_history_sql(c.value))) << describe(c);
  }
}

// A task's command steps over the shared table: get_task shows no secret of a command and a
// plain command as stored; the steps given back as shown, one setting edited, keep the stored
// command and take the edit.
TEST_F(ReadTools, TaskStepsGivenBackAsShownKeepTheStoredConfig) {
  using ostrel::testing::SecretCase;
  auto content = [&](std::string_view tool, const json::Value& args) {
    json::Value r = call(tool, json::to_string(args));
    EXPECT_EQ(r["isError"], json::Value(false)) << tool << " " << json::to_string(r);
    return r["structuredContent"];
  };
  for (const SecretCase& c : ostrel::testing::secret_cases(OSTREL_SOURCE_DIR, {"shell", "text"})) {
    if (c.value.find_first_of("\r\n") != std::string::npos || core::text::trim(c.value).empty()) continue;
    SCOPED_TRACE(describe(c));
    json::Value config = json::Value::object();
    config.insert("command", c.value);
    config.insert("workingDirectory", "");
    config.insert("timeoutSeconds", 120);
    config.insert("continueOnError", false);
    json::Value step = json::Value::object();
    step.insert("name", "s");
    step.insert("stepType", "command");
    step.insert("position", 0);
    step.insert("enabled", true);
    step.insert("configJson", config);
    json::Value save = json::Value::object();
    save.insert("name", "t");
    save.insert("steps", json::Array{step});
    const std::string task = content("ostrel.ssh.save_task", save)["task"]["task"]["id"].as_string();
    json::Value args = json::Value::object();
    args.insert("taskId", task);
    json::Value shown = content("ostrel.ssh.get_task", args)["task"];
    ostrel::testing::expect_no_secret(json::to_string(shown), {c});
    json::Value given = shown["steps"].as_array()[0];
    if (c.plain()) EXPECT_EQ(given["configJson"]["command"], json::Value(c.value));
    given["configJson"].insert("timeoutSeconds", 60);
    save.insert("taskId", task);
    save.insert("steps", json::Array{given});
    content("ostrel.ssh.save_task", save);
    auto row = bus().pool().query_one("SELECT config_json FROM ssh_task_step WHERE task_id = ?1 AND deleted_at IS NULL",
                                      {core::sqlite::Param(task)});
    ASSERT_TRUE(row && *row);
    json::Value stored = parse((*row)->text("config_json").value_or(""));
    EXPECT_EQ(stored["command"], json::Value(c.value));
    EXPECT_EQ(stored["timeoutSeconds"], json::Value(60));
  }
}

}  // namespace
}  // namespace ostrel::mcp::testing
