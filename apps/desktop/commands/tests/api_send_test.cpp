// Sends through the dispatcher against a cpp-httplib server of the test: the variables and
// auth of the active environment, the history row and activity of a send, a canary secret
// kept out of rows and replies, the timeout preference, cancellation by execution id and the
// OpenAPI export's responses taken from this collection's history only.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "silent_peers.hpp"

namespace ostrel::desktop::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A text that occurs nowhere else in the test data, so finding it in a row, a reply or an exported
// file means the secret got out.
constexpr std::string_view kCanary = "canary-6f1d3a";

// Runs an HTTP server on a thread of its own next to the dispatcher. The handlers run on the
// server's threads, so what they share with the test is either atomic or guarded by mutex.
class ApiSendTest : public ApiCommandsTest {
 protected:
  void SetUp() override {
    ApiCommandsTest::SetUp();
    server.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Keeps the header as it arrived, the one place where the test expects to see the secret
        // in clear.
        std::lock_guard lock(mutex);
        auth = req.get_header_value("Authorization");
      }
      res.set_content("hello", "text/plain");
    });
    // Answers with a status and body that differ from those of /hello, so the export test can tell
    // which request's history a response came from.
    server.Get("/other", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content("other-collection-body", "text/plain");
    });
    // Reports its start at once but holds the body open, which gives the tests a send that is
    // surely under way.
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      slow_started = true;
      ++slow_count;
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        // Writing fails once the client has gone, for example after a cancel or a timeout;
        // returning false ends the response early.
        if (!sink.write("a", 1)) return false;
        // Holds the body for up to five seconds and looks at stopping every 5 ms, so tearing down
        // does not have to sit out the full wait.
        for (auto end = Clock::now() + 5s; Clock::now() < end && !stopping;) std::this_thread::sleep_for(5ms);
        sink.done();
        return true;
      });
    });
    server.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    // Binding here, before the listening thread starts, makes the port known to base() and lets a
    // failed bind end the set-up.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // Starts only after the routes are registered and the port is bound. The loop below then waits
    // until the server runs, so that no test sends too early and stop() has a running server to
    // stop.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // Must come before stop(): a /slow handler still in its loop would otherwise hold up the end
    // of the server for the rest of its five seconds.
    stopping = true;
    server.stop();
    // The thread was not started if the bind failed in the set-up, and joining it then would
    // throw. Otherwise the join has to come before the members its handlers use are destroyed.
    if (thread.joinable()) thread.join();
    ApiCommandsTest::TearDown();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Starts a call and hands back its responder, to be waited for later.
  std::shared_ptr<RecordingResponder> start(std::string command, Json args) {
    // The responder is shared between the call and the test, so either may let go of it first.
    // Unlike run, this does not wait for the answer, which lets a test act while the command is
    // still going.
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher->dispatch({std::move(command), std::move(args), responder}));
    return responder;
  }
  void set_preference(std::string_view value) {
    // Writes the row directly, past the checks of the update command, so that a test can store
    // texts the command would refuse. The conflict clause lets it be called again for the same
    // key.
    ASSERT_TRUE(file->execute("INSERT INTO app_settings (key, value, updated_at) VALUES ('api_request_timeout_ms', ?1, "
                              "'2026-01-01T00:00:00+00:00') ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              {std::string(value)}));
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  // Set by the first /slow request and not reset, so it tells only that one has arrived;
  // slow_count tells how many.
  std::atomic<bool> slow_started{false};
  std::atomic<int> slow_count{0};
  // Guards auth, which a server thread writes and the test reads.
  std::mutex mutex;
  std::string auth;
};

TEST_F(ApiSendTest, SendResolvesTheActiveEnvironmentAndKeepsTheSecretOut) {
  // The first environment of a workspace is active from the start, so the placeholders below
  // resolve without an activate call.
  auto env = run("api_environment_create", {{"workspaceId", ws}, {"name", "Local"}});
  ASSERT_TRUE(env.ok) << env.text();
  ASSERT_TRUE(
      call_with("workspace_environment_variables_replace",
                object({{"workspaceId", ws},
                        {"environmentId", env["id"]},
                        {"variables",
                         array({object({{"key", "host"}, {"value", base()}}),
                                object({{"key", "token"}, {"value", std::string(kCanary)}, {"isSecret", true}})})}}))
          .ok);
  // Both placeholders come from the environment: {{host}} turns into base(), and {{token}}, inside
  // the JSON text of the auth, turns into the canary, so the server should see "Bearer " followed
  // by it.
  auto sent =
      run("api_send_request",
          {{"input", input("get", "{{host}}/hello", {{"authJson", R"({"type":"bearer","token":"{{token}}"})"}})}});
  ASSERT_TRUE(sent.ok) << sent.text();
  EXPECT_EQ(sent["status"].as_i64(), 200);
  EXPECT_EQ(sent["body"].as_string(), "hello");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(auth, "Bearer " + std::string(kCanary));
  }
  const std::string history_id = sent["historyId"].as_string();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_history WHERE id = '" + history_id + "' AND workspace_id = '" + ws + "'"),
            1);
  // The details hold only the method, as it was typed in lower case, and the status; the URL and
  // the auth are left out.
  EXPECT_EQ(text("SELECT details_json FROM activity_events WHERE action = 'api.send_request' AND target = '" +
                 history_id + "'"),
            R"({"method":"get","status":200})");

  // A null limit is accepted and means the same as having no limit of one's own to give.
  auto list = run("api_history_list", {{"workspaceId", ws}, {"limit", Json()}});
  ASSERT_TRUE(list.ok) << list.text();
  ASSERT_EQ(list.value.as_array().size(), 1u);
  auto detail = run("api_history_detail", {{"workspaceId", ws}, {"historyId", history_id}});
  ASSERT_TRUE(detail.ok) << detail.text();
  // The history keeps the URL with the host filled in, not the placeholder; only secret values are
  // kept out.
  EXPECT_EQ(detail["url"].as_string(), base() + "/hello");
  // Looks through each column of each row in both tables, so a column added later is covered too.
  // Columns that give no text are skipped.
  for (const char* table : {"api_history", "activity_events"}) {
    auto rows = file->query(std::string("SELECT * FROM ") + table);
    ASSERT_TRUE(rows.has_value());
    for (const auto& row : *rows) {
      for (std::size_t i = 0; i < row.column_count(); ++i) {
        auto value = row.text(i);
        if (value) {
          EXPECT_EQ(value->find(kCanary), std::string::npos) << table << ": " << *value;
        }
      }
    }
  }
  EXPECT_EQ(sent.text().find(kCanary), std::string::npos);
  EXPECT_EQ(list.text().find(kCanary), std::string::npos);
  EXPECT_EQ(detail.text().find(kCanary), std::string::npos);

  // Without the environment the placeholder names nothing, and a failed send records nothing.
  ASSERT_TRUE(run("api_environment_activate", {{"workspaceId", ws}, {"environmentId", Json()}}).ok);
  EXPECT_EQ(error_of(run("api_send_request", {{"input", input("GET", "{{host}}/hello")}})),
            "VALIDATION_ERROR: validation error: unresolved variable: host");
  // The id is looked up as given: a leading space is not trimmed and makes it an unknown id.
  EXPECT_EQ(error_of(run("api_history_detail", {{"workspaceId", ws}, {"historyId", " " + history_id}})),
            "NOT_FOUND: not found: api history");
  // Still one, from the first send: the send refused for its unresolved variable added no
  // activity.
  EXPECT_EQ(activity("api.send_request"), 1);
}

