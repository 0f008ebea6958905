// The bus's flow executor against real peers: a cpp-httplib server on loopback, SQLite
// files, the PostgreSQL and MariaDB servers and the OpenSSH server of
// scripts/with-services.sh.
#include "flow_support.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/database_commands.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/ssh/ssh_service.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <thread>

namespace ostrel::bus::testing {
namespace {

using namespace std::chrono_literals;

// Follows one saved request from prepare into its snapshot, a Value tree with the keys probe,
// resource and request, and then hands that snapshot to snapshot_secret_values. Neither step
// executes the action.
TEST_F(FlowExecutorTest, PreparationSnapshotsTheResourceAndItsSecrets) {
  // The token is written into the saved auth itself, not behind a {{name}} placeholder, so the
  // secret has to be found without any workspace variable pointing to it.
  const std::string id =
      saved_request("GET", "/items", R"({"type":"bearer","token":")" + std::string(kCanary) + R"("})");
  auto prepared = executor->prepare(api(id, Value::object()), run, false);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->find("probe")->as_bool(), false);
  EXPECT_EQ(prepared->find("resource")->find("id")->as_string(), id);
  const Value& request = *prepared->find("request");
  EXPECT_EQ(request.find("timeoutMs")->number_text(), "60000");
  EXPECT_EQ(request.find("url")->as_string(), url("/items"));
  // find returns a pointer, so this dereference needs the key to be there: a request without a
  // script has preRequestScript present with a null value, not left out.
  EXPECT_TRUE(request.find("preRequestScript")->is_null());
  auto secrets = executor->snapshot_secret_values(*prepared);
  ASSERT_TRUE(secrets);
  EXPECT_THAT(*secrets, ::testing::Contains(std::string(kCanary)));

  // A lower-case get is a read; the probe flag is kept.
  const std::string lower = saved_request("get", "/items");
  auto probe = executor->prepare(api(lower, Value::object()), run, true);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_TRUE(probe->find("probe")->as_bool());

