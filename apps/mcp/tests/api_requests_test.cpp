// The API request, send, history and environment tools over a real bus on an in-memory
// database, sending to an HTTP server of the test on loopback. A canary secret sits in the
// stored auth, headers, variables and environments and must never come back.
#include <httplib.h>

#include <atomic>
#include <map>
#include <thread>

#include "commit_counter.hpp"
#include "harness.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/mcp/masking.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel_build_paths.hpp"
#include "secret_cases.hpp"

namespace ostrel::mcp::testing {
namespace {

constexpr std::string_view kCanary = "canary-5e1d9b7c3a";

class ApiRequestTools : public LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    if (HasFatalFailure()) return;
    ws = call("ostrel.workspace.current")["structuredContent"]["workspaceId"].as_string();

    http.Get("/json", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        seen_auth = req.get_header_value("Authorization");
        seen_query = req.get_param_value("api_key");
      }
      res.set_header("Set-Cookie", "session=" + std::string(kCanary));
      res.set_header("X-Request-Id", "r-1");
      res.set_content(R"({"token":")" + std::string(kCanary) + R"(","a":1})", "application/json");
    });
    http.Post("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<error>broken</error>", "application/xml");
    });
    http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(20479, 'x') + "\xE2\x82\xAC", "text/plain");
    });
    http.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        if (!sink.write("a", 1)) return false;
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end && !stopping;)
          std::this_thread::sleep_for(5ms);
        sink.done();
        return true;
      });
    });
    http.set_keep_alive_timeout(1);  // an idle kept-alive connection holds stop() up this long
    port = http.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    stopping = true;
    http.stop();
    if (thread.joinable()) thread.join();
  }

  const bus::CommandBus& bus() const { return adapter->bus(); }
  std::string url(std::string_view path) { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

  json::Value call(std::string_view tool, const std::string& args = "{}") {
    json::Value params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + args + "}");
    auto r = server->call_tool(&params);
    EXPECT_TRUE(r.has_value()) << tool << " " << args << ": " << (r ? "" : r.error().message);
    if (!r) return json::Value();
    // Nothing a tool answers ever holds the canary.
    EXPECT_EQ(json::to_string(*r).find(kCanary), std::string::npos) << json::to_string(*r);
    return *r;
  }
  json::Value content(std::string_view tool, const std::string& args = "{}") {
    json::Value r = call(tool, args);
    EXPECT_EQ(r["isError"], json::Value(false)) << json::to_string(r);
    return r["structuredContent"];
  }
  static json::Value error_body(json::Value result) {
    return parse(result["content"].as_array()[0]["text"].as_string());
  }
  // "<code> <message>" of a failed tool result.
  std::string tool_error(std::string_view tool, const std::string& args) {
    json::Value r = call(tool, args);
    if (r["isError"] != json::Value(true)) return "<success> " + json::to_string(r);
    json::Value e = error_body(r)["error"];
    return e["code"].as_string() + " " + e["message"].as_string();
  }
  std::string rpc_error(std::string_view tool, const std::string& args) {
    json::Value params = parse("{\"name\":\"" + std::string(tool) + "\",\"arguments\":" + args + "}");
    auto r = server->call_tool(&params);
    return r ? std::string("<result>") : r.error().message;
  }
  std::string scalar(std::string_view sql, std::string param) {
    auto row = bus().pool().query_one(sql, {core::sqlite::Param(std::move(param))});
    EXPECT_TRUE(row.has_value() && row->has_value());
    if (!row || !*row) return {};
    auto text = (*row)->text("v");
    return text ? *text : std::string("<null>");
  }
  void set_policy(std::string_view policy) {
    ASSERT_TRUE(bus().pool().execute("UPDATE workspaces SET mcp_policy = ?1 WHERE id = ?2",
                                     {core::sqlite::Param(std::string(policy)), core::sqlite::Param(ws)}));
  }
  // A saved request with the canary in its auth, a header and a query pair.
  std::string saved_request(std::string_view method, std::string_view path,
                            std::optional<std::string> pre_script = std::nullopt) {
    core::models::ApiRequestInput in;
    in.workspace_id = ws;
    in.name = "saved";
    in.method = std::string(method);
    in.url = url(path);
    in.auth_json = R"({"type":"bearer","token":")" + std::string(kCanary) + "\"}";
    in.headers = {{"X-Api-Key", std::string(kCanary), true}, {"Accept", "application/json", true}};
    in.query = {{"api_key", std::string(kCanary), true}};
    in.body_kind = "none";
    in.timeout_ms = 4321;
    in.pre_request_script = std::move(pre_script);
    auto saved = bus::ApiCommands(bus()).save_api_request(in);
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().text());
    return saved ? saved->id : std::string();
  }

  std::string ws;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::string seen_auth, seen_query;
};

