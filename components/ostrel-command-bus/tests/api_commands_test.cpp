// The bus's API-client operations: the execution registry and timeouts, cancellation by
// execution id, the plain send against a loopback server, the reads, the older environment
// shape and the history repair at construction.
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "commit_counter.hpp"
#include "http_support.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/bus/api_execution.hpp"
#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/http/api_client.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the bus's API-client commands at several levels: the execution registry and the timeout
// helpers are called directly, sends travel to a loopback HTTP server, and their traces are read
// back from the database with SQL. The ApiCommands fixture starts the server before a test body
// and stops it afterwards. Its /hello handler stores what arrived, under a mutex because the
// server answers on its own threads, and the test compares that with what the command returned.
// Activity rows and history rows are checked apart from the response, since a send can fail before
// either is written.
TEST(ApiExecution, RegistryTrimsLimitsAndCancels) {
  ApiExecutionManager manager;
  // The id is trimmed before it is stored, so the padded text and "run-1" name the same execution.
  auto lease = manager.register_execution("  run-1  ");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->id(), "run-1");
  // The first lease is still held, so its id is taken; a second registration fails and does not
  // replace the first.
  auto duplicate = manager.register_execution("run-1");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text(), "API execution id is already active");
  // Length is measured after trimming: space, tab, space comes to 0 characters. The other value
  // has 129, one above the limit, while the 128 below are accepted.
  for (const std::string& bad : {std::string(" \t "), std::string(129, 'a')}) {
    auto refused = manager.register_execution(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "API execution id must contain between 1 and 128 characters");
  }
  // The lease returned here is a temporary that dies with the statement, so this id is free again
  // and does not count in running_count() further down.
  EXPECT_TRUE(manager.register_execution(std::string(128, 'b')));

  // The result of cancel tells whether an active execution had that id.
  EXPECT_FALSE(manager.cancel("never"));
  EXPECT_FALSE(lease->token().is_cancelled());
  // Cancelling sets the token but does not end the registration, so the second call still finds
  // the id and also returns true. The padded id shows that cancel trims as well.
  EXPECT_TRUE(manager.cancel(" run-1 "));
  EXPECT_TRUE(manager.cancel("run-1"));
  EXPECT_TRUE(lease->token().is_cancelled());
  // Assigning an error destroys the lease inside the result, and that ends the registration. From
  // then on the id is unknown to cancel and no execution is counted.
  lease = core::fail(core::AppError::validation("released"));
  EXPECT_FALSE(manager.cancel("run-1"));
  EXPECT_EQ(manager.running_count(), 0u);

  // A cancel before the registration is not remembered.
  EXPECT_FALSE(manager.cancel("later"));
  auto later = manager.register_execution("later");
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->token().is_cancelled());
}

TEST(ApiExecution, TimeoutSettingsAndEffectiveTimeout) {
  const std::string range = "API request timeout must be between 0 and 9007199254740991 milliseconds";
  const std::string invalid = "API request timeout preference is invalid";
  // One leading plus sign is accepted and dropped.
  EXPECT_EQ(api_execution::parse_timeout_setting("+5000"), 5000u);
  // The highest accepted value, 2^53 - 1.
  EXPECT_EQ(api_execution::parse_timeout_setting("9007199254740991"), 9007199254740991u);
  // These fail as text: spaces are not trimmed, a sign needs digits after it, and minus signs and
  // exponents are not read. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer
  // holds, so it counts as unreadable and not as out of range.
  for (const char* text : {"5000 ", "", "+", "-1", "18446744073709551616", " 1", "1e3"}) {
    auto r = api_execution::parse_timeout_setting(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code(), "CONFIG_ERROR") << text;
    EXPECT_EQ(r.error().text(), invalid);
  }
  // One above the limit still reads as a number, so the failure is a range error with a different
  // code from the texts above.
  auto over = api_execution::parse_timeout_setting("9007199254740992");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), "VALIDATION_ERROR");
  EXPECT_EQ(over.error().text(), range);

  // The first argument wins whenever it is present, even as 0: (0, 30000) gives 0. Only nullopt
  // falls back to the second argument, so (nullopt, 30000) gives 30000.
  EXPECT_EQ(api_execution::resolve_effective_timeout(std::nullopt, 0), 0u);
  EXPECT_EQ(api_execution::resolve_effective_timeout(0, 30000), 0u);
  EXPECT_EQ(api_execution::resolve_effective_timeout(std::nullopt, 30000), 30000u);
  // Both arguments are range-checked. In the second call the first argument, 5, is valid and would
  // win, yet the oversized second one still makes the call fail.
  EXPECT_FALSE(api_execution::resolve_effective_timeout(9007199254740992u, 0));
  EXPECT_FALSE(api_execution::resolve_effective_timeout(5, 9007199254740992u));
}