  // Database and SSH snapshots reveal no secret text.
  const std::string conn = save(sqlite_input("plain"));
  auto database = executor->prepare(sql_action(conn, "SELECT 1"), run, false);
  ASSERT_TRUE(database) << database.error().message();
  EXPECT_EQ(database->find("resource")->find("driver")->as_string(), "sqlite");
  EXPECT_TRUE(executor->snapshot_secret_values(*database)->empty());
}

// Each case stops at prepare, so a refusal here comes before any execution. The fixture rows are
// created first because most cases differ only in which saved row the action names.
TEST_F(FlowExecutorTest, PreparationRefusesWhatCannotRun) {
  const std::string post = saved_request("POST", "/items");
  const std::string multipart = saved_request("GET", "/items", {}, "multipart-form-data");
  const std::string scripted = saved_request("GET", "/items", {}, "json", "pm.test('x', () => {})");
  // Only whitespace, so it counts as no script and the case expects "ok", while the real script
  // above is refused.
  const std::string blank_script = saved_request("GET", "/items", {}, "json", " \n\t");
  // The run belongs to the main workspace. A request saved in this second one gives the same
  // FLOW_RESOURCE_MISSING as an unknown id, so the code does not tell the two apart.
  const std::string other_ws = add_workspace("Other");
  const std::string elsewhere = saved_request("GET", "/items", {}, "json", {}, other_ws);
  const std::string writable = save(sqlite_input("rw"));
  const std::string read_only = save(sqlite_input("ro", true));
  const std::string task = ssh_task("echo hi");
  const std::string ssh_conn = server_connection();

  // The helper takes the connection id as a string, so the id is reset afterwards to get an action
  // with none at all. The table also covers an id that is set but names nothing.
  FlowAction ssh_without_connection = ssh(task, "", Value::object());
  ssh_without_connection.connection_id.reset();
  FlowRunInput missing_environment = run;
  missing_environment.environment_id = "no-such-environment";

  struct Case {
    std::string name;
    FlowAction action;
    bool probe;
    std::string expected;  // error code, or "ok"
    FlowRunInput input;
  };
  // For SQL probes the demand is on the connection, not on the statement: the same "SELECT 1" is
  // refused on the writable connection and accepted on the read-only one. For API probes it is the
  // method that decides, so the POST passes as an action and fails as a probe.
  const std::vector<Case> cases = {
      {"post as action", api(post, Value::object()), false, "ok", run},
      {"post as probe", api(post, Value::object()), true, "FLOW_PROBE_REQUIRES_READ_OPERATION", run},
      {"blank script", api(blank_script, Value::object()), false, "ok", run},
      {"script", api(scripted, Value::object()), false, "FLOW_API_SCRIPT_OR_MULTIPART_UNSUPPORTED", run},
      {"multipart", api(multipart, Value::object()), false, "FLOW_API_SCRIPT_OR_MULTIPART_UNSUPPORTED", run},
      {"other workspace", api(elsewhere, Value::object()), false, "FLOW_RESOURCE_MISSING", run},
      {"unknown request", api("nope", Value::object()), false, "FLOW_RESOURCE_MISSING", run},
      {"arguments not an object", api(post, Value::array()), false, "FLOW_ARGUMENTS_OBJECT_REQUIRED", run},
      {"api method argument", api(post, parse(R"({"method":"GET"})")), false, "FLOW_UNKNOWN_ARGUMENT", run},
      {"missing environment", api(post, Value::object()), false, "NOT_FOUND", missing_environment},
      {"sql two statements", sql_action(writable, "SELECT 1; SELECT 2"), false, "FLOW_SQL_SINGLE_STATEMENT_REQUIRED",
       run},
      {"sql probe on writable", sql_action(writable, "SELECT 1"), true, "FLOW_PROBE_REQUIRES_READ_ONLY_CONNECTION",
       run},
      {"sql probe on read-only", sql_action(read_only, "SELECT 1"), true, "ok", run},
      {"unknown connection", sql_action("nope", "SELECT 1"), false, "FLOW_RESOURCE_MISSING", run},
      {"ssh sql argument", ssh(task, ssh_conn, parse(R"({"sql":"x"})")), false, "FLOW_UNKNOWN_ARGUMENT", run},
      {"ssh without connection", ssh_without_connection, false, "FLOW_RESOURCE_MISSING", run},
      {"ssh unknown connection", ssh(task, "nope", Value::object()), false, "FLOW_RESOURCE_MISSING", run},
      {"ssh probe", ssh(task, ssh_conn, Value::object()), true, "FLOW_SSH_PROBE_UNSUPPORTED", run},
      {"ssh", ssh(task, ssh_conn, Value::object()), false, "ok", run},
  };
  for (const auto& c : cases) {
    auto prepared = executor->prepare(c.action, c.input, c.probe);
    // Success is folded into the string "ok" so that one comparison serves both outcomes. A case
    // that wrongly succeeds then fails with "ok" printed against the expected code.
    EXPECT_EQ(prepared ? std::string("ok") : error_code(prepared.error()), c.expected) << c.name;
  }
  // An SSH snapshot keeps the action as written.
  auto prepared = executor->prepare(ssh(task, ssh_conn, Value::object()), run, false);
  ASSERT_TRUE(prepared);
  // The action is kept beside the resolved resource, so the connection id appears twice in the
  // snapshot: once as the action names it and once in the row that was loaded.
  EXPECT_EQ(prepared->find("unresolvedAction")->find("connectionId")->as_string(), ssh_conn);
  EXPECT_EQ(prepared->find("resource")->find("connection")->find("id")->as_string(), ssh_conn);
  EXPECT_EQ(prepared->find("resource")->find("steps")->size(), 1u);
}

TEST_F(FlowExecutorTest, VariablesFollowTheEnvironmentAndSshDefaultsNeedTrue) {
  // Keys that differ only by case and blanks (as older rows may hold them): the later in
  // list order wins.
  for (const auto& [id, key, value, order] :
       {std::tuple{"v1", "Token", "one", 0}, std::tuple{"v2", " token ", "two", 1},
        std::tuple{"v3", "region", "eu", 2}}) {
    // Plain SQL puts the blanks and the upper case into the table exactly as given. "Token" (order
    // 0) and " token " (order 1) both come out under the key "token", and the second one supplies
    // the value "two".
    exec("INSERT INTO workspace_variables (id, workspace_id, key, value, sort_order, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, 'x', 'x')",
         {Param(id), Param(main_id), Param(key), Param(value), Param(order)});
  }
  auto variables = bus::FlowCommands(*bus).flow_variables(run);
  ASSERT_TRUE(variables) << variables.error().message();
  EXPECT_EQ(variables->at("token").value, "two");

  auto env = bus::WorkspaceCommands(*bus).workspace_environment_create(main_id, "Prod");
  ASSERT_TRUE(env);
  auto upper = input("TOKEN", "three");
  upper.is_secret = true;
  // A disabled environment variable does not hide the workspace one: region is "us" here but
  // switched off, so the lookup below still gives "eu".
  auto disabled = input("region", "us");
  disabled.is_enabled = false;
  ASSERT_TRUE(
      bus::WorkspaceCommands(*bus).workspace_environment_variables_replace(main_id, env->id, {upper, disabled}));
  FlowRunInput in_env = run;
  in_env.environment_id = env->id;
  variables = bus::FlowCommands(*bus).flow_variables(in_env);
  ASSERT_TRUE(variables);
  // Both fields are compared because the override brings its secret flag along: "TOKEN" in the
  // environment replaces the workspace's "two" with "three" and marks the entry secret.
  EXPECT_EQ(variables->at("token"), (FlowVariable{"three", true}));
  EXPECT_EQ(variables->at("region").value, "eu");

  FlowRunInput unknown_env = run;
  unknown_env.environment_id = "gone";
  // The code differs by entry point: flow_variables reports an unknown environment as
  // FLOW_RESOURCE_MISSING, while prepare reports NOT_FOUND for one in the refusal table above.
  EXPECT_EQ(error_code(bus::FlowCommands(*bus).flow_variables(unknown_env).error()), "FLOW_RESOURCE_MISSING");

  // The string "true" is not the boolean true, so no defaults are handed to the task. With the
  // real boolean the same call returns the environment's values under their lower-case keys.
  FlowAction action = ssh("t", "c", parse(R"({"workspaceDefaults":"true"})"));
  EXPECT_TRUE(bus::FlowCommands(*bus).flow_ssh_defaults(in_env, action)->empty());
  action.arguments = parse(R"({"workspaceDefaults":true})");
  EXPECT_EQ(bus::FlowCommands(*bus).flow_ssh_defaults(in_env, action)->at("token"), "three");
}

TEST_F(FlowExecutorTest, ApiActionAppliesArgumentsAndReadsTheResponse) {
  // The saved request holds a placeholder and page=1. The secret comes from the variable added
  // below, and the page is changed by the action's patch, so the echoed body shows both
  // substitutions at once.
  auto saved = request_input("GET", "/items", R"({"type":"bearer","token":"{{apiToken}}"})");
  saved.query = {{"page", "1", true}};
  auto stored = bus::ApiCommands(*bus).save_api_request(saved);
  ASSERT_TRUE(stored) << stored.error().message();
  const std::string id = stored->id;
  add_secret_variable("apiToken", std::string(kCanary));
  auto prepared = executor->prepare(api(id, Value::object()), run, false);
  ASSERT_TRUE(prepared) << prepared.error().message();

  // A patch entry with the key of a saved one takes its place: page was saved as 1 and the server
  // sees 2. X-Flow has no saved counterpart and is added.
  FlowAction action = api(id, parse(R"({"queryPatch":[{"key":"page","value":"2","enabled":true}],
      "headersPatch":[{"key":"X-Flow","value":"yes","enabled":true}]})"));
  flow::FlowPersistenceContext persistence;
  auto out = executor->execute(action, *prepared, run, core::CancelToken(), persistence);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->find("status")->number_text(), "200");
  // The successful output carries the token in clear, because the server echoes it and the
  // executor does not scrub the body. Code that keeps this output has to deal with the secret
  // itself.
  EXPECT_EQ(core::json::to_string(*out->find("body")),
            R"({"auth":"Bearer )" + std::string(kCanary) + R"(","flow":"yes","page":"2"})");
  EXPECT_FALSE(out->find("historyId")->as_string().empty());
  EXPECT_TRUE(out->find("headers")->is_array());
  EXPECT_EQ(server.last_auth(), "Bearer " + std::string(kCanary));
  // The context was empty before the call, so the token got here through execute. It is the
  // caller's own object, which is why it can be read afterwards.
  EXPECT_THAT(persistence.values(), ::testing::Contains(std::string(kCanary)));

