// Choosing the environment of an API send and expanding the request's placeholders.
#include <gtest/gtest.h>

#include <algorithm>

#include "bus_names.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/local_db.hpp"
#include "test_support.hpp"

namespace ostrel::bus {
namespace {

// Checks how the environment of an API send is chosen and how placeholders are replaced, without
// sending anything. The fixture fills an in-memory database with workspaces, environments and
// variables that overlap, then builds a command bus over it. environment_id() turns an optional id
// into the environment to use, and resolve() takes such an id with a request and returns the
// expanded request plus the values to treat as secret. The seeding statements share this one
// timestamp, bound as ?1.
constexpr const char* kTime = "2025-01-02T03:04:05+00:00";

class ApiEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db_.acquire().value();
    Connection& c = conn.connection();
    exec(c, "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'ws', ?1, ?1), "
            "('other', 'other', ?1, ?1)");
    // Here "off" is disabled and must act as if it were not defined. "apiToken" has no secret flag
    // but counts as secret through its name.
    exec(c, "INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, is_enabled, created_at, "
            "updated_at) VALUES ('v1', 'ws', 'host', 'ws.example.com', 0, 1, ?1, ?1), "
            "('v2', 'ws', 'apiToken', 'ws-token', 0, 1, ?1, ?1), ('v3', 'ws', 'off', 'x', 0, 0, ?1, ?1), "
            "('v4', 'ws', 'name', 'world', 0, 1, ?1, ?1)");
    // Two of these ids exist and must still be refused for "ws": "old" is deleted and "theirs"
    // belongs to another workspace.
    exec(c, "INSERT INTO workspace_environments (id, workspace_id, name, created_at, updated_at, deleted_at) VALUES "
            "('prod', 'ws', 'Prod', ?1, ?1, NULL), ('old', 'ws', 'Old', ?1, ?1, ?1), "
            "('theirs', 'other', 'Theirs', ?1, ?1, NULL)");
    // "host" is also a workspace variable, so the value that reaches the URL tells which level
    // won.
    exec(c,
         "INSERT INTO workspace_environment_variables (id, workspace_id, environment_id, key, value, is_secret, "
         "is_enabled, created_at, updated_at) VALUES ('e1', 'ws', 'prod', 'host', 'prod.example.com', 0, 1, ?1, ?1), "
         "('e2', 'ws', 'prod', 'pw', 'hunter2', 1, 1, ?1, ?1), ('e3', 'ws', 'old', 'host', 'old', 0, 1, ?1, ?1)");
  }
  // ASSERT_TRUE returns from the function around it without a value, so the helper has to be void.
  static void exec(Connection& c, const std::string& sql) {
    auto r = c.execute(sql, {kTime});
    ASSERT_TRUE(r) << r.error().message();
  }
  void set_active(const std::string& environment_id) {
    auto conn = db_.acquire().value();
    // The schema refuses to point at a deleted environment, so point first, then delete.
    auto r = conn->execute("INSERT OR REPLACE INTO workspace_local_state (workspace_id, active_environment_id, "
                           "created_at, updated_at) VALUES ('ws', ?1, ?2, ?2)",
                           {environment_id, kTime});
    ASSERT_TRUE(r) << r.error().message();
  }
  // The spaces in the second placeholder are deliberate: the name inside the braces is trimmed, so
  // it is read as "name".
  ApiRequestInput input() const {
    ApiRequestInput in;
    in.workspace_id = "ws";
    in.method = "GET";
    in.url = "https://{{host}}/hello/{{ name }}";
    return in;
  }
  Result<ResolvedApiRequest> resolve(std::optional<std::string_view> environment, ApiRequestInput in) {
    return bus::ApiCommands(*bus_).resolve_api_request_input_for_environment(environment, std::move(in));
  }
  Result<std::optional<std::string>> environment_id(std::string_view workspace_id,
                                                    std::optional<std::string_view> environment) {
    return bus::ApiCommands(*bus_).resolve_api_environment_id(workspace_id, environment);
  }

  // Runs inside a member initializer, where ASSERT macros cannot be used because they need a void
  // function, so a failure ends the process.
  static storage::LocalDb migrated_memory_db() {
    auto db = storage::LocalDb::connect_ephemeral();
    if (!db || !db->migrate()) std::abort();
    return std::move(*db);
  }
  // Must stay above bus_: members are initialized in the order of declaration, and the bus is
  // built from this database.
  storage::LocalDb db_ = migrated_memory_db();
  std::optional<CommandBus> bus_ =
      CommandBus::from_db_without_workspace_seed(
          db_, secrets::SecretStore::in_memory(std::string(secrets::kTestServiceName)), CommandBusExtensions())
          .value();
};