TEST_F(ApiRequestTools, CreateGetUpdateAndDeleteARequest) {
  json::Value created = content("ostrel.api.create_request",
                                R"({"name":" Orders ","method":" get ","url":")" + url("/json") +
                                    R"(?access_token=abc&page=2","headers":{"b":1,"Authorization":"Bearer )" +
                                    std::string(kCanary) + R"("}})");
  json::Value r = created["request"];
  const std::string id = r["id"].as_string();
  EXPECT_EQ(r["name"], json::Value("Orders"));
  EXPECT_EQ(r["method"], json::Value("GET"));
  EXPECT_EQ(r["parentId"], json::Value(nullptr));
  EXPECT_EQ(r["hasBody"], json::Value(false));
  EXPECT_EQ(r["headerCount"], json::Value(2));
  EXPECT_EQ(r["url"].as_string().find("access_token=abc"), std::string::npos);
  EXPECT_NE(r["url"].as_string().find("page=2"), std::string::npos);
  EXPECT_EQ(scalar("SELECT body_kind || ' ' || auth_json AS v FROM api_requests WHERE id = ?1", id),
            R"(json {"type":"none"})");

  json::Value detail = content("ostrel.api.get_request", R"({"requestId":" )" + id + R"( "})")["request"];
  ASSERT_EQ(detail["headers"].size(), 2U);
  json::Value auth_header = detail["headers"].as_array()[0];
  EXPECT_EQ(auth_header["key"], json::Value("Authorization"));
  EXPECT_TRUE(auth_header["value"].as_string().starts_with("[mask kind="));
  EXPECT_EQ(detail["headers"].as_array()[1], parse(R"({"enabled":true,"key":"b","value":"1"})"));
  EXPECT_EQ(detail["bodyPreview"], json::Value(""));

  // The masked header sent back keeps the stored secret; the stored timeout stays too.
  ASSERT_TRUE(bus().pool().execute("UPDATE api_requests SET settings_json = '{\"timeoutMs\":1234}' WHERE id = ?1",
                                   {core::sqlite::Param(id)}));
  json::Value headers = detail["headers"];
  json::Value updated = content("ostrel.api.update_request",
                                R"({"requestId":")" + id + R"(","body":"{\"password\":\"x\",\"a\":1}","headers":)" +
                                    json::to_string(headers) + "}");
  EXPECT_EQ(updated["request"]["hasBody"], json::Value(true));
  EXPECT_NE(
      scalar("SELECT headers_json AS v FROM api_requests WHERE id = ?1", id).find("Bearer " + std::string(kCanary)),
      std::string::npos);
  EXPECT_EQ(scalar("SELECT settings_json AS v FROM api_requests WHERE id = ?1", id), R"({"timeoutMs":1234})");
  EXPECT_EQ(scalar("SELECT CAST(revision AS TEXT) AS v FROM api_requests WHERE id = ?1", id), "2");
  EXPECT_TRUE(content("ostrel.api.get_request", R"({"requestId":")" + id + R"("})")["request"]["bodyPreview"]
                  .as_string()
                  .starts_with(R"({"a":1,"password":"[mask )"));

  // Stored headers that do not read are never silently replaced by an empty list.
  ASSERT_TRUE(
      bus().pool().execute("UPDATE api_requests SET headers_json = 'nope' WHERE id = ?1", {core::sqlite::Param(id)}));
  EXPECT_EQ(tool_error("ostrel.api.update_request", R"({"requestId":")" + id + R"(","name":"x"})").substr(0, 17),
            "VALIDATION_ERROR ");
  EXPECT_EQ(
      content("ostrel.api.update_request", R"({"requestId":")" + id + R"(","headers":null})")["request"]["headerCount"],
      json::Value(0));

  // An authentication that no receiving computer reads is refused, on create and on update.
  EXPECT_EQ(tool_error("ostrel.api.create_request",
                       R"({"name":"x","method":"GET","url":"https://example.test","auth":{"type":"oauth2"}})"),
            "VALIDATION_ERROR The command-bus API request save operation failed.");
  EXPECT_EQ(tool_error("ostrel.api.update_request", R"({"requestId":")" + id + R"(","auth":[1]})"),
            "VALIDATION_ERROR The command-bus API request update operation failed.");
  EXPECT_EQ(scalar("SELECT auth_json AS v FROM api_requests WHERE id = ?1", id), R"({"type":"none"})");

  json::Value deleted = content("ostrel.api.delete_request", R"({"requestId":" )" + id + R"( "})");
  EXPECT_EQ(deleted, parse(R"({"deletedRequestId":")" + id +
                           R"(","remainingCount":0,"softDelete":true,"source":"command-bus"})"));
  EXPECT_EQ(tool_error("ostrel.api.get_request", R"({"requestId":")" + id + R"("})"),
            "NOT_FOUND The command-bus read operation failed.");
  EXPECT_EQ(scalar("SELECT sync_status AS v FROM api_requests WHERE id = ?1", id), "deleted");
}

// Every answer that carries a request's URL shows it as safe_request_url does: no secret of
// it, the reference and the plain values kept.
TEST_F(ApiRequestTools, RequestUrlsInAnswersShowNoSecretAndKeepReferences) {
  constexpr std::string_view kStripe = "sk_live_51HxQ2aKf9Zr7Tq3Lm8Np4Vw6";
  const std::string base = "http://admin:hunter2@127.0.0.1:" + std::to_string(port) + "/json?x=" + std::string(kStripe);
  const std::string tail = "&max_tokens=100#access_token=frag-7788&state=s";
  const std::string stored = base + "&api_key={{key}}" + tail;
  const std::string shown = safe_request_url(stored);
  auto shows_no_secret = [&](const json::Value& answer) {
    const std::string text = json::to_string(answer);
    for (std::string_view secret : {std::string_view("hunter2"), kStripe, std::string_view("frag-7788")})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  };
  EXPECT_EQ(shown, "http://admin:" + sanitize::mask_secret("hunter2") + "@127.0.0.1:" + std::to_string(port) +
                       "/json?x=" + sanitize::mask_secret(kStripe) + "&api_key={{key}}&max_tokens=100#access_token=" +
                       sanitize::mask_secret("frag-7788") + "&state=s");

  json::Value created =
      content("ostrel.api.create_request", R"({"name":"u","method":"GET","url":")" + stored + R"("})")["request"];
  const std::string id = created["id"].as_string();
  EXPECT_EQ(scalar("SELECT url AS v FROM api_requests WHERE id = ?1", id), stored);
  EXPECT_EQ(created["url"], json::Value(shown));
  json::Value detail = content("ostrel.api.get_request", R"({"requestId":")" + id + R"("})");
  EXPECT_EQ(detail["request"]["url"], json::Value(shown));
  shows_no_secret(detail);
  json::Value listed = content("ostrel.api.list_requests");
  ASSERT_EQ(listed["requests"].size(), 1U);
  EXPECT_EQ(listed["requests"].as_array()[0]["urlPreview"], json::Value(truncate_url_preview(shown)));
  shows_no_secret(listed);
  // The URL given back as it was shown keeps the stored one.
  json::Value updated =
      content("ostrel.api.update_request", R"({"requestId":")" + id + R"(","name":"v","url":")" + shown + R"("})");
  EXPECT_EQ(updated["request"]["url"], json::Value(shown));
  EXPECT_EQ(scalar("SELECT url AS v FROM api_requests WHERE id = ?1", id), stored);

  // Sent without the reference, which no variable resolves.
  content("ostrel.api.update_request", R"({"requestId":")" + id + R"(","url":")" + base + tail + R"("})");
  content("ostrel.api.send_request", R"({"requestId":")" + id + R"("})");
  json::Value history = content("ostrel.api.list_history");
  shows_no_secret(history);
  ASSERT_GE(history["history"].size(), 1U);
  const std::string history_id = history["history"].as_array()[0]["id"].as_string();
  // The history row holds the send's own blanks, which stay as they are.
  EXPECT_EQ(history["history"].as_array()[0]["url"],
            json::Value("http://admin:<redacted>@127.0.0.1:" + std::to_string(port) +
                        "/json?x=<redacted>&max_tokens=100#access_token=<redacted>&state=s"));
  shows_no_secret(content("ostrel.api.get_history", R"({"historyId":")" + history_id + R"("})"));
}

// A request given back as get_request showed it keeps the secrets under its masks: rows by
// key and shown value, the body as a whole. A row edited around a mask, or a mask under
// another key, is stored as given.
TEST_F(ApiRequestTools, RowsAndBodyGivenBackAsShownKeepTheStoredSecrets) {
  const std::string body = R"({"user":"a","password":"pw-8812-hidden"})";
  const json::Value headers =
      parse(R"([{"key":"Authorization","value":"Bearer tok-4711-abcdefgh","enabled":true},)"
            R"({"key":"X-Note","value":"see sk_live_51HxQ2aKf9Zr7Tq3Lm8Np4Vw6","enabled":true},)"
            R"({"key":"Accept","value":"application/json","enabled":true}])");
  const json::Value query = parse(R"([{"key":"access_token","value":"at-5521-hidden","enabled":true},)"
                                  R"({"key":"api_key","value":"ak-9034-hidden","enabled":true},)"
                                  R"({"key":"page","value":"2","enabled":false}])");
  json::Value create = parse(R"({"name":"r","method":"POST","bodyKind":"json"})");
  create.insert("url", url("/json"));
  create.insert("headers", headers);
  create.insert("query", query);
  create.insert("body", body);
  const std::string id = content("ostrel.api.create_request", json::to_string(create))["request"]["id"].as_string();
  // key -> value of a stored list.
  auto stored_rows = [&](std::string_view column) {
    std::map<std::string, std::string> out;
    json::Value rows = parse(scalar("SELECT " + std::string(column) + " AS v FROM api_requests WHERE id = ?1", id));
    for (json::Value& row : rows.as_array()) out[row["key"].as_string()] = row["value"].as_string();
    return out;
  };
  const auto stored_headers = stored_rows("headers_json");
  const auto stored_query = stored_rows("query_json");

  json::Value shown = content("ostrel.api.get_request", R"({"requestId":")" + id + R"("})")["request"];
  const std::string shown_text = json::to_string(shown);
  for (std::string_view secret : {"tok-4711", "sk_live", "at-5521", "ak-9034", "pw-8812"})
    EXPECT_EQ(shown_text.find(secret), std::string::npos) << shown_text;
  json::Value given_headers = shown["headers"];
  // The note is blanked by the answer's own masking, not by its key.
  EXPECT_NE(given_headers.as_array()[1]["value"].as_string().find("<redacted>"), std::string::npos);
  const std::string auth_mask = given_headers.as_array()[0]["value"].as_string();
  given_headers.push_back(parse(R"({"key":"X-Moved","value":")" + auth_mask + R"(","enabled":true})"));
  json::Value given_query = shown["query"];
  const std::string edited = "v2 " + given_query.as_array()[1]["value"].as_string();
  given_query.as_array()[1]["value"] = json::Value(edited);
  given_query.as_array()[2]["enabled"] = json::Value(true);

  json::Value update = json::Value::object();
  update.insert("requestId", id);
  update.insert("name", "renamed");
  update.insert("method", "PUT");
  update.insert("url", shown["url"]);
  update.insert("headers", given_headers);
  update.insert("query", given_query);
  update.insert("body", shown["bodyPreview"]);
  content("ostrel.api.update_request", json::to_string(update));

  EXPECT_EQ(scalar("SELECT name || ' ' || method || ' ' || body AS v FROM api_requests WHERE id = ?1", id),
            "renamed PUT " + body);
  auto want_headers = stored_headers;
  want_headers["X-Moved"] = auth_mask;
  EXPECT_EQ(stored_rows("headers_json"), want_headers);
  auto want_query = stored_query;
  want_query["api_key"] = edited;
  EXPECT_EQ(stored_rows("query_json"), want_query);
  EXPECT_EQ(
      scalar("SELECT CAST(json_extract(query_json, '$[2].enabled') AS TEXT) AS v FROM api_requests WHERE id = ?1", id),
      "1");

  // A body edited around its masks is stored as given.
  const std::string edited_body = "[" + shown["bodyPreview"].as_string() + "]";
  content("ostrel.api.update_request",
          R"({"requestId":")" + id + R"(","body":)" + json::to_string(json::Value(edited_body)) + "}");
  EXPECT_EQ(scalar("SELECT body AS v FROM api_requests WHERE id = ?1", id), edited_body);
}

TEST_F(ApiRequestTools, ASendWritesItsHistoryRowAndActivityInOneCommit) {
  const storage::testing::CommitCounter counter;
  // An adapter whose connections all open under the counter.
  adapter = LocalCommandBusAdapter::from_storage_mode(StorageMode::Ephemeral).value();
  server = std::make_shared<McpServer>(adapter);
  ws = call("ostrel.workspace.current")["structuredContent"]["workspaceId"].as_string();
  const std::string saved = saved_request("GET", "/json");
  struct Case {
    const char* name;
    std::string args;
  };
  const Case cases[] = {
      {"ad hoc", R"({"method":"GET","url":")" + url("/json") + R"("})"},
      {"saved", R"({"requestId":")" + saved + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)storage::testing::CommitCounter::take();
    json::Value sent = content("ostrel.api.send_request", c.args);
    EXPECT_EQ(sent["status"], json::Value(200));
    EXPECT_EQ(storage::testing::CommitCounter::take(), 1);
  }
  EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) AS v FROM activity_events WHERE action = ?1 AND "
                   "target IN (SELECT id FROM api_history)",
                   "api.send_request"),
            "2");
}