  // A body that is not JSON comes back as text.
  const std::string text_id = saved_request("GET", "/text");
  auto text_prepared = executor->prepare(api(text_id, Value::object()), run, false);
  ASSERT_TRUE(text_prepared);
  auto text_out =
      executor->execute(api(text_id, Value::object()), *text_prepared, run, core::CancelToken(), persistence);
  ASSERT_TRUE(text_out) << text_out.error().message();
  EXPECT_EQ(text_out->find("body")->as_string(), "plain words");

  // An edit after preparation is refused before anything is sent.
  const int hits = server.hits();
  core::models::ApiRequestInput edited = request_input("GET", "/items?page=9");
  ASSERT_TRUE(bus::ApiCommands(*bus).update_api_request(main_id, id, edited));
  // The snapshot still describes the request as it was before the update. Execution compares it
  // with the stored request again, so a snapshot cannot be used after its resource was edited.
  auto changed = executor->execute(action, *prepared, run, core::CancelToken(), persistence);
  ASSERT_FALSE(changed);
  EXPECT_EQ(error_code(changed.error()), "FLOW_RESOURCE_CHANGED");
  EXPECT_EQ(server.hits(), hits);

  // So is an action whose token is already cancelled.
  core::CancelToken cancelled;
  // Cancelled before the call, so no second thread is needed. The code here is FLOW_CANCELLED,
  // whereas a cancel during a running transfer gives API_CANCELLED.
  cancelled.cancel();
  EXPECT_EQ(error_code(executor->execute(action, *text_prepared, run, cancelled, persistence).error()),
            "FLOW_CANCELLED");
}