// Adds the loopback server to the bus fixture. The last_ strings describe the latest /hello
// request only; the other routes leave them as they are.
class ApiCommands : public BusTest {
 protected:
  // The routes are added before the server starts, so the first request finds them all. /slow is
  // given 3 s, far more than the 200 ms timeout and the 300 ms cancel delay used in the tests.
  void SetUp() override {
    BusTest::SetUp();
    // The handler captures the fixture and writes to its fields, so the server must not outlive
    // them.
    http.server.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      last_path = req.path;
      last_auth = req.get_header_value("Authorization");
      last_v = req.get_param_value("v");
      res.set_content("hello", "text/plain");
    });
    http.server.Post("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    });
    http.slow_route("/slow", 3s);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_GT(http.start(), 0);
  }
  // Stops the server while the mutex and the strings still exist. They are declared after http and
  // so are destroyed before it, which would be too late for a handler still running.
  void TearDown() override { http.stop(); }
  // Builds the smallest request for a route. The method is passed on exactly as written, which
  // lets a test send it in lower case.
  ApiRequestInput request(const std::string& method, const std::string& path) {
    ApiRequestInput in;
    in.workspace_id = main_id;
    in.method = method;
    in.url = http.url(path);
    in.body_kind = "none";
    return in;
  }

  LoopbackHttpServer http;
  // Guards the three strings below, which a server thread writes and the test thread reads.
  std::mutex mutex;
  std::string last_path, last_auth, last_v;
};

