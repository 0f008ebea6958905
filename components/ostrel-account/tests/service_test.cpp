// The account service's sign-in, state and sign-out against a scripted account API, with the
// session in an in-memory keychain.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "account_answers.hpp"
#include "ostrel/account/service.hpp"
#include "ostrel/secrets/keychain.hpp"

namespace ostrel::account {
namespace {

const std::string kCode(43, 'C');

class AccountServiceTest : public ::testing::Test {
 protected:
  ScriptedServer api_;
  secrets::SecretStore secrets_{"ostrel-test", secrets::memory_keychain()};
  AccountService service_ = make();

  AccountService make() {
    auto s = AccountService::create(api_.base(), "https://accounts.example.test", loopback_options(), secrets_);
    EXPECT_TRUE(s);
    return *s;
  }
  // The state a begun sign-in put into its URL.
  std::string begin() {
    auto url = service_.begin_sign_in();
    EXPECT_TRUE(url) << url.error().message();
    auto parsed = core::url::Url::parse(*url);
    for (auto& [k, v] : core::url::parse_urlencoded(parsed->query().value_or("")))
      if (k == "state") return v;
    return "";
  }
  static std::string callback(const std::string& state, const std::string& result = "authorizationCode=" + kCode) {
    return "ostrel://auth/callback?state=" + state + "&" + result;
  }
  void store(const std::string& text) const {
    ASSERT_TRUE(secrets_.put_named_secret(kSessionScope, kSessionKey, text));
  }
  std::optional<StoredSession> stored() const { return *SessionStore(secrets_).load(); }
  std::string kind() const {
    auto s = service_.state();
    return s ? json::to_string(to_json(*s)).substr(0, 20) : std::string(s.error().code());
  }
};

TEST_F(AccountServiceTest, SignInThroughTheCallback) {
  std::string first = begin();
  std::string second = begin();
  EXPECT_EQ(kind(), R"({"kind":"signingIn"})");
  EXPECT_TRUE(api_.seen().empty()) << "a pending sign-in asks no one";

  // The first state was replaced; a wrong state leaves the pending one for the right callback.
  EXPECT_EQ(service_.handle_deep_link(callback(first)).error().code(), "state_mismatch");
  api_.script({{200, session_json()}});
  auto signed_in = service_.handle_deep_link(callback(second));
  ASSERT_TRUE(signed_in) << signed_in.error().message();
  EXPECT_EQ(signed_in->id, "acc-1");
  EXPECT_EQ(service_.generation(), 1u);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->session_token, kToken);
  auto exchange = api_.seen().at(0);
  EXPECT_NE(exchange.body.find(R"("state":")" + second + '"'), std::string::npos);

  api_.script({{200, profile_json()}});
  EXPECT_EQ(kind(), R"({"kind":"signedIn",")");
  // A replayed callback finds nothing pending.
  EXPECT_EQ(service_.handle_deep_link(callback(second)).error().code(), "no_pending_authorization");
}

TEST_F(AccountServiceTest, DeniedAndFailedCallbacksUseTheAuthorizationUp) {
  std::string state = begin();
  EXPECT_EQ(service_.handle_deep_link(callback(state, "error=access_denied")).error().code(), "authorization_denied");
  EXPECT_EQ(kind(), R"({"kind":"signedOut"})");

  state = begin();
  api_.script({{400, error_json("pkce_mismatch")}});
  EXPECT_EQ(service_.handle_deep_link(callback(state)).error().code(), "pkce_mismatch");
  EXPECT_EQ(service_.handle_deep_link(callback(state)).error().code(), "no_pending_authorization");
  // A link that does not parse leaves the pending sign-in in place.
  state = begin();
  EXPECT_EQ(service_.handle_deep_link("ostrel://auth/callback?state=x").error().code(), "invalid_deep_link");
  EXPECT_EQ(kind(), R"({"kind":"signingIn"})");
  EXPECT_EQ(service_.generation(), 0u);
}

TEST_F(AccountServiceTest, StateClearsSessionsThatNoLongerHold) {
  struct Case {
    const char* what;
    std::string stored;
    std::deque<testing::Scripted> answers;
    std::string expected;  // the state's start, or an error code
    bool kept;
    std::size_t requests;
  };
  const std::string valid = R"({"sessionToken":")" + kToken + R"(","expiresAt":"2099-01-01T00:00:00Z"})";
  const Case cases[] = {
      {"expired",
       R"({"sessionToken":")" + kToken + R"(","expiresAt":"2001-01-01T00:00:00Z"})",
       {{500, ""}},
       R"({"kind":"signedOut"})",
       false,
       0},
      {"corrupt", "not json", {{500, ""}}, R"({"kind":"signedOut"})", false, 0},
      {"rejected", valid, {{401, error_json("unauthorized")}}, R"({"kind":"signedOut"})", false, 1},
      {"session expired on the server",
       valid,
       {{401, error_json("desktop_session_expired")}},
       R"({"kind":"signedOut"})",
       false,
       1},
      {"service down", valid, {{503, ""}}, "api_unavailable", true, 5},
      {"forbidden", valid, {{403, error_json("forbidden")}}, "forbidden", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.stored);
    api_.script(c.answers);
    const auto before = service_.generation();
    EXPECT_EQ(kind(), c.expected);
    EXPECT_EQ(api_.seen().size(), c.requests);
    EXPECT_EQ(stored().has_value(), c.kept);
    EXPECT_EQ(service_.generation(), before + (c.kept ? 0 : 1));
  }
}

TEST_F(AccountServiceTest, SignOut) {
  // With the API unreachable the local session still goes.
  store(R"({"sessionToken":")" + kToken + R"(","expiresAt":"2099-01-01T00:00:00Z"})");
  api_.script({{503, ""}});
  std::string pending = begin();
  auto out = service_.sign_out();
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::holds_alternative<SignedOut>(*out));
  EXPECT_FALSE(stored());
  EXPECT_EQ(service_.generation(), 1u);
  auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 1u) << "the revocation is tried once";
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].session, kToken);
  EXPECT_EQ(service_.handle_deep_link(callback(pending)).error().code(), "no_pending_authorization");
  EXPECT_EQ(service_.active_stored_session().error().code(), "signed_out");
}