// A confirmed run's action sends only with the variables of its confirmation, by their exact
// names, and resolves them from the read it checked: the name in another case changed since
// fails it unsent, and a value flipped between two servers while actions run never reaches a
// request.
TEST_F(FlowExecutorTest, AConfirmedActionSendsOnlyWithTheVariablesItChecked) {
  // A second server that must stay unused: it answers the same path, so a request built from a
  // changed port would succeed there and be counted instead of failing quietly.
  LoopbackHttpServer other;
  std::atomic<int> other_hits{0};
  other.server.Get("/items", [&](const httplib::Request&, httplib::Response& res) {
    ++other_hits;
    res.set_content("{}", "application/json");
  });
  ASSERT_GT(other.start(), 0);
  const std::string here = std::to_string(server.port());
  const std::string there = std::to_string(other.port());
  // The two names differ only by case and start with the same value, so either placeholder leads
  // to the first server until one of the rows is changed.
  auto lower = bus::WorkspaceCommands(*bus).workspace_variable_create(main_id, input("port", here));
  auto upper = bus::WorkspaceCommands(*bus).workspace_variable_create(main_id, input("PORT", here));
  ASSERT_TRUE(lower && upper);
  // Throws instead of using ASSERT_TRUE, because a fatal GoogleTest assertion returns without a
  // value and cannot be used in a lambda that returns an action.
  const auto action_to = [&](const std::string& placeholder) {
    auto saved = request_input("GET", "/items");
    saved.url = "http://127.0.0.1:{{" + placeholder + "}}/items";
    auto stored = bus::ApiCommands(*bus).save_api_request(saved);
    if (!stored) throw std::runtime_error(stored.error().message());
    return api(stored->id, Value::object());
  };
  const FlowAction to_lower = action_to("port");
  const FlowAction to_upper = action_to("PORT");
  // The variables as they stand now become the baseline of this executor. They have to be read
  // before any port is changed, or the changed value would count as the confirmed one.
  Value reads = Value::object();
  reads.insert("variables", bus::FlowCommands(*bus).flow_variables_value(run));
  const flow::FlowExecutorHandle confirmed = make_flow_executor(*bus, std::nullopt, reads);
  flow::FlowPersistenceContext persistence;
  // Prepares anew for each send, so the resource snapshot is fresh and a refusal must come from
  // the variables. An error from prepare or from execute comes back the same way.
  const auto send = [&](const FlowAction& action) -> core::Result<Value> {
    OSTREL_TRY_ASSIGN(Value prepared, confirmed->prepare(action, run, false));
    return confirmed->execute(action, prepared, run, core::CancelToken(), persistence);
  };
  auto sent = send(to_lower);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(server.hits(), 1);

  // Writes only the value column and bypasses the commands, so the change has to be noticed from
  // the value itself.
  const auto set_port = [&](const std::string& id, const std::string& port) {
    return db->execute("UPDATE workspace_variables SET value = ?1 WHERE id = ?2", {Param(port), Param(id)});
  };
  // Tries the four pairs of changed row and used placeholder. An action that uses only {{port}} is
  // refused too when PORT has changed, although the text it would send is the same.
  for (const auto& variable : {*lower, *upper}) {
    ASSERT_TRUE(set_port(variable.id, there));
    for (const FlowAction& action : {to_lower, to_upper}) {
      auto moved = send(action);
      ASSERT_FALSE(moved) << variable.key;
      EXPECT_EQ(error_code(moved.error()), "FLOW_RESOURCE_CHANGED") << variable.key;
    }
    // Puts the confirmed value back before the next round. Otherwise the second variable's
    // refusals could come from the first one still being changed.
    ASSERT_TRUE(set_port(variable.id, here));
  }

  // The variable the request resolves, flipped as fast as it can be written.
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::thread flipper([&] {
    // The loop writes the two ports in turn without a pause, so that a flip can land between the
    // executor's check and the point where the URL is built.
    for (bool away = true; !stop; away = !away) {
      if (set_port(upper->id, away ? there : here)) ++flips;
    }
  });
  int delivered = 0;
  for (int i = 0; i < 200; ++i) {
    auto out = send(to_upper);
    // Either outcome is allowed, since it depends on timing. The check is an EXPECT because
    // leaving the test here would destroy a joinable thread, which ends the whole process.
    if (out)
      ++delivered;
    else
      EXPECT_EQ(error_code(out.error()), "FLOW_RESOURCE_CHANGED") << out.error().message();
  }
  stop = true;
  flipper.join();
  // Without at least one successful flip there was no race, and the zero hits on the other server
  // would prove nothing.
  EXPECT_GT(flips.load(), 0);
  EXPECT_EQ(other_hits.load(), 0) << delivered << " delivered while the value flipped " << flips.load() << " times";
  // The 1 is the send made before any change. The rest must match the successful sends exactly, so
  // a refused action has not reached this server either.
  EXPECT_EQ(server.hits(), 1 + delivered);
}

// The value is sent for real and then looked for in the stored history row, so the test tells
// scrubbing the record apart from not sending the value.
TEST_F(FlowExecutorTest, SecretRunInputsNeverReachTheRequestHistory) {
  const std::string id = saved_request("GET", "/items");
  auto prepared = executor->prepare(api(id, Value::object()), run, false);
  ASSERT_TRUE(prepared) << prepared.error().message();
  struct Case {
    std::string name;
    std::string inputs;
    std::vector<std::string> secret_names;
    std::string value;  // placed into a header by the action
    bool secret;
  };
  // Three ways for an input to be secret: listed by name, named like a secret without being
  // listed, and a leaf inside a listed object. The plain input is the control: it must show up in
  // the row, which proves that the search looks in the right place.
  const std::vector<Case> cases = {
      {"declared secret", R"({"pin":"pin-canary-3141"})", {"pin"}, "pin-canary-3141", true},
      {"sensitive name", R"({"apiToken":"token-canary-2718"})", {}, "token-canary-2718", true},
      {"part of a secret object",
       R"({"creds":{"user":"u","code":"code-canary-1618"}})",
       {"creds"},
       "code-canary-1618",
       true},
      {"plain input", R"({"mode":"blue-canary-1414"})", {}, "blue-canary-1414", false},
  };
  for (const auto& c : cases) {
    FlowRunInput in = run;
    in.inputs = parse(c.inputs);
    in.secret_input_names = c.secret_names;
    // The arguments reach the executor resolved: the header holds the input's value.
    FlowAction action =
        api(id, parse(R"({"headersPatch":[{"key":"X-Flow","value":")" + c.value + R"(","enabled":true}]})"));
    flow::FlowPersistenceContext persistence;
    auto out = executor->execute(action, *prepared, in, core::CancelToken(), persistence);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->find("body")->find("flow")->as_string(), c.value) << c.name;
    // Both columns are searched because the server echoes the header, so the value could leak
    // through the response preview as well. COALESCE is needed since joining a NULL preview would
    // turn the whole text into NULL.
    const auto row =
        text("SELECT request_headers_json || ' ' || COALESCE(response_body_preview, '') FROM api_history WHERE id = ?1",
             {Param(out->find("historyId")->as_string())});
    ASSERT_TRUE(row) << c.name;
    // One comparison for both directions: a secret must be absent from the row and a plain value
    // must be present.
    EXPECT_EQ(row->find(c.value) == std::string::npos, c.secret) << c.name << ": " << *row;
  }
}