TEST_F(ApiSendTest, TimeoutPreference) {
  // With no row stored, the preference reads as 0, which stands for no limit.
  EXPECT_EQ(run("api_client_preferences_get", {}).text(), R"({"requestTimeoutMs":0})");
  EXPECT_EQ(run("api_client_preferences_update", {{"preferences", object({{"requestTimeoutMs", 1000}})}}).text(),
            R"({"requestTimeoutMs":1000})");
  // 9007199254740992 is 2^53, one above the largest value allowed. The refusal must leave the
  // stored 1000 as it was, which the query below checks.
  EXPECT_EQ(error_of(run("api_client_preferences_update",
                         {{"preferences", object({{"requestTimeoutMs", 9007199254740992ULL}})}})),
            "VALIDATION_ERROR: validation error: API request timeout must be between 0 and 9007199254740991 "
            "milliseconds");
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'api_request_timeout_ms'"), "1000");
  // An object without the member counts as 0, and that 0 is written over the stored 1000.
  EXPECT_EQ(run("api_client_preferences_update", {{"preferences", object({})}}).text(), R"({"requestTimeoutMs":0})");
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'api_request_timeout_ms'"), "0");

  struct Case {
    std::string stored;
    std::string answer;
  };
  const std::string invalid = "CONFIG_ERROR: configuration error: API request timeout preference is invalid";
  // A leading plus sign and leading zeros are read; spaces, a minus sign, a fraction and a text
  // without digits are not. 18446744073709551616 is 2^64, one more than 64 bits can hold, so it
  // fails as unreadable, while 2^53 is read as a number and then fails the range check with
  // another message.
  const std::vector<Case> cases = {
      {"2500", R"(ok: {"requestTimeoutMs":2500})"},
      {"+2500", R"(ok: {"requestTimeoutMs":2500})"},
      {"02500", R"(ok: {"requestTimeoutMs":2500})"},
      {" 2500", invalid},
      {"2500 ", invalid},
      {"-1", invalid},
      {"", invalid},
      {"+", invalid},
      {"2.5", invalid},
      {"18446744073709551616", invalid},
      {"9007199254740992",
       "VALIDATION_ERROR: validation error: API request timeout must be between 0 and 9007199254740991 milliseconds"},
  };
  for (const auto& c : cases) {
    set_preference(c.stored);
    // error_of puts "ok: " before the text of a success, so one comparison serves both the good
    // and the bad values.
    EXPECT_EQ(error_of(run("api_client_preferences_get", {})), c.answer) << "'" << c.stored << "'";
  }

  // An invalid preference stops every send before it goes out, one with its own timeout too.
  set_preference("abc");
  EXPECT_EQ(error_of(run("api_send_request", {{"input", input("GET", base() + "/hello", {{"timeoutMs", 2000}})}})),
            invalid);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_history"), 0);

  // The preference limits a send without a timeout of its own: the body would take seconds.
  set_preference("300");
  // 300 ms run out while /slow holds its body open for up to five seconds, so the limit covers
  // reading the body and not just the wait for the headers.
  auto timed_out = run("api_send_request", {{"input", input("GET", base() + "/slow")}});
  EXPECT_EQ(timed_out["code"].as_string(), "API_TIMEOUT") << timed_out.text();
  // Without a preference the request's own timeout limits it.
  set_preference("0");
  auto own = run("api_send_request", {{"input", input("GET", base() + "/slow", {{"timeoutMs", 200}})}});
  EXPECT_EQ(own["code"].as_string(), "API_TIMEOUT") << own.text();
  // Neither of the sends that timed out, nor the one stopped by the invalid preference, left an
  // activity row.
  EXPECT_EQ(activity("api.send_request"), 0);
}