TEST_F(ApiRequestTools, SendsAdHocAndSavedRequestsWithMaskedResults) {
  json::Value sent = content("ostrel.api.send_request", R"({"method":"GET","url":")" + url("/json") + R"("})");
  EXPECT_EQ(sent["status"], json::Value(200));
  EXPECT_EQ(sent["ok"], json::Value(true));
  EXPECT_EQ(sent["bodyType"], json::Value("json"));
  EXPECT_TRUE(sent["bodyPreview"].as_string().starts_with(R"({"a":1,"token":"[mask kind=)"));
  EXPECT_EQ(sent["sizeBytes"], json::Value(static_cast<std::uint64_t>(18 + kCanary.size())));
  bool saw_cookie = false;
  for (auto h : sent["headers"].as_array()) {
    if (core::text::ascii_iequals(h["name"].as_string(), "Set-Cookie")) {
      saw_cookie = true;
      EXPECT_TRUE(h["value"].as_string().starts_with("[mask"));
    }
    if (core::text::ascii_iequals(h["name"].as_string(), "X-Request-Id")) EXPECT_EQ(h["value"], json::Value("r-1"));
  }
  EXPECT_TRUE(saw_cookie);

  json::Value failed = content("ostrel.api.send_request", R"({"method":"POST","url":")" + url("/fail") + R"("})");
  EXPECT_EQ(failed["status"], json::Value(500));
  EXPECT_EQ(failed["bodyType"], json::Value("xml"));
  json::Value big = content("ostrel.api.send_request", R"({"method":"GET","url":")" + url("/big") + R"("})");
  EXPECT_EQ(big["truncated"], json::Value(true));
  EXPECT_EQ(big["bodyPreview"].as_string().size(), 20479U);
  EXPECT_EQ(big["sizeBytes"], json::Value(20482));

  EXPECT_EQ(tool_error("ostrel.api.send_request", R"({"method":"GET","url":"file:///etc/passwd"})"),
            "VALIDATION_ERROR The command-bus API send operation failed.");
  EXPECT_EQ(tool_error("ostrel.api.send_request",
                       R"({"method":"GET","url":")" + url("/json") + R"(","timeoutMs":9007199254740992})"),
            "VALIDATION_ERROR The command-bus API send operation failed.");

  // The saved send carries the stored auth and query secrets to the server, not back.
  const std::string id = saved_request("GET", "/json");
  json::Value replay = content("ostrel.api.send_request", R"({"requestId":")" + id + R"(","method":42})");
  EXPECT_EQ(replay["status"], json::Value(200));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen_auth, "Bearer " + std::string(kCanary));
    EXPECT_EQ(seen_query, kCanary);
  }
  EXPECT_EQ(tool_error("ostrel.api.send_request", R"({"requestId":")" + id + R"(","timeoutMs":9007199254740992})"),
            "VALIDATION_ERROR The command-bus scripted API send operation failed.");
  EXPECT_EQ(tool_error("ostrel.api.send_request", R"({"requestId":" )" + id + R"( "})"),
            "NOT_FOUND The command-bus scripted API send operation failed.");
  // The saved request decides the policy's workspace; the send itself checks a given one.
  EXPECT_EQ(tool_error("ostrel.api.send_request", R"({"requestId":")" + id + R"(","workspaceId":"elsewhere"})"),
            "NOT_FOUND The command-bus scripted API send operation failed.");

  const std::string stopped = saved_request("GET", "/json", "throw new Error('stop here');");
  EXPECT_EQ(tool_error("ostrel.api.send_request", R"({"requestId":")" + stopped + R"("})"),
            "API_SCRIPT_EXECUTION_FAILED The saved API request pre-request script failed before sending.");

  // The history lists the sends newest first, with the secrets masked again.
  json::Value history = content("ostrel.api.list_history", R"({"limit":0})");
  EXPECT_EQ(history["count"], json::Value(1));
  json::Value all = content("ostrel.api.list_history");
  ASSERT_EQ(all["count"], json::Value(4));
  json::Value newest = all["history"].as_array()[0];
  EXPECT_EQ(newest["method"], json::Value("GET"));
  json::Value entry = content("ostrel.api.get_history", R"({"historyId":" )" + newest["id"].as_string() + R"( "})");
  EXPECT_EQ(entry["history"]["status"], json::Value(200));
  for (auto h : entry["history"]["requestHeaders"].as_array())
    if (h["key"].as_string() == "X-Api-Key")
      EXPECT_TRUE(h["value"].as_string() == "<redacted>" || h["value"].as_string().starts_with("[mask"));
  EXPECT_EQ(tool_error("ostrel.api.get_history", R"({"historyId":"nope"})"),
            "NOT_FOUND The command-bus read operation failed.");
}

TEST_F(ApiRequestTools, SavedSendsReadTheStoredRequestUnderTheServerTimeoutRule) {
  // Stored headers that do not read go out as none; the auth still applies.
  const std::string id = saved_request("GET", "/json", "throw new Error('never run');");
  ASSERT_TRUE(
      bus().pool().execute("UPDATE api_requests SET headers_json = '{' WHERE id = ?1", {core::sqlite::Param(id)}));
  // The send without scripts runs none of them, in the request's own workspace only.
  auto plain = adapter->execute_saved_api_request_in_workspace(ws, id, 9007199254740991ULL);
  ASSERT_TRUE(plain.has_value()) << plain.error().code;
  EXPECT_EQ(plain->status, 200);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen_auth, "Bearer " + std::string(kCanary));
  }
  auto active = adapter->execute_saved_api_request(id, std::nullopt);
  EXPECT_TRUE(active.has_value());
  auto other = adapter->execute_saved_api_request_in_workspace(std::string_view("other"), id, std::nullopt);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, "NOT_FOUND");
  EXPECT_EQ(other.error().message, "The command-bus API send operation failed.");
  auto too_long = adapter->execute_saved_api_request_in_workspace(ws, id, 9007199254740992ULL);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code, "VALIDATION_ERROR");
  // Both sends wrote their history rows.
  EXPECT_EQ(scalar("SELECT CAST(count(*) AS TEXT) AS v FROM api_history WHERE workspace_id = ?1", ws), "2");
}