TEST_F(ApiCommands, PlainSendResolvesTheActiveEnvironmentAndRecordsActivity) {
  auto env = bus::WorkspaceCommands(*bus).workspace_environment_create(main_id, "Prod");
  ASSERT_TRUE(env) << env.error().message();
  ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_update(
      main_id, env->id, "Prod", {input("path", "hello"), input("token", "t0ken-value")}));
  ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_set_active(main_id, env->id));

  // The placeholder is part of the path: with path set to "hello" the request goes to /hello, and
  // without the expansion it would reach no route.
  auto in = request("GET", "/{{path}}");
  // The token is expanded inside the JSON and then sent as the header "Authorization: Bearer
  // t0ken-value".
  in.auth_json = R"({"type":"bearer","token":"{{token}}"})";
  auto r = bus::ApiCommands(*bus).send_api_request(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(last_path, "/hello");
    EXPECT_EQ(last_auth, "Bearer t0ken-value");
  }

  // An HTTP error status is still a completed send: the result holds a response with status 500, a
  // history row and an activity row. The activity details keep "post" as given, while the history
  // stores it as "POST".
  auto failed = bus::ApiCommands(*bus).send_api_request(request("post", "/fail"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE target = ?1", {failed->history_id}),
            R"({"method":"post","status":500})");
  EXPECT_EQ(text("SELECT method FROM api_history WHERE id = ?1", {failed->history_id}), "POST");
  // One row for /hello and one for /fail.
  EXPECT_EQ(activity_count("api.send_request"), 2);

  // The timeout preference applies; a timed-out send records no activity.
  exec("INSERT INTO app_settings (key, value, updated_at) VALUES ('api_request_timeout_ms', '200', '')");
  auto slow = bus::ApiCommands(*bus).send_api_request(request("GET", "/slow"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code(), "API_TIMEOUT");
  EXPECT_EQ(activity_count("api.send_request"), 2);
  // The trailing space makes the stored preference unreadable, and the send is refused instead of
  // falling back to a default timeout.
  exec("UPDATE app_settings SET value = '5000 ' WHERE key = 'api_request_timeout_ms'");
  auto bad = bus::ApiCommands(*bus).send_api_request(request("GET", "/hello"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "API request timeout preference is invalid");

  auto items = bus::ApiCommands(*bus).list_api_history(main_id, std::nullopt);
  ASSERT_TRUE(items);
  // Four sends were tried but only two are in the history: the one that timed out and the one
  // refused for its preference left no row.
  EXPECT_EQ(items->size(), 2u);
  auto detail = bus::ApiCommands(*bus).api_history_detail(main_id, r->history_id);
  ASSERT_TRUE(detail);
  // The server did receive the token, so its absence here shows that the expanded secret is kept
  // out of the stored headers.
  EXPECT_EQ(detail->request_headers_json.find("t0ken-value"), std::string::npos);
}

using storage::testing::CommitCounter;

TEST_F(ApiCommands, ASendWritesItsHistoryRowAndActivityInOneCommit) {
  const CommitCounter counter;
  // A bus whose connections are all opened under the counter.
  db = open_migrated(db_file);
  bus = make_bus();
  struct Case {
    const char* name;
    std::string pre, post;
    bool scripted;
    int commits;
  };
  // Only a post-response script costs a second commit. Adding a pre-request script leaves the
  // count at one, as does taking the scripted path with no script at all.
  const Case cases[] = {
      {"plain send", "", "", false, 1},
      {"send without scripts", "", "", true, 1},
      {"pre-request script only", "pm.variables.set('a', '1');", "", true, 1},
      // The row is on record before the post-response script runs.
      {"post-response script", "", "pm.test('ok', () => {});", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = request("GET", "/hello");
    in.pre_request_script = c.pre;
    in.post_response_script = c.post;
    // The call on the next line discards the commits counted so far, so the number checked after
    // the send belongs to that send alone.
    const std::int64_t sends_before = activity_count("api.send_request");
    (void)CommitCounter::take();
    std::string history_id;
    if (c.scripted) {
      auto r = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(in, "run-1");
      ASSERT_TRUE(r) << r.error().message();
      // A scripted send can return a value and still hold no response; http_error then says why,
      // so both levels are checked before history_id is read.
      ASSERT_TRUE(r->response) << r->http_error.value_or("");
      history_id = r->response->history_id;
    } else {
      auto r = bus::ApiCommands(*bus).send_api_request(in);
      ASSERT_TRUE(r) << r.error().message();
      history_id = r->history_id;
    }
    EXPECT_EQ(CommitCounter::take(), c.commits);
    EXPECT_EQ(text("SELECT method FROM api_history WHERE id = ?1", {history_id}), "GET");
    // One activity row must name this history row, and the total may grow by just one. Together
    // the two checks also rule out an extra row with another target.
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM activity_events WHERE action = 'api.send_request' AND target = ?1", {history_id}),
        1);
    EXPECT_EQ(activity_count("api.send_request"), sends_before + 1);
  }
}

// Each send reads the variables, the active environment and the timeout preference as they
// are at that moment, whether the plain or the scripted send, and whoever changed them.
TEST_F(ApiCommands, EachSendSeesTheLatestVariablesEnvironmentAndPreference) {
  // The fallback for v, used when no enabled variable of the active environment defines it.
  exec("INSERT INTO workspace_variables (id, workspace_id, key, value, is_secret, is_enabled, created_at, "
       "updated_at) VALUES ('wv', ?1, 'v', 'workspace', 0, 1, '', '')",
       {main_id});
  ASSERT_OK_AND_ASSIGN(auto prod, bus::WorkspaceCommands(*bus).workspace_environment_create(main_id, "Prod"));
  ASSERT_OK_AND_ASSIGN(auto stage, bus::WorkspaceCommands(*bus).workspace_environment_create(main_id, "Stage"));
  ASSERT_TRUE(
      bus::WorkspaceCommands(*bus).workspace_environment_update(main_id, prod.id, "Prod", {input("v", "prod")}));
  ASSERT_TRUE(
      bus::WorkspaceCommands(*bus).workspace_environment_update(main_id, stage.id, "Stage", {input("v", "stage")}));
  // One change to the stored data and what both kinds of send must then produce.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string expected;  // the value sent, or the error text
    bool fails = false;
  };
  // The steps build on each other, so their order matters: v goes from "prod" to "prod2" to
  // "stage", falls back to "workspace" and ends as "changed".
  const Step steps[] = {
      // The first environment of a workspace becomes its active one.
      {"active environment", [] {}, "prod"},
      {"environment variable changed",
       [&] {
         // Written with plain SQL, past the commands, so a value remembered from the previous send
         // would show up here as the old "prod".
         exec("UPDATE workspace_environment_variables SET value = 'prod2' WHERE key = 'v' AND environment_id = ?1",
              {prod.id});
       },
       "prod2"},
      {"another environment made active",
       [&] { ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_set_active(main_id, stage.id)); }, "stage"},
      {"environment variable turned off",
       [&] { exec("UPDATE workspace_environment_variables SET is_enabled = 0 WHERE environment_id = ?1", {stage.id}); },
       "workspace"},
      {"workspace variable changed", [&] { exec("UPDATE workspace_variables SET value = 'changed' WHERE id = 'wv'"); },
       "changed"},
      {"active environment deleted",
       [&] {
         // Prod is made active again first, so that the deletion hits the active environment. Its
         // "prod2" must then no longer be used, and v comes from the workspace.
         ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_set_active(main_id, prod.id));
         exec("UPDATE workspace_environments SET deleted_at = 'x' WHERE id = ?1", {prod.id});
       },
       "changed"},
      {"preference made invalid",
       [&] { exec("INSERT INTO app_settings (key, value, updated_at) VALUES ('api_request_timeout_ms', 'x', '')"); },
       "API request timeout preference is invalid", true},
      {"preference mended",
       [&] { exec("UPDATE app_settings SET value = '5000' WHERE key = 'api_request_timeout_ms'"); }, "changed"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (bool scripted : {false, true}) {
      SCOPED_TRACE(scripted ? "scripted send" : "plain send");
      {
        std::lock_guard lock(mutex);
        // Without this, a send that never reached the server could pass on the value left by the
        // one before.
        last_v.clear();
      }
      auto in = request("GET", "/hello?v={{v}}");
      std::optional<std::string> error;
      if (scripted) {
        auto r = bus::ApiCommands(*bus).send_api_request_with_scripts_controlled(in, "run-1");
        if (!r) error = r.error().text();
      } else {
        auto r = bus::ApiCommands(*bus).send_api_request(in);
        if (!r) error = r.error().text();
      }
      std::lock_guard lock(mutex);
      // If a step that should succeed fails, last_v is still empty and the comparison fails too.
      EXPECT_EQ(step.fails ? error.value_or("") : last_v, step.expected);
    }
  }
}