TEST_F(ApiSendTest, CancelByExecutionId) {
  // Cancelling an id that is not running is a success that answers false, not an error.
  EXPECT_EQ(run("api_cancel_request", {{"executionId", "nothing-runs"}}).text(), "false");
  // The id is sent with spaces around it and is trimmed: the calls below reach the same send as
  // "run-1".
  auto running =
      start("api_send_request_v2", object({{"executionId", " run-1 "}, {"input", input("GET", base() + "/slow")}}));
  // Waits until the server has the request, so that the cancel meets a send in progress. The ten
  // seconds keep a broken send from hanging the test; the assertion below then reports it.
  for (auto end = Clock::now() + 10s; !slow_started && Clock::now() < end;) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(slow_started);
  EXPECT_EQ(
      error_of(run("api_send_request_v2", {{"executionId", "run-1"}, {"input", input("GET", base() + "/hello")}})),
      "VALIDATION_ERROR: validation error: API execution id is already active");
  EXPECT_EQ(run("api_cancel_request", {{"executionId", "run-1"}}).text(), "true");
  auto answer = running->wait();
  ASSERT_TRUE(answer.has_value());
  // For this command a cancelled send is still an accepted answer: the reason is in httpErrorCode
  // and httpError, and response is null.
  ASSERT_TRUE(answer->first) << core::json::to_string(answer->second);
  const Json& result = answer->second;
  EXPECT_EQ(result.find("httpErrorCode")->as_string(), "API_CANCELLED");
  EXPECT_EQ(result.find("httpError")->as_string(), "API request cancelled: cancelled by user");
  EXPECT_TRUE(result.find("response")->is_null());
  // The ended send has given up its id, so a second cancel finds nothing to stop.
  EXPECT_EQ(run("api_cancel_request", {{"executionId", "run-1"}}).text(), "false");

  // The id is free again once the send ended.
  auto again = run("api_send_request_v2", {{"executionId", "run-1"}, {"input", input("GET", base() + "/hello")}});
  ASSERT_TRUE(again.ok) << again.text();
  EXPECT_EQ(again["response"].find("status")->as_i64(), 200);
  EXPECT_TRUE(again["httpError"].is_null());
  // 129 characters is one over the limit, and an id of blanks is empty once trimmed.
  for (const std::string& id : {std::string(129, 'x'), std::string("   ")}) {
    EXPECT_EQ(error_of(run("api_send_request_v2", {{"executionId", id}, {"input", input("GET", base() + "/hello")}})),
              "VALIDATION_ERROR: validation error: API execution id must contain between 1 and 128 characters");
  }
}