TEST_F(FlowExecutorTest, FailedApiActionsCarryScrubbedBoundedDiagnostics) {
  add_secret_variable("apiToken", std::string(kCanary));
  struct Case {
    std::string path;
    std::string code;
    bool truncated;
  };
  // The last two bodies pass the limit in different ways. 100000 is over 32768 as it stands. 30000
  // quotes are under it, but each becomes two characters in JSON, about 60000, so the limit has to
  // be applied to the serialized text.
  const std::vector<Case> cases = {
      {"/denied", "FLOW_HTTP_STATUS_404", false},
      {"/denied?size=100000", "FLOW_HTTP_STATUS_404", true},
      {"/denied?size=30000&fill=quote", "FLOW_HTTP_STATUS_404", true},
  };
  for (const auto& c : cases) {
    const std::string id = saved_request("GET", c.path, R"({"type":"bearer","token":"{{apiToken}}"})");
    auto prepared = executor->prepare(api(id, Value::object()), run, false);
    ASSERT_TRUE(prepared) << prepared.error().message();
    auto out = executor->execute(api(id, Value::object()), *prepared, run, core::CancelToken(),
                                 flow::FlowPersistenceContext());
    ASSERT_FALSE(out) << c.path;
    // The error has two codes: code() gives the general FLOW_ACTION_FAILED, while the helper
    // error_code gives the specific one, such as FLOW_HTTP_STATUS_404. Checks on the wrong one of
    // the two would not match.
    ASSERT_EQ(out.error().code(), "FLOW_ACTION_FAILED") << c.path;
    EXPECT_EQ(error_code(out.error()), c.code) << c.path;
    const Value& details = *out.error().details();
    const std::string text = core::json::to_string(details);
    EXPECT_EQ(text.find(kCanary), std::string::npos) << c.path;
    EXPECT_EQ(details.find("diagnosticsTruncated")->as_bool(), c.truncated) << c.path;
    EXPECT_LE(core::json::to_string(*details.find("body")).size(), 32768u) << c.path;
    for (const char* key : {"status", "headers", "durationMs", "historyId"}) {
      EXPECT_NE(details.find(key), nullptr) << c.path << " " << key;
    }
    // The marker is required only for the uncut body. In a cut one, the place where the token was
    // echoed may have fallen away.
    if (!c.truncated) {
      EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    }
  }

  // 503 fails; the next attempt gets 200.
  const std::string flaky = saved_request("GET", "/flaky");
  // One snapshot serves both attempts, so a failed execution does not use it up and a retry needs
  // no new preparation.
  auto prepared = executor->prepare(api(flaky, Value::object()), run, false);
  ASSERT_TRUE(prepared);
  auto first = executor->execute(api(flaky, Value::object()), *prepared, run, core::CancelToken(),
                                 flow::FlowPersistenceContext());
  ASSERT_FALSE(first);
  EXPECT_EQ(error_code(first.error()), "FLOW_HTTP_STATUS_503");
  auto second = executor->execute(api(flaky, Value::object()), *prepared, run, core::CancelToken(),
                                  flow::FlowPersistenceContext());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->find("status")->number_text(), "200");

  // An oversized body is the engine's error.
  const std::string huge = saved_request("GET", "/huge");
  prepared = executor->prepare(api(huge, Value::object()), run, false);
  ASSERT_TRUE(prepared);
  auto too_large = executor->execute(api(huge, Value::object()), *prepared, run, core::CancelToken(),
                                     flow::FlowPersistenceContext());
  ASSERT_FALSE(too_large);
  // This code stands alone, without the FLOW_HTTP_STATUS prefix, because the failure lies in
  // reading the body and not in the status.
  EXPECT_EQ(error_code(too_large.error()), "API_RESPONSE_TOO_LARGE");
}

TEST_F(FlowExecutorTest, CancellingAnApiActionAbortsTheTransfer) {
  const std::string slow = saved_request("GET", "/slow");
  auto prepared = executor->prepare(api(slow, Value::object()), run, false);
  ASSERT_TRUE(prepared);
  core::CancelToken token;
  // execute blocks until the transfer ends, so it runs on its own thread while the test keeps the
  // token. The future's destructor waits for that thread, so the captured locals stay valid even
  // when an assertion leaves the test early.
  auto pending = std::async(std::launch::async, [&] {
    return executor->execute(api(slow, Value::object()), *prepared, run, token, flow::FlowPersistenceContext());
  });
  while (!server.slow_started()) std::this_thread::sleep_for(5ms);
  // Sent only once the server has begun to answer. An earlier cancel could be caught before the
  // transfer and give FLOW_CANCELLED, which is not the path tested here.
  token.cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the transfer was not aborted";
  auto out = pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "API_CANCELLED");
}