TEST_F(ApiRequestTools, CancelledOrStoppedSendsEndWithTheTimeoutCode) {
  const std::string id = saved_request("GET", "/slow");
  for (const auto& [args, message] :
       {std::pair{R"({"requestId":")" + id + R"("})", "The command-bus scripted API send operation failed."},
        std::pair{R"({"method":"GET","url":")" + url("/slow") + R"("})",
                  "The command-bus API send operation failed."}}) {
    core::CancelToken flag;
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      flag.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    std::string outcome;
    call_control::with_cancellation(flag, [&] { outcome = tool_error("ostrel.api.send_request", args); });
    canceller.join();
    EXPECT_EQ(outcome, std::string("QUERY_TIMEOUT ") + message);
    // Stopped well before the server's 20 seconds: the grace is 2 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

// The shared table of secrets and plain look-alikes through the agent's answers: every secret
// the exports blank is hidden in get_request and list_environments, every plain value shown.
TEST_F(ApiRequestTools, TheSharedSecretTableInTheAgentsAnswers) {
  using ostrel::testing::SecretCase;
  const std::string id = saved_request("POST", "/json");
  auto set = [&](std::string_view column, const std::string& value) {
    ASSERT_TRUE(bus().pool().execute("UPDATE api_requests SET " + std::string(column) + " = ?1 WHERE id = ?2",
                                     {core::sqlite::Param(value), core::sqlite::Param(id)}));
  };
  auto rows = [](const SecretCase& c) {
    return core::models::to_json_text(std::vector<core::models::KeyValue>{{c.name, c.value, true}});
  };
  for (const SecretCase& c :
       ostrel::testing::secret_cases(OSTREL_SOURCE_DIR, {"header", "query", "url", "json", "text", "form"})) {
    SCOPED_TRACE(describe(c));
    set("headers_json", c.place == "header" ? rows(c) : "[]");
    set("query_json", c.place == "query" ? rows(c) : "[]");
    set("url", c.place == "url" ? c.value : url("/json"));
    set("body_kind", c.place == "form" ? "form-urlencoded" : (c.place == "json" ? "json" : "text"));
    set("body", c.place == "form" ? rows(c) : (c.place == "json" || c.place == "text" ? c.value : ""));
    json::Value answer = content("ostrel.api.get_request", R"({"requestId":")" + id + R"("})")["request"];
    const std::string text = json::to_string(answer);
    ostrel::testing::expect_no_secret(text, {c});
    if (!c.plain()) continue;
    if (c.place == "header" || c.place == "query") {
      EXPECT_EQ(answer[c.place == "header" ? "headers" : "query"].as_array()[0]["value"], json::Value(c.value));
    } else if (c.place == "url") {
      EXPECT_EQ(answer["url"], json::Value(c.value));
    } else if (c.place == "json") {
      EXPECT_EQ(json::to_string(parse(answer["bodyPreview"].as_string())), json::to_string(parse(c.value)));
    } else {
      EXPECT_EQ(answer["bodyPreview"].as_string(), c.place == "form" ? rows(c) : c.value);
    }
  }

  json::Value variables = json::Value::array();
  std::vector<SecretCase> cases = ostrel::testing::secret_cases(OSTREL_SOURCE_DIR, {"variable"});
  for (const SecretCase& c : cases) {
    json::Value v = json::Value::object();
    v.insert("key", c.name);
    v.insert("value", c.value);
    v.insert("enabled", true);
    variables.push_back(std::move(v));
  }
  const std::string env_id =
      content("ostrel.api.create_environment", R"({"name":"Table"})")["apiEnvironment"]["id"].as_string();
  content("ostrel.api.update_environment",
          R"({"environmentId":")" + env_id + R"(","name":"Table","variables":)" + json::to_string(variables) + "}");
  json::Value listed = content("ostrel.api.list_environments");
  ostrel::testing::expect_no_secret(json::to_string(listed), cases);
  for (json::Value& env : listed["environments"].as_array()) {
    if (env["id"] != json::Value(env_id)) continue;
    json::Array& shown = env["variables"].as_array();
    ASSERT_EQ(shown.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].plain()) EXPECT_EQ(shown[i]["value"], json::Value(cases[i].value)) << describe(cases[i]);
    }
  }
}