// A cancel is answered on the calling thread, so it never waits behind the sends it stops,
// even when they hold every worker of the pool.
TEST_F(ApiSendTest, CancelIsAnsweredWhileSendsHoldEveryWorker) {
  std::vector<std::shared_ptr<RecordingResponder>> sends;
  for (const char* id : {"busy-1", "busy-2", "busy-3"}) {
    sends.push_back(
        start("api_send_request_v2", object({{"executionId", id}, {"input", input("GET", base() + "/slow")}})));
  }
  // slow_count, unlike slow_started, shows that all three requests have reached the server and
  // none is still queued when the cancels begin.
  for (auto end = Clock::now() + 10s; slow_count < 3 && Clock::now() < end;) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(slow_count, 3);
  for (const char* id : {"busy-1", "busy-2", "busy-3"}) {
    auto cancel = start("api_cancel_request", object({{"executionId", id}}));
    EXPECT_EQ(cancel->answers(), 1) << id;  // before dispatch returned
    auto answer = cancel->wait();
    ASSERT_TRUE(answer && answer->first) << id;
    EXPECT_EQ(core::json::to_string(answer->second), "true") << id;
  }
  // The sends are waited for after all cancels have been answered, so a slow ending of one cannot
  // delay the cancel of the next.
  for (auto& send : sends) {
    auto answer = send->wait();
    ASSERT_TRUE(answer && answer->first);
    EXPECT_EQ(answer->second.find("httpErrorCode")->as_string(), "API_CANCELLED");
  }
}

// Sends to a server that never answers take every long-work thread; workspace reads and the
// stops of other work are still answered while those sends wait.
TEST_F(ApiSendTest, QuickCommandsAndStopsAreAnsweredWhileSendsFillTheLongWork) {
  AcceptingSilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  std::vector<std::shared_ptr<RecordingResponder>> sends;
  // One send for each long-work thread, each with its own id, so that each can be cancelled at the
  // end.
  for (std::size_t i = 0; i < kLongWorkThreads; ++i) {
    sends.push_back(start("api_send_request_v2",
                          object({{"executionId", "silent-" + std::to_string(i)}, {"input", input("GET", url)}})));
  }
  // A connection is opened only by a send that is running, so reaching this count means that no
  // long-work thread is left free.
  for (auto end = Clock::now() + 20s; silent.connections() < kLongWorkThreads && Clock::now() < end;) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(silent.connections(), kLongWorkThreads);

  // The ids name nothing that runs: what matters is that an answer comes, whether it is a success
  // or an error.
  const std::vector<std::pair<std::string, Json>> quick = {
      {"workspace_list", object({})},
      {"api_collection_list", object({{"workspaceId", ws}})},
      {"database_script_stop", object({{"workspaceId", ws}, {"runId", "no-such-run"}})},
      {"flow_run_cancel", object({{"workspaceId", ws}, {"runId", "no-such-run"}})},
      {"ssh_task_run_cancel", object({{"input", object({{"workspaceId", ws}, {"runId", "no-such-run"}})}})},
      {"ssh_sftp_cancel_transfer", object({{"input", object({{"workspaceId", ws}, {"transferId", "no-such"}})}})},
  };
  for (const auto& [command, args] : quick) {
    // The limit turns a command stuck in the queue into a failed check instead of a test that
    // hangs.
    auto answer = start(command, args)->wait(30s);
    EXPECT_TRUE(answer.has_value()) << command << " waited behind the sends";
    // If a send had ended meanwhile, its thread could have served the command, and the answer
    // would prove nothing.
    for (auto& send : sends) EXPECT_EQ(send->answers(), 0) << command;
  }
  auto workspaces = start("workspace_list", object({}))->wait(30s);
  ASSERT_TRUE(workspaces && workspaces->first);
  EXPECT_EQ(workspaces->second.find("activeWorkspaceId")->as_string(), ws);

  // The server gives no answer of its own, so the sends have to be cancelled before their answers
  // can be waited for.
  for (std::size_t i = 0; i < kLongWorkThreads; ++i) {
    EXPECT_EQ(run("api_cancel_request", {{"executionId", "silent-" + std::to_string(i)}}).text(), "true");
  }
  for (auto& send : sends) {
    auto answer = send->wait();
    ASSERT_TRUE(answer && answer->first);
    EXPECT_EQ(answer->second.find("httpErrorCode")->as_string(), "API_CANCELLED");
  }
}