TEST_F(FlowExecutorTest, DatabaseActionsApplyLimitsAndConfirmationRules) {
  // SQLite needs no server and goes in first, so the list is not empty and front() below is the
  // SQLite connection whichever servers are available.
  std::vector<std::pair<std::string, std::string>> connections = {{"sqlite", save(sqlite_input("limits"))}};
  for (const auto& [prefix, driver] : {std::pair{"PG", "postgres"}, std::pair{"MYSQL", "mysql"}}) {
    auto server = database_server(prefix);
    if (!server) {
      // A missing server is skipped on a developer's machine but fails the test in CI, where a
      // silent skip would hide that a driver is no longer covered.
      if (env_text("CI") == std::optional<std::string>("true")) FAIL() << prefix << " test server is missing";
      continue;
    }
    connections.emplace_back(driver, save(server_input(main_id, driver, *server), server->password));
  }
  // Makes 1200 rows without a table, more than the largest limit of 1000, so that each limit below
  // really cuts the result.
  const std::string rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) SELECT i FROM n";
  // A limit that is too large is lowered: 5000 gives 1000. One that is not a positive whole number
  // falls back to 100, which covers -1, 2.5, the string "7" and null. A valid 3 is used as given.
  const std::vector<std::pair<std::string, std::size_t>> limits = {{"5000", 1000}, {"-1", 100}, {"2.5", 100},
                                                                   {"\"7\"", 100}, {"3", 3},    {"null", 100}};
  for (const auto& [driver, id] : connections) {
    auto prepared = executor->prepare(sql_action(id, rows), run, false);
    ASSERT_TRUE(prepared) << driver << ": " << prepared.error().message();
    for (const auto& [limit, expected] : limits) {
      FlowAction action = sql_action(id, rows);
      action.arguments.insert("limit", parse(limit));
      auto out = executor->execute(action, *prepared, run, core::CancelToken(), flow::FlowPersistenceContext());
      ASSERT_TRUE(out) << driver << " " << limit << ": " << out.error().message();
      EXPECT_EQ(out->find("rows")->size(), expected) << driver << " limit " << limit;
    }
  }

  // Only a confirmed run's plain action confirms a change.
  const std::string id = connections.front().second;
  // The snapshot was made for "SELECT 1", yet the table is created: the statement that runs is the
  // one in the action, and the snapshot vouches for the connection.
  auto created = executor->execute(sql_action(id, "CREATE TABLE t (x INTEGER)"),
                                   *executor->prepare(sql_action(id, "SELECT 1"), run, false), run, core::CancelToken(),
                                   flow::FlowPersistenceContext());
  ASSERT_TRUE(created) << created.error().message();
  auto prepared = executor->prepare(sql_action(id, "INSERT INTO t VALUES (1)"), run, false);
  ASSERT_TRUE(prepared);
  // Copies the snapshot and overwrites its probe flag, so the two refusals below each differ from
  // the accepted call in one point: the probe flag here, confirm_effects in the run there.
  Value as_probe = *prepared;
  as_probe.insert("probe", Value(true));
  FlowRunInput unconfirmed = run;
  unconfirmed.confirm_effects = false;
  const FlowAction insert = sql_action(id, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(error_code(executor->execute(insert, as_probe, run, {}, flow::FlowPersistenceContext()).error()),
            "CONFIRMATION_REQUIRED");
  EXPECT_EQ(error_code(executor->execute(insert, *prepared, unconfirmed, {}, flow::FlowPersistenceContext()).error()),
            "CONFIRMATION_REQUIRED");
  auto inserted = executor->execute(insert, *prepared, run, {}, flow::FlowPersistenceContext());
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(inserted->find("affectedRows")->number_text(), "1");
  // The snapshot was prepared with a statement, but that one is not used as a fallback: an action
  // without sql in its arguments fails at execution.
  FlowAction no_sql = insert;
  no_sql.arguments = Value::object();
  EXPECT_EQ(error_code(executor->execute(no_sql, *prepared, run, {}, {}).error()), "FLOW_SQL_REQUIRED");
}