TEST_F(ApiRequestTools, EnvironmentsMaskSecretsAndKeepMaskedValues) {
  json::Value env = content("ostrel.api.create_environment", R"({"name":"  Staging "})")["apiEnvironment"];
  const std::string env_id = env["id"].as_string();
  EXPECT_EQ(env["isActive"], json::Value(true));
  EXPECT_EQ(env["variableCount"], json::Value(0));
  json::Value updated = content(
      "ostrel.api.update_environment",
      R"({"environmentId":")" + env_id +
          R"(","name":"Staging","variables":[{"key":"baseUrl","value":"http://x","enabled":true},{"key":"API_KEY","value":")" +
          std::string(kCanary) + R"(","enabled":false,"description":"ignored"}]})")["apiEnvironment"];
  EXPECT_EQ(updated["variables"].as_array()[0]["value"], json::Value("http://x"));
  const json::Value mask = updated["variables"].as_array()[1]["value"];
  EXPECT_TRUE(mask.as_string().starts_with("[mask"));
  EXPECT_EQ(updated["variableCount"], json::Value(2));

  // region is flagged secret in the store: masked by its flag alone.
  json::Value region =
      content("ostrel.api.set_environment_variable",
              R"({"environmentId":")" + env_id + R"(","key":" region ","value":"eu-1","isSecret":true})");
  EXPECT_EQ(region["created"], json::Value(true));
  EXPECT_EQ(region["variable"]["isSecret"], json::Value(true));
  EXPECT_TRUE(region["variable"]["value"].as_string().starts_with("[mask"));

  // Writing back what the list showed keeps every stored value.
  json::Value listed = content("ostrel.api.list_environments")["environments"].as_array()[0];
  EXPECT_EQ(listed["variableCount"], json::Value(3));
  json::Value back =
      content("ostrel.api.update_environment", R"({"environmentId":")" + env_id + R"(","name":"Staging","variables":)" +
                                                   json::to_string(listed["variables"]) + "}");
  EXPECT_EQ(back["apiEnvironment"]["variables"], listed["variables"]);
  EXPECT_EQ(scalar("SELECT group_concat(key || '=' || value, ',') AS v FROM (SELECT key, value FROM "
                   "workspace_environment_variables WHERE environment_id = ?1 AND deleted_at IS NULL ORDER BY "
                   "sort_order)",
                   env_id),
            "baseUrl=http://x,API_KEY=" + std::string(kCanary) + ",region=eu-1");

  // api_key matches API_KEY without regard to case: an update that keeps id and order.
  json::Value set = content("ostrel.api.set_environment_variable",
                            R"({"environmentId":")" + env_id + R"(","key":"api_key","value":"","description":null})");
  EXPECT_EQ(set["created"], json::Value(false));
  EXPECT_EQ(set["variable"]["value"], json::Value("[mask empty]"));
  EXPECT_EQ(set["variable"]["enabled"], json::Value(true));
  json::Value plain =
      content("ostrel.api.set_environment_variable",
              R"({"environmentId":")" + env_id + R"(","key":"X-Api-Key","value":"v","isSecret":false})");
  EXPECT_EQ(plain["variable"]["isSecret"], json::Value(false));
  EXPECT_TRUE(plain["variable"]["value"].as_string().starts_with("[mask"));
  // The new variable goes last; the others keep their places.
  EXPECT_EQ(scalar("SELECT group_concat(key, ',') AS v FROM (SELECT key FROM workspace_environment_variables WHERE"
                   " environment_id = ?1 AND deleted_at IS NULL ORDER BY sort_order, created_at, id)",
                   env_id),
            "baseUrl,api_key,region,X-Api-Key");

  EXPECT_EQ(
      tool_error("ostrel.api.delete_environment_variable", R"({"environmentId":")" + env_id + R"(","key":"missing"})"),
      "NOT_FOUND The requested API environment variable was not found.");
  EXPECT_EQ(tool_error("ostrel.api.set_environment_variable",
                       R"({"environmentId":")" + env_id + R"(x","key":"k","value":"v","description":1})"),
            "NOT_FOUND The requested API environment was not found in this workspace.");
  EXPECT_EQ(
      content("ostrel.api.delete_environment_variable", R"({"environmentId":")" + env_id + R"(","key":" REGION "})"),
      parse(R"({"deleted":true,"environmentId":")" + env_id + R"(","key":"REGION","source":"command-bus"})"));
  EXPECT_EQ(content("ostrel.api.delete_environment", R"({"environmentId":" )" + env_id + R"( "})"),
            parse(R"({"deletedEnvironmentId":")" + env_id +
                  R"(","remainingCount":0,"softDelete":true,"source":"command-bus"})"));
  EXPECT_EQ(tool_error("ostrel.api.delete_environment", R"({"environmentId":")" + env_id + R"("})"),
            "NOT_FOUND The command-bus API environment delete operation failed.");
}