// The test holds the lease and calls the client directly, so the second thread can reach the send
// only through the execution id.
TEST_F(ApiCommands, CancelByExecutionIdStopsARunningSend) {
  auto lease = bus->api_executions().register_execution("run-1");
  ASSERT_TRUE(lease);
  std::atomic<Clock::time_point> cancelled_at{};
  std::atomic<bool> answered{false};
  std::thread canceller([&] {
    // Gives the send time to get under way, so that the cancel meets a running request.
    std::this_thread::sleep_for(300ms);
    cancelled_at = Clock::now();
    // The cancel goes through a clone of the bus, so a clone must share its execution registry
    // with the original.
    answered = bus::ApiCommands(bus->clone()).cancel_api_request("  run-1 ");
  });
  auto r = bus->api_client().send_cancellable_with_secrets(request("GET", "/slow"), lease->token(), {});
  // Taken before the join, so that waiting for the other thread is not counted.
  auto ended = Clock::now();
  canceller.join();
  EXPECT_TRUE(answered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "API_CANCELLED");
  // The send must end soon after the cancel and not wait for the slow route, which would take
  // seconds longer.
  EXPECT_LT(ended - cancelled_at.load(), 100ms);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_history"), 0);
  // Releases the id as in the registry test; the command then finds nothing to cancel and returns
  // false.
  lease = core::fail(core::AppError::validation("released"));
  EXPECT_FALSE(bus::ApiCommands(*bus).cancel_api_request("run-1"));
}