TEST_F(ApiEnvironment, ChoosesTheEnvironment) {
  // No environment is active yet, and that is a valid answer, not an error.
  ASSERT_OK_AND_ASSIGN(auto none, environment_id("ws", std::nullopt));
  EXPECT_EQ(none, std::nullopt);
  set_active("prod");
  ASSERT_OK_AND_ASSIGN(auto active, environment_id("ws", std::nullopt));
  EXPECT_EQ(active, "prod");
  // A given id is trimmed before the lookup, and one that is blank after trimming is refused, not
  // read as "use the active one".
  ASSERT_OK_AND_ASSIGN(auto given, environment_id("ws", " prod\t"));
  EXPECT_EQ(given, "prod");
  EXPECT_ERROR(environment_id("ws", "  "), "VALIDATION_ERROR", "environment id cannot be empty");
  EXPECT_ERROR(environment_id("ws", "theirs"), "NOT_FOUND", "workspace environment");
  EXPECT_ERROR(environment_id("ws", "old"), "NOT_FOUND", "workspace environment");
  // The workspace is checked even when no environment is given.
  EXPECT_ERROR(environment_id("nope", std::nullopt), "NOT_FOUND", "workspace");

  // An active environment that was deleted counts as none.
  {
    auto conn = db_.acquire().value();
    ASSERT_OK(conn->execute("UPDATE workspace_environments SET deleted_at = ?1 WHERE id = 'prod'", {kTime}));
  }
  // The workspace state still points at "prod", so the deletion has to be noticed at lookup. The
  // URL below then takes the workspace's host, not prod.example.com.
  ASSERT_OK_AND_ASSIGN(auto after_delete, environment_id("ws", std::nullopt));
  EXPECT_EQ(after_delete, std::nullopt);
  ASSERT_OK_AND_ASSIGN(auto resolved, resolve(after_delete, input()));
  EXPECT_EQ(resolved.input.url, "https://ws.example.com/hello/world");
}

TEST_F(ApiEnvironment, ExpandsEveryField) {
  auto in = input();
  in.auth_json = R"({"type":"bearer","token":"{{apiToken}}","z":[1.50]})";
  in.headers = {{"X-{{name}}", "{{host}}", false}, {"Accept", "*/*", true}};
  in.query = {{"q", "{{pw}}", true}};
  in.body = R"({"host":"{{host}}"})";
  in.body_kind = "json";
  // Temporary variables come first, then the environment, then the workspace: "name" becomes
  // "temp" and "host" comes from prod. The disabled "apiToken" entry is skipped, so the workspace
  // value "ws-token" shows through.
  in.temporary_variables = {{"name", "temp", true}, {"apiToken", "never", false}};
  ASSERT_OK_AND_ASSIGN(auto r, resolve("prod", in));
  EXPECT_EQ(r.input.url, "https://prod.example.com/hello/temp");
  // The auth JSON is written again with its keys sorted, token before type, while the number keeps
  // its text 1.50.
  EXPECT_EQ(r.input.auth_json, R"({"token":"ws-token","type":"bearer","z":[1.50]})");
  // Disabled headers are expanded too, in both key and value. The header made from the bearer auth
  // is added after the given ones.
  EXPECT_EQ(r.input.headers, (std::vector<KeyValue>{{"X-temp", "prod.example.com", false},
                                                    {"Accept", "*/*", true},
                                                    {"Authorization", "Bearer ws-token", true}}));
  EXPECT_EQ(r.input.query, (std::vector<KeyValue>{{"q", "hunter2", true}}));
  EXPECT_EQ(r.input.body, R"({"host":"prod.example.com"})");
  // The secret environment variable and the token-named workspace variable are secret.
  auto secrets = r.secret_values;
  // Sorted because the test does not rely on the order of the secret values.
  std::sort(secrets.begin(), secrets.end());
  EXPECT_EQ(secrets, (std::vector<std::string>{"hunter2", "ws-token"}));
}