TEST_F(ApiRequestTools, GuardedDeletesAskForConfirmationBoundToTheirTarget) {
  const std::string id = saved_request("GET", "/json");
  const std::string env_id =
      content("ostrel.api.create_environment", R"({"name":"E"})")["apiEnvironment"]["id"].as_string();
  content("ostrel.api.set_environment_variable", R"({"environmentId":")" + env_id + R"(","key":"TOKEN","value":"t"})");
  set_policy("guarded");
  for (const auto& [tool, args] :
       {std::pair<std::string, std::string>{"ostrel.api.delete_request", R"({"requestId":")" + id + R"("})"},
        {"ostrel.api.delete_environment_variable", R"({"environmentId":")" + env_id + R"(","key":"TOKEN"})"},
        {"ostrel.api.delete_environment", R"({"environmentId":")" + env_id + R"("})"}}) {
    json::Value asked = call(tool, args);
    ASSERT_EQ(asked["isError"], json::Value(true)) << tool;
    json::Value body = error_body(asked);
    EXPECT_EQ(body["error"]["code"], json::Value("CONFIRMATION_REQUIRED"));
    const std::string text = body["confirmation_text"].as_string();
    // A text bound to another target confirms nothing.
    if (tool == "ostrel.api.delete_environment_variable")
      EXPECT_EQ(tool_error(tool, R"({"environmentId":")" + env_id +
                                     R"(","key":"token","confirm":true,"confirmation_text":")" + text + "\"}")
                    .substr(0, 21),
                "CONFIRMATION_REQUIRED");
    json::Value confirmed =
        call(tool, args.substr(0, args.size() - 1) + R"(,"confirm":true,"confirmationText":")" + text + "\"}");
    EXPECT_EQ(confirmed["isError"], json::Value(false)) << tool << json::to_string(confirmed);
  }
  EXPECT_EQ(scalar("SELECT CAST(deleted_at IS NOT NULL AS TEXT) AS v FROM api_requests WHERE id = ?1", id), "1");
  // Sends never ask; under read_only a saved POST is refused whatever method the call names.
  const std::string post = saved_request("POST", "/fail");
  set_policy("read_only");
  EXPECT_EQ(tool_error("ostrel.api.send_request", R"({"requestId":")" + post + R"(","method":"GET"})"),
            "WORKSPACE_POLICY_BLOCKED Blocked by workspace policy. This workspace only allows read-only MCP actions.");
  EXPECT_EQ(content("ostrel.api.send_request", R"({"method":" get ","url":")" + url("/json") + R"("})")["status"],
            json::Value(200));
  EXPECT_EQ(tool_error("ostrel.api.get_request", R"({"requestId":"missing"})"),
            "NOT_FOUND The command-bus read operation failed.");
}

