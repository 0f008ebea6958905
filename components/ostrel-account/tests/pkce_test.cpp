/*
 * Checks the values made for a sign-in, the URL that carries them to the browser and the parsing
 * of the deep link that comes back. Fixed vectors pin the encoding and the challenge, while random
 * values are checked for length, alphabet and difference. The callback table pairs each link with
 * the exact reason for its refusal, which also pins the order of the parser's checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrel/account/pkce.hpp"

namespace ostrel::account {
namespace {

bool url_safe_alphabet(const std::string& s) {
  // An empty string passes too, so callers check the length separately. The padding sign "=" is
  // not in the set.
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST(Pkce, GeneratedAuthorizations) {
  // RFC 7636, appendix B.
  EXPECT_EQ(PendingAuthorization::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The bits 11111011 11111111 split into 62, 63 and, padded with two zero bits, 60, which are
  // "-", "_" and "8". This covers both characters in which the URL-safe alphabet differs from
  // plain base64, and the missing padding.
  EXPECT_EQ(encode_url_safe("\xfb\xff"), "-_8");
  EXPECT_EQ(encode_url_safe("a"), "YQ");

  auto a = PendingAuthorization::generate();
  auto b = PendingAuthorization::generate();
  ASSERT_TRUE(a && b);
  for (const auto* p : {&*a, &*b}) {
    // Six bits go into a character: 32 bytes take 43 characters and 64 bytes take 86. The
    // challenge is a SHA-256 digest of 32 bytes, hence 43 again.
    EXPECT_EQ(p->state.size(), 43u);
    EXPECT_EQ(p->code_verifier.size(), 86u);
    EXPECT_EQ(p->code_challenge.size(), 43u);
    EXPECT_TRUE(url_safe_alphabet(p->state) && url_safe_alphabet(p->code_verifier) &&
                url_safe_alphabet(p->code_challenge));
    EXPECT_EQ(p->code_challenge, PendingAuthorization::challenge_of(p->code_verifier));
  }
  EXPECT_NE(a->state, b->state);
  EXPECT_NE(a->code_verifier, b->code_verifier);
}

TEST(Pkce, SignInUrl) {
  auto base = core::url::Url::parse("https://accounts.example.test/app/ignored");
  ASSERT_TRUE(base);
  PendingAuthorization p{std::string(43, 's'), std::string(86, 'v'), std::string(43, 'c')};
  auto url = sign_in_url(*base, p, std::string(43, 'i'));
  ASSERT_TRUE(url);
  // The whole text is compared, so the order of the parameters counts as well. The base's own path
  // is dropped, and the space in the device name is written as "+".
  EXPECT_EQ(url->href(),
            "https://accounts.example.test/login?client=desktop&state=" + std::string(43, 's') +
                "&codeChallenge=" + std::string(43, 'c') +
                "&codeChallengeMethod=S256&deviceName=Ostrel+Desktop&devicePlatform=linux&installationId=" +
                std::string(43, 'i'));
}

TEST(Pkce, CallbackDeepLinks) {
  const std::string state(43, 'S');
  const std::string code(43, 'C');
  const std::string base = "ostrel://auth/callback?state=" + state;
  struct Case {
    std::string link;
    std::string reason;  // empty: accepted
  };
  // Where a link has two faults, the reason shows which check comes first: "state=bad&other=1" is
  // refused for the unknown parameter, not for the state. In "two+words" the plus decodes to a
  // space, which a result value may not contain.
  const Case cases[] = {
      {base + "&authorizationCode=" + code, ""},
      {base + "&error=access_denied", ""},
      {"not a url", "invalid URL"},
      {"ostrel://AUTH/callback?state=" + state + "&error=x", "unexpected callback route"},
      {"ostrel://auth/callback/?state=" + state + "&error=x", "unexpected callback route"},
      {"other://auth/callback?state=" + state + "&error=x", "unexpected callback route"},
      {"ostrel://auth:8080/callback?state=" + state + "&error=x", "callback contains forbidden URL components"},
      {"ostrel://u:p@auth/callback?state=" + state + "&error=x", "callback contains forbidden URL components"},
      {base + "&error=x#frag", "callback contains forbidden URL components"},
      {base + "&error=x&extra=1", "callback contains an unknown query parameter"},
      {base + "&=x", "callback contains an unknown query parameter"},
      {"ostrel://auth/callback?state=bad&other=1", "callback contains an unknown query parameter"},
      {base + "&state=" + state + "&error=x", "callback contains a duplicate query parameter"},
      {"ostrel://auth/callback?error=x", "invalid state"},
      {"ostrel://auth/callback?state=short&error=x", "invalid state"},
      {base, "callback must contain exactly one result"},
      {base + "&authorizationCode=" + code + "&error=x", "callback must contain exactly one result"},
      {base + "&error=two+words", "callback must contain exactly one result"},
      {base + "&authorizationCode=short", "callback must contain exactly one result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = AuthCallback::parse(c.link);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->state(), state);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "invalid_deep_link");
      EXPECT_EQ(r.error().message(), "invalid account callback: " + c.reason);
    }
  }
  // The loop compares only the state of accepted links; which alternative the result holds is
  // checked here.
  auto authorized = AuthCallback::parse(base + "&authorizationCode=" + code);
  EXPECT_EQ(std::get<AuthCallback::Authorized>(authorized->result).authorization_code, code);
  EXPECT_TRUE(std::holds_alternative<AuthCallback::Denied>(AuthCallback::parse(base + "&error=denied")->result));
}

}  // namespace
}  // namespace ostrel::account