TEST_F(ApiEnvironment, TemporaryVariablesKeepTheSecretFlag) {
  auto in = input();
  in.url = "https://h/{{pw}}";
  // The entry has no secret flag of its own. It takes over the flag of the "pw" it replaces, so
  // "from-script" becomes secret and "hunter2" is gone from the list.
  in.temporary_variables = {{"pw", "from-script", true}};
  ASSERT_OK_AND_ASSIGN(auto r, resolve("prod", in));
  EXPECT_EQ(r.input.url, "https://h/from-script");
  auto secrets = r.secret_values;
  std::sort(secrets.begin(), secrets.end());
  // "ws-token" is listed although this request never uses it: the list covers the secret variables
  // in effect, not only those expanded.
  EXPECT_EQ(secrets, (std::vector<std::string>{"from-script", "ws-token"}));
}

TEST_F(ApiEnvironment, MultipartBodies) {
  auto in = input();
  in.body_kind = "multipart-form-data";
  // A multipart body left empty becomes an empty JSON list, so the result is still a valid
  // definition.
  ASSERT_OK_AND_ASSIGN(auto empty, resolve(std::nullopt, in));
  EXPECT_EQ(empty.input.body, "[]");

  // The disabled part is passed through unexpanded, so its unknown names cause no failure. In the
  // file part the key is expanded, but fileName is left alone.
  in.body = R"([{"type":"text","id":"a","enabled":true,"key":"{{name}}","value":"{{host}}"},)"
            R"({"type":"text","id":"b","enabled":false,"key":"{{unknown}}","value":"{{unknown}}"},)"
            R"({"type":"file","id":"c","enabled":true,"key":"f-{{name}}","fileName":"{{name}}.txt"}])";
  ASSERT_OK_AND_ASSIGN(auto parts, resolve(std::nullopt, in));
  EXPECT_EQ(parts.input.body, R"([{"type":"text","id":"a","enabled":true,"key":"world","value":"ws.example.com"},)"
                              R"({"type":"text","id":"b","enabled":false,"key":"{{unknown}}","value":"{{unknown}}"},)"
                              R"({"type":"file","id":"c","enabled":true,"key":"f-world","fileName":"{{name}}.txt"}])");
  in.body = "[{]";
  EXPECT_ERROR(resolve(std::nullopt, in), "VALIDATION_ERROR", "Invalid multipart definition");
}

TEST_F(ApiEnvironment, Failures) {
  auto in = input();
  // Unlike a disabled multipart part, a disabled header must still resolve.
  in.headers = {{"X", "{{missing}}", false}};
  EXPECT_ERROR(resolve(std::nullopt, in), "VALIDATION_ERROR", "unresolved variable: missing");
  in = input();
  // A variable that exists but is turned off is reported just like a missing one.
  in.body = "{{off}}";
  EXPECT_ERROR(resolve(std::nullopt, in), "VALIDATION_ERROR", "unresolved variable: off");
  in = input();
  // Not JSON, neither as written nor once expanded to "ws-token", so this is a serialization error
  // and not a validation error.
  in.auth_json = "{{apiToken}}";
  auto not_json = resolve(std::nullopt, in);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().code(), "SERIALIZATION_ERROR");
  in = input();
  in.auth_json = R"({"type":"digest"})";
  EXPECT_ERROR(resolve(std::nullopt, in), "VALIDATION_ERROR", "API_AUTH_UNSUPPORTED");
  // The deleted environment is refused here as well, so resolving does not depend on an earlier
  // environment_id() check.
  EXPECT_ERROR(resolve("old", input()), "NOT_FOUND", "workspace environment");
}

TEST(LegacyApiEnvironment, ConvertsVariables) {
  core::models::WorkspaceEnvironment env;
  env.id = "e";
  env.workspace_id = "ws";
  env.name = "Prod";
  env.is_active = true;
  env.created_at = "c";
  env.updated_at = "u";
  env.revision = 7;
  core::models::WorkspaceEnvironmentVariable a;
  a.key = "host";
  a.value = "h";
  // The two flags get opposite values, so taking one for the other in the conversion would show.
  a.is_enabled = false;
  a.is_secret = true;
  env.variables = {a};
  auto legacy = workspace_variable_commands::legacy_api_environment(env);
  // The older shape has no place for the secret flag or the revision; both are dropped.
  EXPECT_EQ(legacy, (core::models::ApiEnvironment{"e", "ws", "Prod", {{"host", "h", false}}, true, "c", "u"}));
}

}  // namespace
}  // namespace ostrel::bus