TEST_F(ApiSendTest, OpenApiExportTakesOnlyThisCollectionsRedactedHistory) {
  auto orders = run("api_collection_create", {{"workspaceId", ws}, {"name", "Orders"}});
  auto other = run("api_collection_create", {{"workspaceId", ws}, {"name", "Other"}});
  ASSERT_TRUE(orders.ok && other.ok);
  // The secret is a header value typed into the saved request here, not an environment variable,
  // so the export itself has to blank it.
  const Json secret_header =
      array({object({{"key", "X-Api-Key"}, {"value", std::string(kCanary)}, {"enabled", true}})});
  const Json mine =
      input("GET", base() + "/hello", {{"name", "Hello"}, {"collectionId", orders["id"]}, {"headers", secret_header}});
  const Json theirs = input("GET", base() + "/other", {{"name", "Other"}, {"collectionId", other["id"]}});
  ASSERT_TRUE(run("api_request_save", {{"input", mine}}).ok);
  ASSERT_TRUE(run("api_request_save", {{"input", theirs}}).ok);
  // Both requests are sent, so the history holds a 200 and a 201 and the export has to choose by
  // collection.
  ASSERT_TRUE(run("api_send_request", {{"input", mine}}).ok);
  ASSERT_TRUE(run("api_send_request", {{"input", theirs}}).ok);

  const std::filesystem::path target = data.scratch() / "orders.json";
  // This fixture keeps the base's dispatcher, so the save path is given to the base's shell.
  shell.save_result = target.string();
  auto saved = run("api_collection_export", {{"workspaceId", ws}, {"collectionId", orders["id"]}, {"format", "json"}});
  ASSERT_TRUE(saved.ok) << saved.text();
  // The answer names what the file leaves out.
  EXPECT_EQ(saved.text(), "{\"saved\":true,\"blanked\":[\"Hello \u203a header \u203a X-Api-Key\"],\"warnings\":[]}");
  std::ifstream in(target);
  std::stringstream content;
  content << in.rdbuf();
  const std::string document = content.str();
  // The 200 of /hello shows that history was used at all; without it, the missing 201 and body of
  // /other below would prove nothing.
  EXPECT_NE(document.find("\"200\""), std::string::npos) << document;
  EXPECT_EQ(document.find("other-collection-body"), std::string::npos);
  EXPECT_EQ(document.find("\"201\""), std::string::npos);
  EXPECT_EQ(document.find(kCanary), std::string::npos);

  // A form body saved as a text goes into a Postman file as raw text, and the answer says so.
  const Json form =
      input("POST", base() + "/form",
            {{"name", "Form"}, {"collectionId", orders["id"]}, {"bodyKind", "form-urlencoded"}, {"body", "a=1&b"}});
  ASSERT_TRUE(run("api_request_save", {{"input", form}}).ok);
  // save_result is still set, so this export replaces the file written above.
  auto postman =
      run("api_collection_export", {{"workspaceId", ws}, {"collectionId", orders["id"]}, {"format", "postman"}});
  ASSERT_TRUE(postman.ok) << postman.text();
  const Json& warnings = postman["warnings"];
  // Exactly one warning, naming the form request: "Hello" has no body and gives no cause for one.
  ASSERT_TRUE(warnings.is_array() && warnings.as_array().size() == 1) << postman.text();
  EXPECT_NE(warnings.as_array()[0].as_string().find("\"Form\""), std::string::npos) << postman.text();
}

}  // namespace
}  // namespace ostrel::desktop::testing