TEST_F(ApiCommands, CollectionListOrdersByNameIgnoringCase) {
  // "beta" is inserted first, so the expected order cannot come from the order of insertion.
  exec("INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at) VALUES "
       "('c1', ?1, 'beta', '', ''), ('c2', ?1, 'Alpha', '', '')",
       {main_id});
  auto list = bus::ApiCommands(*bus).api_collection_list(main_id);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Alpha");
  EXPECT_EQ((*list)[1].name, "beta");
  // An unknown workspace gives an empty list and no error; only a blank id is refused.
  auto none = bus::ApiCommands(*bus).api_collection_list("no-such-workspace");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto blank = bus::ApiCommands(*bus).api_collection_list(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "workspace id cannot be empty");
}

// The older shape carries just key, value and enabled. The secret flag and the description must
// therefore come from the stored variable with the same key.
TEST_F(ApiCommands, EnvironmentUpdateInTheOlderShapeKeepsSecretsByKey) {
  auto env = bus::ApiCommands(*bus).api_environment_create(main_id, "Stage");
  ASSERT_TRUE(env);
  auto secret = input("pw", "old");
  secret.is_secret = true;
  secret.description = "the password";
  ASSERT_TRUE(bus::WorkspaceCommands(*bus).workspace_environment_update(main_id, env->id, "Stage",
                                                                        {secret, input("gone", "x")}));

  // The given list replaces the stored one: "pw" matches by key and keeps its flag and
  // description, "password" is new, and "gone" is left out and so is deleted.
  auto updated = bus::ApiCommands(*bus).api_environment_update(main_id, env->id, "Stage 2",
                                                               {{"pw", "new", true}, {"password", "fresh", false}});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->name, "Stage 2");
  ASSERT_EQ(updated->variables.size(), 2u);
  EXPECT_EQ(updated->variables[1].enabled, false);
  EXPECT_EQ(scalar("SELECT is_secret FROM workspace_environment_variables WHERE key = 'pw' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(text("SELECT description FROM workspace_environment_variables WHERE key = 'pw' AND deleted_at IS NULL"),
            "the password");
  // A new key starts as not secret, even with a name like this one.
  EXPECT_EQ(
      scalar("SELECT is_secret FROM workspace_environment_variables WHERE key = 'password' AND deleted_at IS NULL"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspace_environment_variables WHERE key = 'gone' AND deleted_at IS NULL"),
            0);

  auto missing = bus::ApiCommands(*bus).api_environment_update(main_id, "nope", "x", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "NOT_FOUND");
  EXPECT_EQ(missing.error().text(), "workspace environment");

  auto active = bus::ApiCommands(*bus).api_environment_activate(main_id, env->id);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_TRUE(active->front().is_active);
  // The command returns the environments that remain, and the deleted one was the only one.
  auto left = bus::ApiCommands(*bus).api_environment_delete(main_id, env->id);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(ApiCommands, BuildingABusRepairsLegacyHistory) {
  // The row goes in after the fixture has built its bus, with redaction_version 0, so only the bus
  // built next can repair it.
  exec("INSERT INTO api_history (id, workspace_id, name, method, url, request_headers_json, request_query_json, "
       "status, duration_ms, response_headers_json, created_at, updated_at, redaction_version) VALUES "
       "('h', ?1, NULL, 'GET', 'https://h.example/', "
       "'[{\"key\":\"Authorization\",\"value\":\"Bearer abc\",\"enabled\":true}]', '[]', 200, 1, '[]', '', '', 0)",
       {main_id});
  (void)make_bus();
  EXPECT_EQ(scalar("SELECT redaction_version FROM api_history WHERE id = 'h'"), 1);
  // Only the value is replaced; the header's key and its enabled flag stay, so the history still
  // shows which headers were sent.
  EXPECT_EQ(text("SELECT request_headers_json FROM api_history WHERE id = 'h'"),
            R"([{"key":"Authorization","value":"<redacted>","enabled":true}])");
}

}  // namespace
}  // namespace ostrel::bus::testing