TEST_F(ApiRequestTools, ArgumentErrorsNameTheArgument) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["ostrel.api.get_request",{"requestId":"{id}","includeBody":null}])",
       "argument `includeBody` must be a boolean"},
      {R"(["ostrel.api.get_request",{"requestId":"  "}])",
       "ostrel.api.get_request argument `requestId` cannot be empty"},
      {R"(["ostrel.api.send_request",{"requestId":""}])", "ostrel.api.send_request requires argument `method`"},
      {R"(["ostrel.api.send_request",{"timeoutMs":1.5}])", "argument `timeoutMs` must be a non-negative integer"},
      {R"(["ostrel.api.send_request",{"timeoutMs":-1}])", "argument `timeoutMs` must be a non-negative integer"},
      {R"(["ostrel.api.send_request",{"timeoutMs":"100"}])", "argument `timeoutMs` must be a number"},
      {R"(["ostrel.api.send_request",{"method":"GET","url":"u","headers":"x"}])",
       "headers/query must be an object or array"},
      {R"(["ostrel.api.send_request",{"method":"GET","url":"u","query":[{"key":"a","value":"b"}]}])",
       "headers/query arrays must contain { key, value, enabled } objects"},
      {R"(["ostrel.api.send_request",{"method":"GET","url":"u","body":3}])",
       "argument `body` must be a string or null"},
      {R"(["ostrel.api.create_request",{"name":"   ","method":"GET","url":"u"}])",
       "ostrel.api.create_request argument `name` cannot be empty"},
      {R"(["ostrel.api.create_request",{"name":"n","method":"GET"}])",
       "ostrel.api.create_request requires argument `url`"},
      {R"(["ostrel.api.create_request",{"name":"n","method":"GET","url":"u","parentFolderId":"p","parentId":1}])",
       "argument `parentId` must be a string"},
      {R"(["ostrel.api.update_request",{"requestId":"{id}","workspace_id":"w"}])",
       "unexpected tool argument `workspace_id`"},
      {R"(["ostrel.api.list_history",{"limit":2.5}])", "argument `limit` must be a positive integer"},
      {R"(["ostrel.api.list_history",{"limit":null}])", "argument `limit` must be a number"},
      {R"(["ostrel.api.get_history",{"historyId":" "}])",
       "ostrel.api.get_history argument `historyId` cannot be empty"},
      {R"(["ostrel.api.list_environments",{"workspaceId":null}])", "argument `workspaceId` must be a string"},
      {R"(["ostrel.api.update_environment",{"environmentId":"e","name":"n"}])",
       "argument `variables` must be an array of { key, value, enabled } objects"},
      {R"(["ostrel.api.update_environment",{"environmentId":"e","name":"n","variables":[{"key":"k","value":"v","enabled":"yes"}]}])",
       "argument `variables` must be an array of { key, value, enabled } objects"},
      {R"(["ostrel.api.set_environment_variable",{"environmentId":"e","key":"k"}])",
       "ostrel.api.set_environment_variable requires string argument `value`"},
      {R"(["ostrel.api.delete_environment_variable",{"environmentId":"e","key":"  "}])",
       "ostrel.api.delete_environment_variable argument `key` cannot be empty"},
      {R"(["ostrel.api.delete_request",{"requestId":"{id}","workspaceId":5}])",
       "argument `workspaceId` must be a string"},
  };
  // Calls that name a saved request name one that exists: the policy step reads it first.
  const std::string id = saved_request("GET", "/json");
  for (auto [call_text, message] : cases) {
    if (auto at = call_text.find("{id}"); at != std::string::npos) call_text.replace(at, 4, id);
    json::Value c = parse(call_text);
    EXPECT_EQ(rpc_error(c.as_array()[0].as_string(), json::to_string(c.as_array()[1])), message) << call_text;
  }
}

