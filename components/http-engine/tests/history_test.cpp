// History redaction, runtime secret values, history reads, the legacy repair and the canary
// secrets that must reach no history row, log line or error text (logging starts once per
// process, so one test checks them all).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "local_server.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/diag/diag.hpp"
#include "ostrel/http/history_redaction.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::testing {
namespace {

using namespace std::chrono_literals;
namespace hr = history_redaction;

TEST(HistoryRedaction, ScrubValuesReplacesEveryWrittenForm) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"abc<redacted>d", {"abc"}, "<redacted><redacted>d"},
           {"p=a+b%2Bc q=a%20b%2Bc r=a b+c", {"a b+c"}, "p=<redacted> q=<redacted> r=<redacted>"},
           {R"({"v":"q\"x"} q"x)", {"q\"x"}, R"({"v":"<redacted>"} <redacted>)"},
           {R"(end\")", {"end\""}, "<redacted>\""},
           {"abcd ab", {"ab", "abcd"}, "<redacted> <redacted>"},
           {"x<redacted>y", {"<redacted>", "", "red"}, "x<redacted>y"},
           {"xax", {"x"}, "<redacted>a<redacted>"},
           {"no secrets here", {}, "no secrets here"},
           // The forms a URL parser writes: path, query, component and a lower-cased host.
           {"/a/Pa%20th%3C1%3E/x?q=Pa%20th%3C1%3E&c=Pa%20th%3C1%3E",
            {"Pa th<1>"},
            "/a/<redacted>/x?q=<redacted>&c=<redacted>"},
           {"/k%2Fv?q=k/v&r=k%2Fv", {"k/v"}, "/<redacted>?q=<redacted>&r=<redacted>"},
           {"host secrethost.example", {"SeCrEtHoSt"}, "host <redacted>.example"},
           {"https://xn--bcher-kva.example/",
            {"B\xC3\xBC"
             "cher"},
            "https://<redacted>.example/"},
       }) {
    EXPECT_EQ(hr::scrub_values(c.text, c.secrets), c.expected) << c.text;
  }
}