TEST_F(FlowExecutorTest, CancellingADatabaseActionStopsTheQueryOnTheServer) {
  // sleep is the statement to cancel, and watch counts how many sessions on the server are still
  // running it.
  struct Case {
    std::string prefix, driver, sleep, watch;
  };
  // The alias marks the statement so that other sessions are not counted. The LIKE pattern is tied
  // to the start of the text, so the watching query, which begins with SELECT count, does not
  // match itself.
  const std::vector<Case> cases = {
      {"PG", "postgres", "SELECT pg_sleep(30) AS flow_cancel_probe",
       "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT pg_sleep(30) AS "
       "flow_cancel_probe%'"},
      {"MYSQL", "mysql", "SELECT SLEEP(30) AS flow_cancel_probe",
       "SELECT count(*) FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP(30) AS flow_cancel_probe%'"},
  };
  for (const auto& c : cases) {
    auto server = database_server(c.prefix);
    if (!server) {
      if (env_text("CI") == std::optional<std::string>("true")) FAIL() << c.prefix << " test server is missing";
      continue;
    }
    const std::string id = save(server_input(main_id, c.driver, *server), server->password);
    auto prepared = executor->prepare(sql_action(id, c.sleep), run, false);
    ASSERT_TRUE(prepared) << prepared.error().message();
    core::CancelToken token;
    auto pending = std::async(std::launch::async, [&] {
      return executor->execute(sql_action(id, c.sleep), *prepared, run, token, flow::FlowPersistenceContext());
    });
    // Returns the count as text, or the error's message, so a failing watch query shows up in the
    // comparison below instead of looking like a count of zero.
    auto running = [&] {
      auto seen = bus::DatabaseCommands(*bus).execute_database_query(query(id, c.watch));
      return seen ? seen->rows.at(0).at(0).value_or("?") : "error: " + seen.error().message();
    };
    std::string seen;
    // Waits up to 400 times 25 ms, about 10 seconds, for the query to show up. Cancelling before
    // that would only test a query that had not started.
    for (int i = 0; i < 400 && (seen = running()) != "1"; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(seen, "1") << c.driver;
    token.cancel();
    // The wait is far shorter than the 30 second sleep, so a result in time cannot come from the
    // query ending by itself.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << c.driver;
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(error_code(out.error()), "FLOW_CANCELLED");
    // The action can return before the server has dropped the query, so this polls for about 5
    // more seconds. Even with the 10 above, that stays below the 30 seconds of the sleep.
    for (int i = 0; i < 200 && (seen = running()) != "0"; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(seen, "0") << c.driver << ": the query still runs on the server";
  }
}

TEST_F(FlowExecutorTest, SshTaskActionFollowsTheRunToItsEnd) {
  OSTREL_REQUIRE_SSH_SERVER();
  const std::string conn = server_connection();
  struct Case {
    std::string command;
    std::string expected;  // "ok" or the step error
    std::string in_log;
    bool log_truncated;
  };
  // seq 1 20000 prints 108894 bytes, more than the 65536 allowed for the log. The greeting is
  // printed before the numbers, so finding it in a cut log shows that the start is kept.
  const std::vector<Case> cases = {
      {"echo hello {{who}}", "ok", "hello world", false},
      {"echo broken {{who}}; exit 3", "FLOW_SSH_FAILED", "broken world", false},
      {"echo long {{who}}; seq 1 20000", "ok", "long world", true},
      {"echo long {{who}}; seq 1 20000; exit 1", "FLOW_SSH_FAILED", "long world", true},
  };
  for (const auto& c : cases) {
    const std::string task = ssh_task(c.command);
    const FlowAction action = ssh(task, conn, parse(R"({"inputs":{"who":"world"}})"));
    auto prepared = executor->prepare(action, run, false);
    ASSERT_TRUE(prepared) << prepared.error().message();
    auto out = executor->execute(action, *prepared, run, core::CancelToken(), flow::FlowPersistenceContext());
    if (c.expected == "ok") {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->find("status")->as_string(), "success");
      EXPECT_NE(out->find("log")->as_string().find(c.in_log), std::string::npos) << c.command;
      EXPECT_LE(out->find("log")->as_string().size(), 65536u) << c.command;
      EXPECT_EQ(out->find("logTruncated")->as_bool(), c.log_truncated) << c.command;
      EXPECT_TRUE(out->find("finishedAt")->is_string());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(error_code(out.error()), c.expected);
      const Value& details = *out.error().details();
      EXPECT_EQ(details.find("status")->as_string(), "failed");
      EXPECT_NE(details.find("log")->as_string().find(c.in_log), std::string::npos) << c.command;
      // The failed case has the tighter limit: 32768 on the serialized log, against 65536 on the
      // raw log of a successful run.
      EXPECT_LE(core::json::to_string(*details.find("log")).size(), 32768u) << c.command;
      EXPECT_EQ(details.find("logTruncated")->as_bool(), c.log_truncated) << c.command;
      // With the failure's own limit in play there are two flags: logTruncated for the log and
      // diagnosticsTruncated for the error details. For these outputs they agree.
      EXPECT_EQ(details.find("diagnosticsTruncated")->as_bool(), c.log_truncated) << c.command;
    }
  }

  // A sensitive input is passed as secret: its value stays out of the log.
  const std::string task = ssh_task("echo pw={{password}}");
  // Nothing lists this input as secret in the run, so it is protected because of the name
  // "password".
  FlowAction action = ssh(task, conn, parse(R"({"inputs":{"password":")" + std::string(kCanary) + R"("}})"));
  auto prepared = executor->prepare(action, run, false);
  ASSERT_TRUE(prepared);
  auto out = executor->execute(action, *prepared, run, core::CancelToken(), flow::FlowPersistenceContext());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->find("log")->as_string().find(kCanary), std::string::npos) << out->find("log")->as_string();
  // The text before the value must still be there, which shows that the command's output was
  // logged and only the secret part is gone.
  EXPECT_NE(out->find("log")->as_string().find("pw="), std::string::npos);
}

TEST_F(FlowExecutorTest, ActionsReadOnlyTheRowsTheyName) {
  OSTREL_REQUIRE_SSH_SERVER();
  const std::string database = save(sqlite_input("named"));
  const std::string conn = server_connection();
  const std::string task = ssh_task("echo alone");
  // Rows beside the named ones that cannot be read: a connection of each kind and an
  // earlier run of the task.
  add_connection(main_id, {.type = "database", .config_json = "not json"});
  add_connection(main_id, {.type = "ssh", .config_json = "not json"});
  // X'00' stores a blob where a path is expected. It belongs to the same task as the run below, so
  // reading all runs of that task, and not just the new one, would meet this row.
  exec("INSERT INTO ssh_task_run (id, workspace_id, task_id, status, started_at, finished_at, log_path) VALUES "
       "('unreadable', ?1, ?2, 'success', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:01+00:00', X'00')",
       {Param(main_id), Param(task)});

  // Passing with the broken row in the same workspace shows that the connection is fetched by its
  // id and not picked from a loaded list.
  auto query = executor->prepare(sql_action(database, "SELECT 1"), run, false);
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ(query->find("resource")->find("id")->as_string(), database);
  const FlowAction action = ssh(task, conn, Value::object());
  auto prepared = executor->prepare(action, run, false);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->find("resource")->find("connection")->find("id")->as_string(), conn);
  auto out = executor->execute(action, *prepared, run, core::CancelToken(), flow::FlowPersistenceContext());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->find("status")->as_string(), "success");
  EXPECT_NE(out->find("log")->as_string().find("alone"), std::string::npos);

  // A connection that is gone, or an id that names none, is still a missing resource.
  EXPECT_EQ(error_code(executor->prepare(sql_action(" ", "SELECT 1"), run, false).error()), "FLOW_RESOURCE_MISSING");
  EXPECT_EQ(error_code(executor->prepare(ssh(task, " ", Value::object()), run, false).error()),
            "FLOW_RESOURCE_MISSING");
  // The row stays in the table and only gets a deletion time, so the lookup by id has to check
  // that column too.
  exec("UPDATE connections SET deleted_at = '2026-01-02T00:00:00+00:00' WHERE id = ?1", {Param(database)});
  EXPECT_EQ(error_code(executor->prepare(sql_action(database, "SELECT 1"), run, false).error()),
            "FLOW_RESOURCE_MISSING");
}