TEST_F(ApiRequestTools, TheFamilyIsServedInItsOrderWithItsHints) {
  // name, read-only, destructive, open-world
  const std::vector<std::tuple<std::string, bool, bool, bool>> expected = {
      {"ostrel.api.list_collections", true, false, false},
      {"ostrel.api.list_requests", true, false, false},
      {"ostrel.api.get_request", true, false, false},
      {"ostrel.api.send_request", false, true, true},
      {"ostrel.api.create_request", false, false, false},
      {"ostrel.api.update_request", false, true, false},
      {"ostrel.api.delete_request", false, true, false},
      {"ostrel.api.create_collection", false, false, false},
      {"ostrel.api.update_collection", false, true, false},
      {"ostrel.api.delete_collection", false, true, false},
      {"ostrel.api.list_history", true, false, false},
      {"ostrel.api.get_history", true, false, false},
      {"ostrel.api.create_environment", false, false, false},
      {"ostrel.api.update_environment", false, true, false},
      {"ostrel.api.delete_environment", false, true, false},
      {"ostrel.api.set_environment_variable", false, true, false},
      {"ostrel.api.delete_environment_variable", false, true, false},
      {"ostrel.api.list_environments", true, false, false}};
  std::vector<std::tuple<std::string, bool, bool, bool>> served;
  for (const auto& t : server->registry().tools()) {
    if (!t.definition.name.starts_with("ostrel.api.")) continue;
    const auto& a = t.definition.annotations;
    served.emplace_back(t.definition.name, a.read_only, a.destructive, a.open_world);
    EXPECT_EQ(a.idempotent, a.read_only) << t.definition.name;
  }
  EXPECT_EQ(served, expected);
}

}  // namespace
}  // namespace ostrel::mcp::testing