TEST_F(AccountServiceTest, SignOutDuringTheExchangeDropsItsResult) {
  std::string state = begin();
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  api_.before_answer = [&](const httplib::Request& req) {
    if (req.path == "/v1/desktop/token") {
      arrived.set_value();
      released.wait();
    }
  };
  api_.script({{200, session_json()}});
  auto signing_in = std::async(std::launch::async, [&] { return service_.handle_deep_link(callback(state)); });
  arrived.get_future().wait();
  ASSERT_TRUE(service_.sign_out());
  release.set_value();
  auto result = signing_in.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "no_pending_authorization");
  EXPECT_FALSE(stored()) << "the exchanged session is not saved";
}

TEST_F(AccountServiceTest, ConditionalDeletion) {
  StoredSession old{kToken, *Timestamp::parse("2099-01-01T00:00:00Z")};
  StoredSession replacement{std::string(43, 'N'), *Timestamp::parse("2099-01-01T00:00:00Z")};
  ASSERT_TRUE(SessionStore(secrets_).save(replacement));
  EXPECT_EQ(service_.delete_session_if_current(old), false);
  EXPECT_EQ(stored()->session_token, replacement.session_token);
  // The same instant in another offset is the same session.
  StoredSession same{replacement.session_token, *Timestamp::parse("2099-01-01T01:00:00+01:00")};
  EXPECT_EQ(service_.delete_session_if_current(same), true);
  EXPECT_FALSE(stored());
  EXPECT_EQ(service_.generation(), 1u);
}

}  // namespace
}  // namespace ostrel::account
