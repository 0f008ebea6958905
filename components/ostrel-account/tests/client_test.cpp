// The account client against a scripted HTTP server on loopback: paths, headers and bodies of
// the three calls, status handling, error bodies and the retry of transient failures.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account_answers.hpp"
#include "ostrel/account/client.hpp"

namespace ostrel::account {
namespace {

// Each test has its own scripted server and its own list of waits. client() builds a new client
// per call, so what carries over between calls is held in these two members.
class AccountClientTest : public ::testing::Test {
 protected:
  ScriptedServer server_;
  std::vector<int> waits_;

  AccountClient client() {
    // The base ends in "/api/", yet the tests expect requests at "/v1/...": the path of the base
    // must not reach the wire.
    auto c =
        AccountClient::create(server_.base() + "/api/", "https://accounts.example.test", loopback_options(&waits_));
    EXPECT_TRUE(c);
    return *c;
  }
};

TEST_F(AccountClientTest, CallsSendWhatTheServiceExpects) {
  server_.script({{200, session_json()}});
  auto session = client().exchange_code(std::string(43, 'C'), std::string(43, 'S'), std::string(86, 'V'));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->session_token, kToken);
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/desktop/token");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"authorizationCode":")" + std::string(43, 'C') + R"(","state":")" + std::string(43, 'S') +
                              R"(","codeVerifier":")" + std::string(86, 'V') + R"("})");

  server_.script({{200, profile_json()}});
  auto profile = client().get_account(kToken);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->id, "acc-1");
  seen = server_.seen();
  // Index 0 is the GET and not the earlier POST, so the test relies on script() starting a new
  // record of requests.
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/me");
  EXPECT_EQ(seen[0].session, kToken);

  server_.script({{204, ""}});
  EXPECT_TRUE(client().revoke_session(kToken));
  seen = server_.seen();
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].path, "/v1/desktop/session");
  EXPECT_EQ(seen[0].session, kToken);
  // Three calls that succeed at the first attempt must not have asked for a wait.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(AccountClientTest, StatusesAndErrorBodies) {
  struct Case {
    const char* what;
    std::deque<Scripted> script;
    std::string code;
    // 0 means that the row does not check the status.
    std::uint16_t status;
    std::size_t requests;
  };
  // The rows separate final answers from transient ones. A 429 and a 500 with an error body come
  // back after one request, while a 503 and a 409 with not_ready are tried five times. A known
  // error code keeps its HTTP status; an unknown code or an incomplete error body turns into
  // invalid_api_response.
  const Case cases[] = {
      {"another 2xx", {{201, profile_json()}}, "invalid_api_response", 0, 1},
      {"an error body", {{401, error_json("unauthorized")}}, "unauthorized", 401, 1},
      {"an error body without request id", {{401, error_json("unauthorized", false)}}, "invalid_api_response", 0, 1},
      {"an unknown code", {{400, error_json("unknown_code")}}, "invalid_api_response", 0, 1},
      {"rate limited", {{429, error_json("rate_limited")}}, "rate_limited", 429, 1},
      {"a 500 with a body", {{500, error_json("internal_error")}}, "internal_error", 500, 1},
      {"a redirect", {{302, "", "https://elsewhere.example.test/v1/me"}}, "invalid_api_response", 0, 1},
      {"an http avatar", {{200, profile_json(R"("http://cdn.example.test/a.png")")}}, "invalid_api_response", 0, 1},
      {"not JSON", {{200, "<html>"}}, "invalid_api_response", 0, 1},
      {"always 503", {{503, ""}}, "api_unavailable", 0, 5},
      {"not ready", {{409, error_json("not_ready")}}, "not_ready", 409, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    waits_.clear();
    // The rows with five requests script a single answer, so they count on the server repeating
    // its last one.
    server_.script(c.script);
    auto r = client().get_account(kToken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    if (c.status) EXPECT_EQ(r.error().status(), c.status);
    EXPECT_EQ(server_.seen().size(), c.requests);
    // Five attempts have four gaps, and the wait grows by a second each time: 1 + 2 + 3 + 4 = 10 s
    // asked for, none of it really slept.
    if (c.requests == 5) EXPECT_EQ(waits_, (std::vector<int>{1, 2, 3, 4}));
  }

  // Two 503s, then the session: waits of 1 s and 2 s.
  waits_.clear();
  server_.script({{503, ""}, {503, ""}, {200, session_json()}});
  EXPECT_TRUE(client().exchange_code(std::string(43, 'C'), std::string(43, 'S'), std::string(86, 'V')));
  EXPECT_EQ(waits_, (std::vector<int>{1, 2}));

  // A revocation is not retried, and wants 204 exactly.
  waits_.clear();
  server_.script({{200, ""}});
  EXPECT_EQ(client().revoke_session(kToken).error().code(), "invalid_api_response");
  server_.script({{503, ""}});
  // The same 503 that get_account tries five times ends a revocation at once; the count of one
  // request and the empty list of waits below prove it.
  EXPECT_EQ(client().revoke_session(kToken).error().code(), "api_unavailable");
  EXPECT_EQ(server_.seen().size(), 1u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(AccountClientTest, UnreachableServiceAndGivingUp) {
  AccountClientOptions options;
  options.allow_loopback_http = true;
  int waits = 0;
  // The first wait makes the counter 1 and returns true, so the client tries again; the second
  // makes it 2 and returns false, which ends the retries.
  options.sleep = [&](std::chrono::seconds) { return ++waits < 2; };
  // A port nobody listens on: the connection is refused.
  auto c = AccountClient::create("http://127.0.0.1:1", "https://accounts.example.test", options);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get_account(kToken).error().code(), "api_unavailable");
  EXPECT_EQ(waits, 2) << "the caller gave up at the second wait";
}

TEST(AccountBaseUrls, OnlyHttpsOrLoopbackHttpInTests) {
  struct Case {
    const char* url;
    bool allow_loopback;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.example.test", false, true},
      {"https://api.example.test/base/", false, true},
      {"http://127.0.0.2:8080", true, true},
      {"http://[::1]:8080", true, true},
      {"http://localhost:8080", true, true},
      {"http://127.0.0.1:8080", false, false},
      {"http://api.example.test", true, false},
      {"http://10.0.0.1", true, false},
      {"https://user@api.example.test", false, false},
      {"https://api.example.test/?q=1", false, false},
      {"https://api.example.test/#f", false, false},
      {"ftp://api.example.test", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_https_base_url(c.url, c.allow_loopback);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) EXPECT_EQ(r.error().code(), "invalid_configuration");
  }
  auto client = AccountClient::create("https://api.example.test/some/path", "https://web.example.test/app");
  ASSERT_TRUE(client);
  // Both endpoints replace the path of their base: "/some/path" gives way to "/v1/me" and "/app"
  // to "/login".
  EXPECT_EQ(client->api_endpoint("/v1/me")->href(), "https://api.example.test/v1/me");
  PendingAuthorization p{std::string(43, 's'), std::string(86, 'v'), std::string(43, 'c')};
  EXPECT_EQ(client->authorization_url(p, std::string(43, 'i'))->pathname(), "/login");
}

}  // namespace
}  // namespace ostrel::account