TEST_F(FlowExecutorTest, CancellingAnSshTaskActionStopsTheTaskRun) {
  OSTREL_REQUIRE_SSH_SERVER();
  core::CancelToken token;
  auto started = start_sleeping_task(token);
  // The id is needed for the status check at the end, and having it means the action has got as
  // far as creating a task run.
  ASSERT_TRUE(started.run_id);
  std::this_thread::sleep_for(300ms);
  token.cancel();
  ASSERT_EQ(started.pending.wait_for(5s), std::future_status::ready);
  auto out = started.pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(error_code(out.error()), "FLOW_CANCELLED");
  // Two results are checked: the action reports FLOW_CANCELLED to its caller, and the task run
  // itself reaches "cancelled" in its row. The second can come later, so it is waited for.
  EXPECT_EQ(wait_task_status(*started.run_id), "cancelled");
}

}  // namespace
}  // namespace ostrel::bus::testing

namespace ostrel::bus::testing {
namespace {

TEST_F(FlowExecutorTest, SshTaskActionWhoseRunRowVanishesStopsTheRun) {
  OSTREL_REQUIRE_SSH_SERVER();
  // This token is not cancelled anywhere, so the stop seen at the end must come from the action's
  // own handling of the lost row.
  const core::CancelToken never_cancelled;
  auto started = start_sleeping_task(never_cancelled);
  ASSERT_TRUE(started.run_id);
  const std::string& run_id = *started.run_id;
  // The action follows the run through this row. Deleting it while the command still sleeps
  // removes the only place where a final status could appear.
  exec("DELETE FROM ssh_task_run WHERE id = ?1", {Param(run_id)});
  ASSERT_EQ(started.pending.wait_for(5s), std::future_status::ready);
  auto out = started.pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(error_code(out.error()), "FLOW_SSH_RUN_MISSING");
  // The action left without a final status: the task run was asked to stop.
  bool stopped = false;
  // With the row gone there is no status to poll, so the SSH service's own register of active runs
  // is asked instead, for up to 200 times 25 ms, about 5 seconds.
  for (int i = 0; i < 200 && !stopped; ++i) {
    stopped = !bus->ssh().task_run_registered(run_id);
    if (!stopped) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(stopped);
}

TEST_F(FlowExecutorTest, SshSecretInputsFollowNamesBindingsAndSecretValues) {
  add_secret_variable("deployKey", "k-123");
  FlowRunInput in = run;
  // Three kinds of source value: passphrase is secret by its name, hidden only because it is
  // listed in the next line, and plain is not secret at all.
  in.inputs = parse(R"({"passphrase":"pp-1","plain":"x","hidden":"hid-9"})");
  in.secret_input_names = {"hidden"};
  // These are the resolved inputs, as the task would get them. "open" and "interp" are the
  // controls: one equals the plain input's value and the other is bound to it, and neither may be
  // reported.
  const FlowTextMap inputs = {{"apiToken", "a"},      {"bound", "pp-1"}, {"carrier", "has hid-9 inside"},
                              {"deploykey", "k-123"}, {"open", "x"},     {"interp", "v"}};
  // The unresolved action is passed as well because the resolved map no longer shows where a value
  // came from: "pp-1" alone does not say that it was bound to passphrase.
  const FlowAction unresolved = ssh(
      "t", "c",
      parse(R"({"workspaceDefaults":true,"inputs":{"bound":"${/inputs/passphrase}","interp":"${/inputs/plain}"}})"));
  auto names = bus::FlowCommands(*bus).flow_ssh_secret_names(in, unresolved, inputs);
  ASSERT_TRUE(names) << names.error().message();
  // apiToken by its name, bound by its binding and value, carrier by a secret input's
  // text, deploykey by the secret variable behind the workspace default.
  EXPECT_EQ(*names, (std::vector<std::string>{"apiToken", "bound", "carrier", "deploykey"}));
}

// Needs no fixture, since the function works on its arguments alone.
TEST(FlowExecutorUtf8Prefix, CutsOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit counts bytes. "a" plus the euro sign is 4 bytes: at 4 it is kept whole, while at 3
  // the cut would split the sign, so all of it is dropped and "a" remains. A limit of 2 on the
  // sign alone leaves an empty string.
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},           {"abcd", 3, "abc"}, {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro}, {euro, 2, ""},      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.expected) << c.text << " " << c.max;
}

}  // namespace
}  // namespace ostrel::bus::testing