TEST(HistoryRedaction, SafeBody) {
  EXPECT_EQ(hr::safe_body("  {broken"), "<redacted>");
  EXPECT_EQ(hr::safe_body("[1,2"), "<redacted>");
  EXPECT_EQ(hr::safe_body(R"({"b":1.50,"password":"p"})"), R"({"b":1.50,"password":"<redacted>"})");
  EXPECT_EQ(hr::safe_body("{\n  \"a\": 1\n}"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(hr::safe_body("user=me\npassword=hunter2\n"), "user=me\n<redacted>\n");
}

TEST(HistoryRedaction, RuntimeSecretValuesOfARequest) {
  struct Case {
    std::string name;
    ApiRequestInput input;
    std::vector<std::string> expected;
  };
  auto input = [](auto&& edit) {
    ApiRequestInput in;
    in.workspace_id = "ws";
    in.method = "GET";
    in.url = "https://h.example/";
    in.body_kind = "none";
    edit(in);
    return in;
  };
  std::vector<Case> cases = {
      {"basic auth: password, not username",
       input([](auto& in) { in.auth_json = R"({"type":"basic","username":"me","password":"pw"})"; }),
       {"pw"}},
      {"numbers in auth are not collected",
       input([](auto& in) { in.auth_json = R"({"type":"basic","password":12})"; }),
       {}},
      {"api key header matched trimmed and in any case",
       input([](auto& in) {
         in.auth_json = R"({"type":"api-key","key":"X-Tenant","value":"k1"})";
         in.headers = {{" x-tenant ", "hv", true}, {"X-Off", "no", false}};
         in.query = {{"X-Tenant", "qv", true}};
       }),
       {"k1", "hv"}},
      {"authorization yields the credential alone too",
       input([](auto& in) {
         in.headers = {{"Authorization", "Bearer abc", true}};
       }),
       {"Bearer abc", "abc"}},
      {"URL password encoded and decoded, query pair decoded and raw",
       input([](auto& in) { in.url = "https://u:p%40ss@h.example/?token=a%2Bb&x=1"; }),
       {"p%40ss", "a%2Bb", "p@ss", "a+b"}},
      {"form body rows and JSON body members",
       input([](auto& in) {
         in.body_kind = "FORM-URLENCODED";
         in.body = R"([{"key":"password","value":"fp","enabled":true},{"key":"secret","value":"off","enabled":false}])";
       }),
       {"fp"}},
      {"pair text of every form word",
       input([](auto& in) {
         in.body_kind = "urlencoded";
         in.body = "user=me&password=p%26w";
       }),
       {"p&w", "p%26w"}},
      {"rows of every form word",
       input([](auto& in) {
         in.body_kind = "x-www-form-urlencoded";
         in.body = R"([{"key":"token","value":"t1","enabled":true}])";
       }),
       {"t1"}},
      {"everything under a sensitive JSON key",
       input([](auto& in) {
         in.body_kind = "json";
         in.body = R"({"a":[{"apiKey":{"x":["s1",7,true,null]}}],"password":3})";
       }),
       {"true", "s1", "3", "7"}},
  };
  for (const auto& c : cases) {
    auto got = domain::secrets::runtime_request_secret_values(c.input);
    ASSERT_TRUE(got) << c.name;
    std::vector<std::string> want = c.expected;
    domain::secrets::sort_secret_values(want);
    EXPECT_EQ(*got, want) << c.name;
  }
  auto bad = input([](auto& in) { in.auth_json = "{"; });
  auto failed = domain::secrets::runtime_request_secret_values(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "SERIALIZATION_ERROR");
}

TEST(HistoryRedaction, SanitizedColumns) {
  const ApiRequestInput in{.workspace_id = "ws",
                           .name = "call abc",
                           .method = "POST",
                           .url = "https://u:pw@h.example/p?token=t1&x=1",
                           .headers = {{"Authorization", "Bearer zz", false}, {"X-Note", "has abc", true}},
                           .body = "{\n  \"password\": \"pp\",\n  \"a\": 1\n}",
                           .body_kind = "json"};
  std::string preview;
  for (int i = 0; i < 30000; ++i) preview += "\xC3\xA9";
  auto safe = hr::sanitize_with_secrets(in, {{"Set-Cookie ", "sid=1", true}}, preview, {"abc", "<redacted>", ""});
  ASSERT_TRUE(safe) << safe.error().message();
  EXPECT_EQ(safe->name, "call <redacted>");
  EXPECT_EQ(safe->url.find("pw"), std::string::npos);
  EXPECT_EQ(safe->url.find("t1"), std::string::npos);
  EXPECT_EQ(safe->request_headers_json, R"([{"key":"Authorization","value":"<redacted>","enabled":false},)"
                                        R"({"key":"X-Note","value":"has <redacted>","enabled":true}])");
  EXPECT_EQ(safe->request_body, R"({"a":1,"password":"<redacted>"})");
  EXPECT_EQ(safe->response_headers_json, R"([{"key":"Set-Cookie ","value":"<redacted>","enabled":true}])");
  EXPECT_EQ(core::text::char_count(safe->response_body_preview), hr::kPreviewChars);

  ApiHistoryDetail detail{.workspace_id = "ws",
                          .method = "GET",
                          .url = "https://h.example/",
                          .request_headers_json = "not json",
                          .request_query_json = "[]",
                          .response_headers_json = "{}"};
  ASSERT_TRUE(hr::sanitize_detail(detail));
  EXPECT_EQ(detail.request_headers_json, "[]");
  EXPECT_EQ(detail.response_headers_json, "[]");
  EXPECT_FALSE(detail.response_body_preview.has_value());

  EXPECT_TRUE(hr::database_is_readonly(core::AppError::database("attempt to write a readonly database")));
  EXPECT_FALSE(hr::database_is_readonly(core::AppError::io("file system is read-only")));
}

// ---------------------------------------------------------------- history rows

struct History : SendFixture {
  void insert_row(const std::string& id, const std::string& created_at, int version,
                  const std::string& headers = R"([{"key":"Authorization","value":"Basic c2VjcmV0","enabled":true}])",
                  std::optional<std::string> preview = std::nullopt) {
    auto conn = files.db.acquire();
    ASSERT_TRUE(conn);
    auto r = (*conn)->execute(
        "INSERT INTO api_history (id, workspace_id, name, method, url, request_headers_json, request_query_json, "
        "request_body, status, duration_ms, response_headers_json, response_body_preview, created_at, updated_at, "
        "request_body_kind, redaction_version) VALUES (?1, 'ws', NULL, 'GET', 'https://u:pw@h.example/', ?2, '[]', "
        "NULL, 200, 5, '[]', ?3, ?4, ?4, 'none', ?5)",
        {id, headers, preview, created_at, std::int64_t{version}});
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string column(const std::string& sql, const std::vector<core::sqlite::Param>& params = {}) {
    auto conn = files.db.acquire();
    return column_text(**conn, sql, params);
  }
};

TEST_F(History, ListAndDetailReadRedactedRows) {
  insert_row("h1", "2025-01-01T00:00:01+00:00", 0, "not json", "{\"token\":\"t\"}");
  insert_row("h2", "2025-01-01T00:00:02+00:00", 0);
  insert_row("h3", "2025-01-01T00:00:03+00:00", 1);

  auto all = api.list_history("ws", std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->front().id, "h3");
  EXPECT_EQ(all->front().url, "https://u:<redacted>@h.example/");
  for (auto [limit, count] : std::vector<std::pair<std::int64_t, std::size_t>>{{0, 1}, {-5, 1}, {2, 2}, {500, 3}}) {
    auto some = api.list_history("ws", limit);
    ASSERT_TRUE(some);
    EXPECT_EQ(some->size(), count) << limit;
  }

  auto one = api.history_detail("ws", "h1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->request_headers_json, "[]");
  EXPECT_EQ(one->response_body_preview, R"({"token":"<redacted>"})");
  auto two = api.history_detail("ws", "h2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->request_headers_json, R"([{"key":"Authorization","value":"<redacted>","enabled":true}])");
  EXPECT_FALSE(two->response_body_preview.has_value());

  EXPECT_ERROR(api.history_detail("ws", "   "), "VALIDATION_ERROR", "history id cannot be empty");
  EXPECT_ERROR(api.history_detail("ws", "nope"), "NOT_FOUND", "api history");
  EXPECT_ERROR(api.list_history(" ", std::nullopt), "VALIDATION_ERROR", "workspace id cannot be empty");
}

TEST_F(History, LegacyRepairRewritesVersionZeroRowsInBatches) {
  for (int i = 0; i < 250; ++i) {
    char created[40];
    std::snprintf(created, sizeof created, "2025-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    insert_row("r" + std::to_string(i), created, 0,
               i == 7 ? "[oops" : R"([{"key":"Authorization","value":"Basic c2VjcmV0","enabled":true}])");
  }
  insert_row("kept", "2026-01-01T00:00:00+00:00", 1);

  ASSERT_TRUE(api.redact_legacy_history());
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM api_history WHERE redaction_version = 0"), "0");
  EXPECT_EQ(column("SELECT request_headers_json FROM api_history WHERE id = 'r0'"),
            R"([{"key":"Authorization","value":"<redacted>","enabled":true}])");
  EXPECT_EQ(column("SELECT request_headers_json FROM api_history WHERE id = 'r7'"), "[]");
  EXPECT_EQ(column("SELECT response_body_preview || '|' || url FROM api_history WHERE id = 'r0'"),
            "|https://u:<redacted>@h.example/");
  EXPECT_EQ(column("SELECT name FROM api_history WHERE id = 'r0'"), "<null>");
  EXPECT_EQ(column("SELECT url FROM api_history WHERE id = 'kept'"), "https://u:pw@h.example/");
  // A second run finds nothing to do.
  ASSERT_TRUE(api.redact_legacy_history());
}

TEST_F(History, LegacyRepairToleratesReadOnlyAndLockedFiles) {
  insert_row("legacy", "2025-01-01T00:00:00+00:00", 0);
  fs::path file = files.dir.path() / "ostrel.sqlite";

  // A connection that may not write.
  {
    auto ro = storage::LocalDb::connect_with({file.string(), false, true, std::chrono::milliseconds(200)},
                                             storage::PoolOptions{.max_connections = 1});
    ASSERT_TRUE(ro);
    ASSERT_TRUE(ro->execute("PRAGMA query_only = ON"));
    ApiClientService readonly(*ro);
    auto failed = readonly.repair_legacy_history();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(hr::database_is_readonly(failed.error())) << failed.error().message();
    EXPECT_TRUE(readonly.redact_legacy_history());
  }

  // Another process holds the write lock past the busy timeout.
  fs::path stop = files.dir.path() / "stop";
  std::string cmd = "python3 -c \"import sqlite3,os,sys,time\nc=sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                    "c.execute('BEGIN IMMEDIATE')\nprint('locked', flush=True)\n"
                    "while not os.path.exists(sys.argv[2]): time.sleep(0.02)\n\" '" +
                    file.string() + "' '" + stop.string() + "'";
  FILE* holder = ::popen(cmd.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  EXPECT_STREQ(line, "locked\n");
  {
    auto busy = storage::LocalDb::connect_with({file.string(), false, true, std::chrono::milliseconds(200)},
                                               storage::PoolOptions{.max_connections = 1});
    ASSERT_TRUE(busy);
    ApiClientService locked(*busy);
    EXPECT_TRUE(locked.redact_legacy_history());
  }
  std::ofstream(stop) << "";
  ::pclose(holder);
  EXPECT_EQ(column("SELECT CAST(redaction_version AS TEXT) FROM api_history WHERE id = 'legacy'"), "0");
  ASSERT_TRUE(api.redact_legacy_history());
  EXPECT_EQ(column("SELECT CAST(redaction_version AS TEXT) FROM api_history WHERE id = 'legacy'"), "1");
}

// ---------------------------------------------------------------- the canary

TEST_F(History, CanarySecretReachesNoRowLogOrErrorText) {
  const std::string canary = "Cn4ry s3cr\"t+/\xC3\xA9";
  const std::vector<std::string> forms = {canary, "Cn4ry s3cr\\\"t+/\xC3\xA9", "Cn4ry+s3cr%22t%2B%2F%C3%A9",
                                          "Cn4ry%20s3cr%22t%2B%2F%C3%A9", "s3cr"};
  const std::string in_userinfo = "Cn4ry%20s3cr%22t+%2F%C3%A9";

  TempDir logs;
  std::optional<diag::LoggingGuard> guard;
  {
    auto started = diag::init_logging(diag::LoggingConfig::unified_dev(logs.path()));
    ASSERT_TRUE(started) << started.error().message();
    guard.emplace(std::move(*started));
  }

  LocalServer srv;
  srv.server().Post("/in", [&](const httplib::Request& req, httplib::Response& res) {
    srv.record(req);
    res.set_content(req.body, "text/plain");
  });
  srv.server().Get(R"(/p/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    srv.record(req);
    res.set_header("X-Seen", req.target);
    res.set_content("seen " + req.target, "text/plain");
  });
  srv.start();
  std::string base = "http://user:" + in_userinfo + "@127.0.0.1:" + std::to_string(srv.port());

  auto planted = [&](std::string body_kind, std::string body) {
    ApiRequestInput in = get(base + "/in?access_token=" + std::string("Cn4ry+s3cr%22t%2B%2F%C3%A9"));
    in.method = "POST";
    in.name = "send " + canary;
    in.auth_json = R"({"type":"bearer","token":"Cn4ry s3cr\"t+/)"
                   "\xC3\xA9"
                   R"("})";
    in.headers = {{"X-Api-Key", canary, true}, {"X-Caller", "mine " + canary, true}};
    in.query = {{"token", canary, true}};
    in.body_kind = std::move(body_kind);
    in.body = std::move(body);
    return in;
  };
  std::vector<ApiRequestInput> inputs = {
      planted("form-urlencoded", "password=Cn4ry+s3cr%22t%2B%2F%C3%A9&x=1"),
      planted("urlencoded", "password=Cn4ry+s3cr%22t%2B%2F%C3%A9&x=1"),
      planted("X-WWW-Form-Urlencoded", "password=Cn4ry+s3cr%22t%2B%2F%C3%A9&x=1"),
      planted("json", R"({"password":"Cn4ry s3cr\"t+/)"
                      "\xC3\xA9"
                      R"(","x":1})"),
  };
  for (auto& in : inputs) {
    auto authed = api.materialize_auth(in);
    ASSERT_TRUE(authed);
    auto r = api.send_cancellable_with_secrets(*authed, {}, {canary});
    ASSERT_TRUE(r) << r.error().message();
    // The server did get the secrets; the response echoes the body back.
    EXPECT_NE(srv.last().value("Authorization").find("s3cr"), std::string::npos);
  }
  // A failing send: the error text carries no secret either.
  ApiRequestInput refused = planted("json", "{}");
  refused.url = "http://user:" + in_userinfo + "@127.0.0.1:1/in?access_token=Cn4ry+s3cr%22t%2B%2F%C3%A9";
  auto failed = api.send_cancellable_with_secrets(refused, {}, {canary});
  ASSERT_FALSE(failed);

  // Secrets in a path and in a host label, as the URL parser writes them: percent-encoded in
  // the path the server echoes, lower-cased in the host the resolver names.
  const std::string in_path = "Pa th<1>";
  const std::string in_host = "SeCrEtHoSt";
  const std::vector<std::string> url_forms = {in_path, "Pa%20th%3C1%3E", "secrethost", in_host};
  auto echoed = api.send_cancellable_with_secrets(get(srv.base() + "/p/" + in_path), {}, {in_path});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_NE(echoed->body.find("Pa%20th%3C1%3E"), std::string::npos);  // the server saw it
  auto unresolved = api.send_cancellable_with_secrets(get("http://" + in_host + ".invalid/"), {}, {in_host});
  ASSERT_FALSE(unresolved);
  guard.reset();  // writes out the queued lines

  auto conn = files.db.acquire();
  ASSERT_TRUE(conn);
  auto rows = (*conn)->query("SELECT * FROM api_history");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), inputs.size() + 1);
  std::string stored;
  for (const auto& row : *rows) {
    for (std::size_t i = 0; i < row.column_count(); ++i) {
      if (auto t = row.text(i)) stored += *t + "\n";
    }
  }
  std::string logged;
  for (const auto& entry : fs::directory_iterator(logs.path())) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    logged += s.str();
  }
  EXPECT_NE(logged.find("api_request_completed"), std::string::npos);
  EXPECT_NE(logged.find("api_request_failed"), std::string::npos);
  for (const auto& form : forms) {
    EXPECT_EQ(stored.find(form), std::string::npos) << form << "\n" << stored;
    EXPECT_EQ(logged.find(form), std::string::npos) << form << "\n" << logged;
    EXPECT_EQ(failed.error().message().find(form), std::string::npos) << form;
  }
  EXPECT_NE(stored.find("seen /p/<redacted>"), std::string::npos) << stored;
  for (const auto& form : url_forms) {
    EXPECT_EQ(stored.find(form), std::string::npos) << form << "\n" << stored;
    EXPECT_EQ(logged.find(form), std::string::npos) << form << "\n" << logged;
    EXPECT_EQ(unresolved.error().message().find(form), std::string::npos)
        << form << ": " << unresolved.error().message();
  }
}

}  // namespace
}  // namespace ostrel::http::testing
