// Secret markers: snapshot and restore of URLs, pair text, auth JSON, lists and bodies.
#include "ostrel/http/secrets.hpp"

#include "ostrel/http/history_redaction.hpp"

#include <gtest/gtest.h>

#include <array>

#include "ostrel/core/redaction.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel_build_paths.hpp"
#include "secret_cases.hpp"
#include "support.hpp"

namespace ostrel::http {
namespace {

using domain::secrets::Mode;
namespace secrets = domain::secrets;
namespace multipart_secrets = domain::multipart_secrets;
namespace text = core::text;

constexpr const char* kQueryApiKey = R"({"type":"api-key","key":" X-Tenant ","value":"v","addTo":"query"})";
constexpr const char* kHeaderApiKey = R"({"type":"api-key","key":"X-Tenant","value":"v"})";

TEST(SecretText, SplitAndPasswordSpan) {
  auto parts = secrets::split_url_query("https://h/p?a=1#f?x");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->base, "https://h/p");
  EXPECT_EQ(parts->query, "a=1");
  EXPECT_EQ(parts->fragment, "#f?x");
  EXPECT_FALSE(secrets::split_url_query("https://h/#/route?token=1"));

  struct Case {
    std::string url;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"https://user:pw@host/", "pw"},      {"https://user:p:w@x@host/p?q=@", "p:w@x"},
      {"https://user:@host/", ""},          {"https://user@host/", std::nullopt},
      {"https://host/a@b:c", std::nullopt}, {"https://host?u:p@x", std::nullopt},
      {"/x://user:pw@host", std::nullopt},  {"user:pw@host", std::nullopt},
  };
  for (const auto& c : cases) {
    auto span = secrets::userinfo_password_span(c.url);
    ASSERT_EQ(span.has_value(), c.password.has_value()) << c.url;
    if (span) {
      EXPECT_EQ(c.url.substr(span->first, span->second - span->first), *c.password) << c.url;
    }
  }
}

TEST(SecretText, PlainFieldsAndFormKind) {
  for (const char* plain : {"key", "KEY", "type", "addTo", "ADDTO", "username", "UserName"}) {
    EXPECT_TRUE(secrets::is_auth_plain_field(plain)) << plain;
  }
  for (const char* secret : {"key ", "password", "token", "value", "user"}) {
    EXPECT_FALSE(secrets::is_auth_plain_field(secret)) << secret;
  }
  EXPECT_TRUE(secrets::is_form_urlencoded("Form-UrlEncoded"));
  EXPECT_FALSE(secrets::is_form_urlencoded("form-urlencoded "));
  EXPECT_FALSE(secrets::is_form_urlencoded("x-www-form-urlencoded"));
}

TEST(PairText, SnapshotAndRestore) {
  // Sensitive keys keep their raw spelling; empty segments and a trailing '&' survive.
  const std::string raw = "Token=abc&x=1&&%74oken&pass+port=2&password=3&";
  const std::string snapshot = secrets::transform_pair_components(raw, std::nullopt, Mode::Snapshot, std::nullopt);
  EXPECT_EQ(snapshot, "Token=%3Credacted%3E&x=1&&%74oken=%3Credacted%3E&pass+port=2&password=%3Credacted%3E&");

  // A marker takes the raw value of the stored pair written as it is (the k-th for the k-th
  // when both hold as many), or of the only pair of its name on both sides; pairs of one name
  // that do not match one for one are left empty, and the places named.
  const struct {
    const char* incoming;
    const char* stored;
    const char* restored;
    std::vector<std::string> unmatched;
  } cases[] = {
      {"token=%3Credacted%3E&token=<redacted>&a=b%20c", "token=s%201&x=y&token=s2", "token=s%201&token=s2&a=b%20c", {}},
      {"Token=%3Credacted%3E&token=%3Credacted%3E", "token=s1&Token=s2", "Token=s2&token=s1", {}},
      {"TOKEN=%3Credacted%3E&x=1", "token=s1", "TOKEN=s1&x=1", {}},
      {"token=%3Credacted%3E", "token=s1&token=s2", "token=", {"token"}},
      {"token=%3Credacted%3E&token=%3Credacted%3E&token=%3Credacted%3E",
       "token=s1&token=s2",
       "token=&token=&token=",
       {"token"}},
      {"token=%3Credacted%3E&TOKEN=<redacted>&token=%3Credacted%3E&token=typed&a=b%20c",
       "token=s%201&x=y&Token=s2",
       "token=&TOKEN=&token=&token=&a=b%20c",
       {"token", "TOKEN"}},
      {"token=%3Credacted%3E", "token=&token=", "token=", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incoming);
    std::vector<std::string> unmatched;
    EXPECT_EQ(secrets::transform_pair_components(c.incoming, std::string_view(c.stored), Mode::Restore, std::nullopt,
                                                 &unmatched),
              c.restored);
    EXPECT_EQ(unmatched, c.unmatched);
  }
  // Without stored text every secret pair is emptied.
  EXPECT_EQ(secrets::transform_pair_components(snapshot, std::nullopt, Mode::Restore, std::nullopt),
            "Token=&x=1&&%74oken=&pass+port=2&password=&");
  // A target key counts only byte for byte.
  EXPECT_EQ(secrets::transform_pair_components("X-Tenant=1&x-tenant=2", std::nullopt, Mode::Snapshot, "X-Tenant"),
            "X-Tenant=%3Credacted%3E&x-tenant=2");
}

TEST(Urls, PasswordQueryAndFragment) {
  const std::string url = "https://user:hunter2@api.example.com/v1?token=abc&X-Tenant=k&page=2&x-tenant=3#frag?token=1";
  EXPECT_EQ(secrets::snapshot_request_url(url, kQueryApiKey),
            "https://user:<redacted>@api.example.com/v1?token=%3Credacted%3E&X-Tenant=%3Credacted%3E&page=2&x-tenant=3"
            "#frag?token=%3Credacted%3E");
  EXPECT_EQ(secrets::snapshot_request_url(url, kHeaderApiKey),
            "https://user:<redacted>@api.example.com/v1?token=%3Credacted%3E&X-Tenant=k&page=2&x-tenant=3"
            "#frag?token=%3Credacted%3E");
  // A fragment written as pairs is read as a query is, and taken back whole.
  EXPECT_EQ(secrets::restore_request_url(secrets::snapshot_request_url(url, kHeaderApiKey), url, kHeaderApiKey), url);

  const std::string incoming = "https://user:<redacted>@h/p?token=%3Credacted%3E&q=1";
  EXPECT_EQ(secrets::restore_request_url(incoming, std::string_view("https://old:s3cr%40t@h/p?token=T0K"), "{}"),
            "https://user:s3cr%40t@h/p?token=T0K&q=1");
  EXPECT_EQ(secrets::restore_request_url("https://user:%3credacted%3E@h/", std::string_view("https://u:pw@h/"), "{}"),
            "https://user:pw@h/");
  EXPECT_EQ(secrets::restore_request_url(incoming, std::nullopt, "{}"), "https://user:@h/p?token=&q=1");
  EXPECT_EQ(secrets::restore_request_url(incoming, std::string_view("https://u@h/"), "{}"),
            "https://user:@h/p?token=&q=1");
  EXPECT_EQ(secrets::restore_request_url("https://user:typed@h/", std::string_view("https://u:pw@h/"), "{}"),
            "https://user:@h/");

  // Empty password, '@' outside the authority, query only behind '#'.
  for (const char* unchanged : {"https://user:@h/?a=1", "https://h/p@x:y", "https://h/#/r?page=1"}) {
    EXPECT_EQ(secrets::snapshot_request_url(unchanged, "{}"), unchanged) << unchanged;
  }
  EXPECT_EQ(secrets::snapshot_request_url("not a url ?password", "{}"), "not a url ?password=%3Credacted%3E");
  // Over HTTP a lone userinfo is a token, and a path parameter under a secret name is blanked.
  EXPECT_EQ(secrets::snapshot_request_url("https://user@h/", "{}"), "https://<redacted>@h/");
  EXPECT_EQ(secrets::snapshot_request_url("https://h/app;jsessionid=J1;v=2?x=1", "{}"),
            "https://h/app;jsessionid=<redacted>;v=2?x=1");
  EXPECT_EQ(secrets::restore_request_url("https://h/app;jsessionid=<redacted>;v=2?x=1",
                                         std::string_view("https://h/app;jsessionid=J1;v=2?x=1"), "{}"),
            "https://h/app;jsessionid=J1;v=2?x=1");
  EXPECT_EQ(secrets::snapshot_request_url("https://u:a:b@c@h/", "{}"), "https://u:<redacted>@h/");

  // The secret-reference marker hides the whole URL only in snapshot_url.
  const std::string ref = "https://u:p@h/?k=@ostrel-secret:abc&token=1";
  EXPECT_EQ(secrets::snapshot_url(ref), "<redacted>");
  EXPECT_EQ(secrets::snapshot_request_url(ref, "{}"), "https://u:<redacted>@h/?k=%3Credacted%3E&token=%3Credacted%3E");
  EXPECT_EQ(secrets::snapshot_url("https://h/?api_key=1"), "https://h/?api_key=%3Credacted%3E");
}

TEST(AuthJson, TargetKey) {
  EXPECT_EQ(secrets::auth_target_key(kQueryApiKey, true), "X-Tenant");
  EXPECT_EQ(secrets::auth_target_key(kQueryApiKey, false), std::nullopt);
  EXPECT_EQ(secrets::auth_target_key(kHeaderApiKey, false), "X-Tenant");
  EXPECT_EQ(secrets::auth_target_key(kHeaderApiKey, true), std::nullopt);
  EXPECT_EQ(secrets::auth_target_key(R"({"type":"api-key","key":"k","addTo":5})", false), "k");
  EXPECT_EQ(secrets::auth_target_key(R"({"type":"api-key","key":"k","addTo":"Query"})", false), "k");
  EXPECT_EQ(secrets::auth_target_key(R"({"type":"API-KEY","key":"k"})", false), std::nullopt);
  EXPECT_EQ(secrets::auth_target_key(R"({"type":"api-key","key":"  "})", false), std::nullopt);
  EXPECT_EQ(secrets::auth_target_key("nope", false), std::nullopt);
}

TEST(AuthJson, SnapshotAndRestore) {
  EXPECT_EQ(secrets::snapshot_auth_json(R"({"type":"basic","username":"me","password":"pw"})"),
            R"({"password":"<redacted>","type":"basic","username":"me"})");
  // An empty secret is masked too: the computers that receive it never hold it.
  EXPECT_EQ(secrets::snapshot_auth_json(R"({"type":"bearer","token":""})"),
            R"({"token":"<redacted>","type":"bearer"})");
  EXPECT_EQ(secrets::snapshot_auth_json(R"({"key":{"inner":"s","type":"t"},"list":["a",{"secret":"x"}],"n":1.50})"),
            R"({"key":{"inner":"<redacted>","type":"t"},"list":["a",{"secret":"<redacted>"}],"n":1.50})");
  EXPECT_EQ(secrets::snapshot_auth_json("not json"), "<redacted>");
  EXPECT_EQ(secrets::snapshot_auth_json(R"("a string")"), "<redacted>");

  const std::string stored = R"({"type":"basic","username":"me","password":"pw","nested":{"token":7}})";
  EXPECT_EQ(secrets::restore_auth_json(R"({"type":"basic","username":"you","password":"<redacted>"})", stored),
            R"({"password":"pw","type":"basic","username":"you"})");
  EXPECT_EQ(secrets::restore_auth_json(R"({"password":"typed"})", stored), R"({"password":""})");
  EXPECT_EQ(secrets::restore_auth_json(R"({"nested":{"token":"<redacted>"}})", stored), R"({"nested":{"token":""}})");
  // An empty secret (what an earlier release sends for one it does not hold) keeps this one's.
  EXPECT_EQ(secrets::restore_auth_json(R"({"password":""})", stored), R"({"password":"pw"})");
  EXPECT_EQ(secrets::restore_auth_json(R"({"password":""})", std::nullopt), R"({"password":""})");
  EXPECT_EQ(secrets::restore_auth_json("<redacted>", stored), stored);
  EXPECT_EQ(secrets::restore_auth_json("<redacted>", std::nullopt), R"({"type":"none"})");
  EXPECT_EQ(secrets::restore_auth_json("{broken", std::nullopt), R"({"type":"none"})");
  EXPECT_EQ(secrets::restore_auth_json(R"(["<redacted>",{"a":"<redacted>"}])", std::string_view(R"(["x",{"a":"y"}])")),
            R"(["<redacted>",{"a":"y"}])");
}

TEST(KeyValueLists, SnapshotAndRestore) {
  const std::string headers =
      R"([{"key":" Authorization ","value":"Bearer {{t}}","enabled":true},{"key":"x-tenant","value":"k","enabled":false},)"
      R"({"key":"Accept","value":"*/*","enabled":true}])";
  ASSERT_OK_AND_ASSIGN(auto h, secrets::snapshot_request_key_values(headers, kHeaderApiKey, false));
  // A reference travels as it stands.
  EXPECT_EQ(
      h, (std::vector<KeyValue>{
             {" Authorization ", "Bearer {{t}}", true}, {"x-tenant", "<redacted>", false}, {"Accept", "*/*", true}}));
  ASSERT_OK_AND_ASSIGN(
      auto q, secrets::snapshot_request_key_values(
                  R"([{"key":"X-Tenant","value":"1","enabled":true},{"key":"x-tenant","value":"2","enabled":true}])",
                  kQueryApiKey, true));
  EXPECT_EQ(q[0].value, "<redacted>");
  EXPECT_EQ(q[1].value, "2");
  EXPECT_ERROR(secrets::snapshot_request_key_values(R"({"key":"a"})", "{}", false), "CONFIG_ERROR",
               "stored API key-value configuration is invalid");

  // A marker takes the stored entry it is: the same key and flag, or the only entry of its
  // key on both sides; two of one key on each side that differ in spelling are left empty.
  std::vector<KeyValue> incoming = {{"TOKEN", "<redacted>", true},    {"token", "<redacted>", true},
                                    {"Password", "typed", true},      {"plain", "<redacted>", true},
                                    {"X-TENANT", "<redacted>", true}, {"cookie", "<redacted>", true}};
  const std::string stored =
      R"([{"key":"x","value":"0","enabled":true},{"key":"token","value":"t1","enabled":true},)"
      R"({"key":"Token","value":"t2","enabled":true},{"key":"password","value":"p","enabled":true},)"
      R"({"key":"x-tenant","value":"k","enabled":false}])";
  auto restored = secrets::restore_request_key_values(incoming, stored, kHeaderApiKey, false);
  EXPECT_EQ(restored, (std::vector<KeyValue>{{"TOKEN", "", true},
                                             {"token", "t1", true},
                                             {"Password", "", true},
                                             {"plain", "<redacted>", true},
                                             {"X-TENANT", "k", true},
                                             {"cookie", "", true}}));
  // References under secret names stay as they came; so does a kept value.
  EXPECT_EQ(secrets::restore_request_key_values({{"Authorization", "Bearer {{t}}", true}, {"token", "{{tok}}", true}},
                                                stored, "{}", false),
            (std::vector<KeyValue>{{"Authorization", "Bearer {{t}}", true}, {"token", "{{tok}}", true}}));
  auto without = secrets::restore_request_key_values(incoming, std::string_view("garbage"), "{}", false);
  EXPECT_EQ(without[0].value, "");
  EXPECT_EQ(without[4].value, "<redacted>");
}

// What the rule blanks (a weak name's value, a secret form inside a value, a secret name's
// value but a reference) is taken back by which row each is, whatever order the rows of one
// name come in.
TEST(KeyValueLists, RowsTheRuleBlanksComeBackAsTheRowsTheyAre) {
  const std::vector<KeyValue> rows = {{"pass", "hunter2-Zq9!x", true},
                                      {"pass", "other-Pw7#k", false},
                                      {"X-Trace", "see ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 here", true},
                                      {"token", "t-own", true},
                                      {"token", "{{tok}}", false}};
  const std::string stored = core::models::to_json_text(rows);
  ASSERT_OK_AND_ASSIGN(auto snap, secrets::snapshot_request_key_values(stored, "{}", false));
  EXPECT_EQ(snap[0].value, secrets::kMarker);
  EXPECT_EQ(snap[1].value, secrets::kMarker);
  EXPECT_TRUE(core::redaction::shows_redaction_mark(snap[2].value) && snap[2].value != secrets::kMarker)
      << snap[2].value;
  EXPECT_EQ(snap[3].value, secrets::kMarker);
  EXPECT_EQ(snap[4].value, "{{tok}}");
  std::vector<KeyValue> reversed(snap.rbegin(), snap.rend());
  std::vector<std::string> unmatched;
  EXPECT_EQ(secrets::restore_request_key_values(reversed, stored, "{}", false, &unmatched),
            std::vector<KeyValue>(rows.rbegin(), rows.rend()));
  EXPECT_EQ(secrets::merge_request_key_values(reversed, stored, "{}", false),
            std::vector<KeyValue>(rows.rbegin(), rows.rend()));
  EXPECT_TRUE(unmatched.empty());
  // Two rows of the weak name both changed elsewhere: neither is certain, and the place is named.
  snap[0].enabled = false;
  snap[1].enabled = true;
  snap.push_back({"pass", "<redacted>", true});
  auto restored = secrets::restore_request_key_values(snap, stored, "{}", false, &unmatched);
  EXPECT_EQ(restored[0].value, "other-Pw7#k");
  // Outside a secret name's place a mark no row takes stays, as a typed one does.
  EXPECT_EQ(restored[1].value, secrets::kMarker);
  EXPECT_EQ(unmatched, (std::vector<std::string>{"headers \u203a pass"}));
}

TEST(Bodies, JsonBodies) {
  // A sensitive member holding an object is replaced whole.
  auto snap = secrets::snapshot_body(std::string(R"({"b":1,"password":{"x":1},"list":[{"token":"t"}]})"), "json");
  EXPECT_EQ(snap, R"({"b":1,"list":[{"token":"<redacted>"}],"password":"<redacted>"})");
  EXPECT_EQ(secrets::snapshot_body(std::string(R"({ "z": 1, "a": 2 })"), "json"), R"({ "z": 1, "a": 2 })");
  EXPECT_EQ(secrets::snapshot_body(std::string("plain text"), "text"), "plain text");
  EXPECT_EQ(secrets::snapshot_body(std::nullopt, "json"), std::nullopt);

  const std::optional<std::string> stored = R"({"password":{"x":1},"list":[{"token":"t"}],"secret":"s"})";
  EXPECT_EQ(
      secrets::restore_body(std::string(R"({"list":[{"token":"<redacted>"}],"password":"<redacted>","secret":"no"})"),
                            stored, "json"),
      R"({"list":[{"token":"t"}],"password":{"x":1},"secret":""})");
  // Without a sensitive member nothing is taken back: the body stays as it was written.
  EXPECT_EQ(secrets::restore_body(std::string(R"({ "z": 1.50, "a": 2 })"), stored, "json"), R"({ "z": 1.50, "a": 2 })");
  EXPECT_EQ(secrets::restore_body(std::string(R"([{"items":[{"pass\u0077ord":"<redacted>"}]}])"), stored, "json"),
            R"([{"items":[{"password":""}]}])");
  EXPECT_EQ(secrets::restore_body(std::string(R"({"token":"<redacted>"})"), std::nullopt, "json"), R"({"token":""})");
  EXPECT_EQ(secrets::restore_body(std::string("not json"), stored, "json"), "not json");
  EXPECT_EQ(secrets::restore_body(std::nullopt, stored, "json"), std::nullopt);
}

// A value under a secret name that only refers to a variable ("{{token}}", an unquoted
// {{pw}}, "Bearer {{t}}") holds no secret: the snapshot keeps it, and it arrives as it stands,
// with or without a stored body, while the secret beside it is blanked and taken back.
TEST(Bodies, ReferencesToVariablesTravelAsTheyStand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"token":"{{token}}","password":"pw-1"})", R"({"password":"<redacted>","token":"{{token}}"})"},
      {R"({"auth":"Bearer {{t}}","list":[{"secret":"{{s}}"}]})",
       R"({"auth":"Bearer {{t}}","list":[{"secret":"{{s}}"}]})"},
      {R"({"password": {{pw}}, "secret": "s-2",})", R"({"password": {{pw}}, "secret": "<redacted>",})"},
  };
  for (const auto& [stored, snapshot] : cases) {
    SCOPED_TRACE(stored);
    const auto snap = secrets::snapshot_body(stored, "json");
    ASSERT_TRUE(snap);
    EXPECT_EQ(*snap, snapshot);
    EXPECT_EQ(secrets::restore_body(snap, stored, "json"), stored);
    const auto bare = secrets::restore_body(snap, std::nullopt, "json");
    ASSERT_TRUE(bare);
    for (std::string_view ref : {"{{token}}", "{{t}}", "{{s}}", "{{pw}}"}) {
      if (stored.find(ref) != std::string::npos) EXPECT_NE(bare->find(ref), std::string::npos) << *bare;
    }
    EXPECT_EQ(bare->find("<redacted>"), std::string::npos) << *bare;
  }
}

// A body the JSON parser refuses (an unquoted placeholder, a trailing comma, JSON-looking
// text of a text body, a cut-short text) has its secrets blanked in the text: the owner takes
// each back at its place and in its form when the other computer sent the body unchanged, or
// edited another part of it, and never keeps the marker where it holds the value.
TEST(Bodies, SecretsOfABodyThatIsNotStrictJsonAreTakenBackInPlace) {
  struct Case {
    std::string stored;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {R"({"user": "alpha", "password": {{pw}}, "token": "t0k"})", "json"},
      {R"({"user": "alpha", "password": "s3cret",})", "json"},
      {"Send {\"user\": \"alpha\", \"token\": \"t0k\"} as \"text\": {\"token\": \"two\"}", "text"},
      {R"({"user":"alpha","list":[{"secret":"one"},{"secret":{{s2}}}],"password":"p w")", "json"},
      {R"({ "user" : "alpha", "pass\u0077ord" : "esc" , })", "xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const auto snap = secrets::snapshot_body(c.stored, c.kind);
    ASSERT_TRUE(snap);
    ASSERT_NE(*snap, c.stored);
    ASSERT_NE(snap->find("<redacted>"), std::string::npos);
    // Unchanged on the other computer: the stored body, byte for byte, both ways.
    EXPECT_EQ(secrets::restore_body(snap, c.stored, c.kind), c.stored);
    EXPECT_EQ(secrets::merge_body(snap, c.stored, c.kind), c.stored);
    EXPECT_EQ(secrets::restored_body_text(*snap, c.stored, c.kind), c.stored);
    // Another part edited there: that edit, with every secret of this computer.
    std::string edited = *snap;
    edited.replace(edited.find("alpha"), 5, "omega!");
    std::string expected = c.stored;
    expected.replace(expected.find("alpha"), 5, "omega!");
    EXPECT_EQ(secrets::restore_body(edited, c.stored, c.kind), expected);
    EXPECT_EQ(secrets::merge_body(edited, c.stored, c.kind), expected);
    // Without a stored body the markers are blanked, never kept.
    const auto bare = secrets::restore_body(edited, std::nullopt, c.kind);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->find("<redacted>"), std::string::npos) << *bare;
  }
  // A strict JSON body from the other computer against a stored one that is not JSON: the
  // stored placeholder comes back where the marker stands; a value that came in is dropped.
  EXPECT_EQ(secrets::restore_body(std::string(R"({"password":"<redacted>","token":"sent","n":2})"),
                                  std::string(R"({"password": {{pw}}, "n": 1,})"), "json"),
            R"({"password":{{pw}},"token":"","n":2})");
  // A secret added on the other computer has no stored value here: blanked.
  EXPECT_EQ(secrets::merge_body(std::string(R"({"password":"<redacted>","token":"<redacted>",})"),
                                std::string(R"({"password": {{pw}},})"), "json"),
            R"({"password":{{pw}},"token":"",})");
}

// The other computer changes the body around this computer's secrets: entries added, removed
// or reordered before and after the secret's entry, a block of its own added or removed, the
// entry itself changed. It holds no secret (blank, or typed there), so what comes is its
// snapshot. Each secret goes back into its own entry (the same chain of member names, the entry
// of the same identity), in a strict JSON body and in one the parser refuses; an entry this
// computer cannot tell for certain is left blank rather than given another entry's secret, and
// its place is reported where a secret of this computer's could have been it.
TEST(Bodies, ASecretIsTakenBackOnlyIntoItsOwnEntry) {
  struct Case {
    const char* name;
    std::string stored, other, expected;
    // The places of the secrets left empty that this computer cannot match.
    std::vector<std::string> unmatched;
  };
  const std::string list = R"([{"password":"SA","user":"a"},{"password":"SX","user":"x"}])";
  const std::string text_blocks = R"({"n": {{n}}, "db":{"password":"dbpw"},"smtp":{"password":"smtppw"}})";
  const std::string text_list = R"({"n": {{n}}, "users":[{"user":"a","password":"SA"},{"user":"x","password":"SX"}]})";
  const std::vector<Case> cases = {
      {"added before",
       list,
       R"([{"password":"","user":"b"},{"password":"","user":"a"},{"password":"","user":"x"}])",
       R"([{"password":"","user":"b"},{"password":"SA","user":"a"},{"password":"SX","user":"x"}])",
       {}},
      {"added before, its secret typed there",
       list,
       R"([{"password":"typed","user":"b"},{"password":"","user":"a"},{"password":"","user":"x"}])",
       R"([{"password":"","user":"b"},{"password":"SA","user":"a"},{"password":"SX","user":"x"}])",
       {}},
      {"added after",
       list,
       R"([{"password":"","user":"a"},{"password":"","user":"x"},{"password":"","user":"c"}])",
       R"([{"password":"SA","user":"a"},{"password":"SX","user":"x"},{"password":"","user":"c"}])",
       {}},
      {"removed before", list, R"([{"password":"","user":"x"}])", R"([{"password":"SX","user":"x"}])", {}},
      {"removed after", list, R"([{"password":"","user":"a"}])", R"([{"password":"SA","user":"a"}])", {}},
      {"reordered",
       list,
       R"([{"password":"","user":"x"},{"password":"","user":"a"}])",
       R"([{"password":"SX","user":"x"},{"password":"SA","user":"a"}])",
       {}},
      {"removed before, added after",
       list,
       R"([{"password":"","user":"x"},{"password":"","user":"c"}])",
       R"([{"password":"SX","user":"x"},{"password":"","user":"c"}])",
       {"password"}},
      {"its entry changed there",
       list,
       R"([{"password":"","user":"a2"},{"password":"","user":"x"}])",
       R"([{"password":"","user":"a2"},{"password":"SX","user":"x"}])",
       {"password"}},
      {"added before, under members",
       R"({"accounts":[{"password":"SA","user":"a"}],"mail":{"password":"SM"}})",
       R"({"accounts":[{"password":"","user":"b"},{"password":"","user":"a"}],"mail":{"password":""}})",
       R"({"accounts":[{"password":"","user":"b"},{"password":"SA","user":"a"}],"mail":{"password":"SM"}})",
       {}},
      {"entries alike but for their secrets, one removed",
       R"([{"token":"T1"},{"token":"T2"}])",
       R"([{"token":""}])",
       R"([{"token":""}])",
       {"token"}},
      {"entries alike but for their secrets, kept while another member changed",
       R"({"n":1,"tokens":[{"token":"T1"},{"token":"T2"}]})",
       R"({"n":2,"tokens":[{"token":""},{"token":""}]})",
       R"({"n":2,"tokens":[{"token":"T1"},{"token":"T2"}]})",
       {}},
      {"its entry changed there, under members",
       R"({"accounts":[{"password":"SA","user":"a"}]})",
       R"({"accounts":[{"password":"","user":"a2"}]})",
       R"({"accounts":[{"password":"","user":"a2"}]})",
       {"accounts › password"}},
      {"its entry changed there, its secret empty here",
       R"([{"password":"","user":"a"}])",
       R"([{"password":"","user":"a2"}])",
       R"([{"password":"","user":"a2"}])",
       {}},
      // Bodies the parser refuses: an unquoted placeholder.
      {"text: block removed before",
       text_blocks,
       R"({"n": {{n}}, "smtp":{"password":""}})",
       R"({"n": {{n}}, "smtp":{"password":"smtppw"}})",
       {}},
      {"text: block with a typed secret added before",
       text_blocks,
       R"({"n": {{n}}, "ftp":{"password":"typed"}, "db":{"password":""},"smtp":{"password":""}})",
       R"({"n": {{n}}, "ftp":{"password":""}, "db":{"password":"dbpw"},"smtp":{"password":"smtppw"}})",
       {}},
      {"text: blocks reordered",
       text_blocks,
       R"({"n": {{n}}, "smtp":{"password":""},"db":{"password":""}})",
       R"({"n": {{n}}, "smtp":{"password":"smtppw"},"db":{"password":"dbpw"}})",
       {}},
      {"text: entry added before",
       text_list,
       R"({"n": {{n}}, "users":[{"user":"b","password":""},{"user":"a","password":""},{"user":"x","password":""}]})",
       R"({"n": {{n}}, "users":[{"user":"b","password":""},{"user":"a","password":"SA"},{"user":"x","password":"SX"}]})",
       {}},
      {"text: entry removed before",
       text_list,
       R"({"n": {{n}}, "users":[{"user":"x","password":""}]})",
       R"({"n": {{n}}, "users":[{"user":"x","password":"SX"}]})",
       {}},
      {"text: entry added after",
       text_list,
       R"({"n": {{n}}, "users":[{"user":"a","password":""},{"user":"x","password":""},{"user":"c","password":""}]})",
       R"({"n": {{n}}, "users":[{"user":"a","password":"SA"},{"user":"x","password":"SX"},{"user":"c","password":""}]})",
       {}},
      {"text: entries reordered",
       text_list,
       R"({"n": {{n}}, "users":[{"user":"x","password":""},{"user":"a","password":""}]})",
       R"({"n": {{n}}, "users":[{"user":"x","password":"SX"},{"user":"a","password":"SA"}]})",
       {}},
      {"text: its entry changed there",
       text_list,
       R"({"n": {{n}}, "users":[{"user":"a2","password":""},{"user":"x","password":""}]})",
       R"({"n": {{n}}, "users":[{"user":"a2","password":""},{"user":"x","password":"SX"}]})",
       {"users › password"}},
      {"text: a secret of the body beside a changed member",
       R"({"n": {{n}}, "password":"top", "m": 1})",
       R"({"n": {{n}}, "password":"", "m": 2})",
       R"({"n": {{n}}, "password":"top", "m": 2})",
       {}},
      {"text: its entry changed there, its secret empty here",
       R"({"n": {{n}}, "users":[{"user":"a","password":""}]})",
       R"({"n": {{n}}, "users":[{"user":"a2","password":""}]})",
       R"({"n": {{n}}, "users":[{"user":"a2","password":""}]})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto incoming = secrets::snapshot_body(c.other, "json");
    ASSERT_TRUE(incoming);
    EXPECT_EQ(secrets::restore_body(incoming, c.stored, "json"), c.expected);
    EXPECT_EQ(secrets::merge_body(incoming, c.stored, "json"), c.expected);
    std::vector<std::string> unmatched;
    EXPECT_EQ(secrets::restored_body_text(*incoming, c.stored, "json", &unmatched).value_or(*incoming), c.expected);
    EXPECT_EQ(unmatched, c.unmatched);
  }
}

// Over the shared table, every body the JSON parser refuses (each JSON case with a trailing
// comma, cut short, inside a text, with an unquoted placeholder; each text case): the blank
// changes exactly the values that the take-back finds, at the same places, and the body comes
// back byte for byte, sent back unchanged or with another part edited.
TEST(Bodies, BlankAndTakeBackAgreeOnEveryNonJsonBodyOfTheSharedTable) {
  struct Form {
    std::string body;
    std::string kind;
  };
  std::vector<Form> forms;
  for (const auto& c : ostrel::testing::secret_cases(OSTREL_SOURCE_DIR, {"json", "text"})) {
    if (c.place == "text") {
      forms.push_back({c.value, "text"});
      continue;
    }
    const std::string& v = c.value;
    forms.push_back({v.substr(0, v.size() - 1) + "," + v.back(), "json"});
    forms.push_back({v.substr(0, v.size() - 1), "json"});
    forms.push_back({"Send " + v + " as text", "text"});
    std::string placeholder = v;
    placeholder.insert(v.find('{') + 1, R"("password": {{pw}}, )");
    forms.push_back({placeholder, "json"});
  }
  const std::string quoted_marker = "\"" + std::string(secrets::kMarker) + "\"";
  // Between the secret members the text is kept, but for the secret forms blanked in it.
  auto same_or_blanked = [](std::string_view stored, std::string_view snap) {
    if (stored != snap) EXPECT_TRUE(core::redaction::shows_redaction_mark(snap)) << snap;
  };
  for (const auto& [stored, kind] : forms) {
    SCOPED_TRACE(stored);
    if (kind == "json") ASSERT_FALSE(json::parse(stored));
    const auto snap = secrets::snapshot_body(stored, kind);
    ASSERT_TRUE(snap);
    core::redaction::SensitiveMembers in_stored(stored);
    core::redaction::SensitiveMembers in_snap(*snap);
    std::size_t stored_at = 0;
    std::size_t snap_at = 0;
    while (auto kept = in_stored.next()) {
      auto blanked = in_snap.next();
      ASSERT_TRUE(blanked);
      EXPECT_EQ(blanked->name, kept->name);
      same_or_blanked(stored.substr(stored_at, kept->value_begin - stored_at),
                      snap->substr(snap_at, blanked->value_begin - snap_at));
      const std::string value = snap->substr(blanked->value_begin, blanked->value_end - blanked->value_begin);
      // A reference to a variable ({{pw}}) holds no secret and stays.
      const std::string original = stored.substr(kept->value_begin, kept->value_end - kept->value_begin);
      EXPECT_EQ(value, kept->value_end == kept->value_begin            ? ""
                       : core::redaction::is_reference_value(original) ? original
                                                                       : quoted_marker);
      stored_at = kept->value_end;
      snap_at = blanked->value_end;
    }
    EXPECT_FALSE(in_snap.next());
    same_or_blanked(stored.substr(stored_at), snap->substr(snap_at));

    EXPECT_EQ(secrets::restore_body(snap, stored, kind), stored);
    EXPECT_EQ(secrets::merge_body(snap, stored, kind), stored);
    const std::string edited = "Edited: " + *snap;
    EXPECT_EQ(secrets::restore_body(edited, stored, kind), "Edited: " + stored);
    EXPECT_EQ(secrets::merge_body(edited, stored, kind), "Edited: " + stored);
  }
}

// restored_body_text answers none exactly where restore_body gives the incoming text back,
// so a caller can keep a large body where it stands; otherwise it answers restore_body's text.
TEST(Bodies, RestoredTextIsNoneWhereTheBodyComesBackUnchanged) {
  const std::optional<std::string> stored = R"({"password":"pw","token":"t"})";
  struct Case {
    std::string incoming;
    std::optional<std::string> stored;
    std::string kind;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"plain text", stored, "text", true},
      {"not json", stored, "json", true},
      {R"({"a":2,"z":1.50})", stored, "json", true},
      {R"({ "z": 1.50, "a": 2 })", stored, "json", true},
      {R"({ "z": 1.50, "password": "<redacted>" })", stored, "json", false},
      {R"({"password":"<redacted>"})", stored, "json", false},
      {R"({"password":"<redacted>"})", std::nullopt, "json", false},
      {"user=me&password=%3Credacted%3E", std::string("password=p%26w"), "form-urlencoded", false},
      {"user=me", std::string("password=p%26w"), "form-urlencoded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incoming);
    const auto text = secrets::restored_body_text(c.incoming, c.stored, c.kind);
    EXPECT_EQ(!text.has_value(), c.unchanged);
    EXPECT_EQ(text.value_or(c.incoming), secrets::restore_body(c.incoming, c.stored, c.kind));
  }
}

TEST(Bodies, FormBodies) {
  const std::string list =
      R"([{"key":"password","value":"pw","enabled":true},{"key":"user","value":"me","enabled":true}])";
  auto snap = secrets::snapshot_body(list, "form-urlencoded");
  EXPECT_EQ(snap,
            R"([{"key":"password","value":"<redacted>","enabled":true},{"key":"user","value":"me","enabled":true}])");
  EXPECT_EQ(secrets::restore_body(snap, std::string(R"([{"key":"PASSWORD","value":"stored","enabled":true}])"),
                                  "Form-Urlencoded"),
            R"([{"key":"password","value":"stored","enabled":true},{"key":"user","value":"me","enabled":true}])");
  EXPECT_EQ(secrets::snapshot_body(std::string("user=me&password=pw&"), "form-urlencoded"),
            "user=me&password=%3Credacted%3E&");
  EXPECT_EQ(secrets::restore_body(std::string("user=me&password=%3Credacted%3E"), std::string("password=p%26w"),
                                  "form-urlencoded"),
            "user=me&password=p%26w");
}

// Every form word a saved request may carry reads as pair text, in snapshot, restore and merge.
TEST(Bodies, EveryFormWordIsPairText) {
  for (const char* kind : {"form-urlencoded", "urlencoded", "x-www-form-urlencoded", "URLENCODED"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(secrets::is_form_body_kind(kind));
    auto snap = secrets::snapshot_body(std::string("user=me&password=pw"), kind);
    EXPECT_EQ(snap, "user=me&password=%3Credacted%3E");
    EXPECT_EQ(secrets::restore_body(snap, std::string("password=p%26w"), kind), "user=me&password=p%26w");
    EXPECT_EQ(secrets::merge_body(snap, std::string("password=p%26w"), kind), "user=me&password=p%26w");
  }
  EXPECT_FALSE(secrets::is_form_body_kind("form"));
  EXPECT_EQ(secrets::snapshot_body(std::string("password=pw"), "text"), "password=<redacted>");
}

TEST(Bodies, MultipartBodies) {
  const std::string def = R"([{"type":"text","id":"a","enabled":true,"key":"token","value":""},)"
                          R"({"type":"text","id":"b","enabled":false,"key":"note","value":"hi"},)"
                          R"({"type":"file","id":"c","enabled":true,"key":"password","fileName":"f.txt"}])";
  auto snap = secrets::snapshot_body(def, "multipart-form-data");
  EXPECT_EQ(snap, R"([{"type":"text","id":"a","enabled":true,"key":"token","value":"<redacted>"},)"
                  R"({"type":"text","id":"b","enabled":false,"key":"note","value":"hi"},)"
                  R"({"type":"file","id":"c","enabled":true,"key":"password","fileName":"f.txt"}])");
  EXPECT_EQ(multipart_secrets::snapshot(R"([{"type":"text","id":" ","enabled":true,"key":"k","value":"v"}])"),
            "<redacted>");
  // A stored part with the same key but another id does not count.
  const std::string stored = R"([{"type":"text","id":"z","enabled":true,"key":"token","value":"wrong"},)"
                             R"({"type":"text","id":"a","enabled":true,"key":"TOKEN","value":"right"}])";
  EXPECT_EQ(secrets::restore_body(snap, stored, "multipart-form-data"),
            R"([{"type":"text","id":"a","enabled":true,"key":"token","value":"right"},)"
            R"({"type":"text","id":"b","enabled":false,"key":"note","value":"hi"},)"
            R"({"type":"file","id":"c","enabled":true,"key":"password","fileName":"f.txt"}])");
  EXPECT_EQ(multipart_secrets::restore("[oops", std::string_view(stored)), "[oops");
}

// After the shared rules, an export blanks only what the request's api-key auth sends under a
// name of its own choosing, and names each blank; references and templates stay.
TEST(WholeRequests, SanitizeSavedRequestBlanksTheAuthsOwnKey) {
  core::models::ApiSavedRequest r;
  r.auth_json = kQueryApiKey;
  r.url = "https://u:pw@h/?X-Tenant=1&token={{t}}&X-Tenant={{k}}#X-Tenant=2";
  r.headers_json = R"([{"key":"Authorization","value":"Bearer {{token}}","enabled":true},)"
                   R"({"key":"Cookie","value":"c=1","enabled":true}])";
  r.query_json = R"([{"key":"X-Tenant","value":"raw","enabled":true},{"key":"api_key","value":"raw","enabled":true}])";
  r.body = R"({"password":"pw"})";
  core::redaction::Blanks blanks;
  ASSERT_OK_AND_ASSIGN(auto s, domain::sanitize_saved_request(r, &blanks));
  EXPECT_EQ(s.url, "https://u:pw@h/?X-Tenant=<redacted>&token={{t}}&X-Tenant={{k}}#X-Tenant=2");
  EXPECT_EQ(s.headers_json, r.headers_json);
  EXPECT_EQ(
      s.query_json,
      R"([{"key":"X-Tenant","value":"<redacted>","enabled":true},{"key":"api_key","value":"raw","enabled":true}])");
  EXPECT_EQ(s.auth_json, r.auth_json);
  EXPECT_EQ(s.body, r.body);
  EXPECT_EQ(blanks, (core::redaction::Blanks{{"url", "X-Tenant"}, {"query", "X-Tenant"}}));
  r.headers_json = "{}";
  EXPECT_ERROR(domain::sanitize_saved_request(r), "SERIALIZATION_ERROR", "invalid type: map, expected a sequence");
}

TEST(WholeRequests, PortableFormIsStable) {
  core::domain::ApiRequestSnapshot s;
  s.auth_json = R"({"type":"api-key","key":"X-Custom","value":"k-1","addTo":"header"})";
  s.url = "https://h/?access_token=abc";
  s.headers = {{"Authorization", "Bearer {{token}}", true}, {"x-custom", "k-1", true}};
  s.query = {{"refresh_token", "r", true}};
  s.body = "a=1&secret=2";
  s.body_kind = "form-urlencoded";
  core::redaction::Blanks blanks;
  ASSERT_OK(domain::sanitize_portable_api_request(s, &blanks));
  EXPECT_EQ(s.auth_json, R"({"addTo":"header","key":"X-Custom","type":"api-key","value":"<redacted>"})");
  // The rest is the shared rules' (the bundle applies them next).
  EXPECT_EQ(s.url, "https://h/?access_token=abc");
  EXPECT_EQ(s.headers[0].value, "Bearer {{token}}");
  EXPECT_EQ(s.headers[1].value, "<redacted>");
  EXPECT_EQ(s.query[0].value, "r");
  EXPECT_EQ(s.body, "a=1&secret=2");
  EXPECT_EQ(blanks, (core::redaction::Blanks{{"header", "x-custom"}}));
  auto again = s;
  ASSERT_OK(domain::sanitize_portable_api_request(again));
  EXPECT_EQ(again, s);
}

// The take-back of the release before the one rule, as it stood, for the places it knew: a
// header, query or form row, a pair of the URL's query or a JSON member named by one of its 14
// key words (trimmed, ASCII case ignored) takes the stored value of its name where it holds the
// marker and is cleared otherwise (a JSON member keeps a reference); a marked URL password
// takes the stored one; every other value, a mark in it too, is kept as it came.
namespace earlier {

constexpr std::array<std::string_view, 14> kKeyWords = {
    "authorization", "cookie",       "proxy-authorization", "x-api-key", "x-auth-token", "password", "passwd",
    "token",         "access_token", "refresh_token",       "secret",    "private_key",  "api_key",  "license_key"};

bool key_word(std::string_view name) {
  const std::string lowered = text::ascii_lower(text::trim(name));
  return std::ranges::find(kKeyWords, lowered) != kKeyWords.end();
}

std::vector<KeyValue> rows(std::vector<KeyValue> incoming, const std::vector<KeyValue>& stored) {
  for (KeyValue& row : incoming) {
    if (!key_word(row.key)) continue;
    const auto kept =
        std::ranges::find_if(stored, [&](const KeyValue& s) { return text::ascii_iequals(s.key, row.key); });
    row.value = row.value == secrets::kMarker && kept != stored.end() ? kept->value : std::string();
  }
  return incoming;
}

std::string url(std::string_view incoming, std::string_view stored) {
  std::string out(incoming);
  if (auto span = secrets::userinfo_password_span(out);
      span && out.substr(span->first, span->second - span->first) == secrets::kMarker) {
    auto kept = secrets::userinfo_password_span(stored);
    out = out.substr(0, span->first) + std::string(kept ? stored.substr(kept->first, kept->second - kept->first) : "") +
          out.substr(span->second);
  }
  auto parts = secrets::split_url_query(out);
  auto kept_parts = secrets::split_url_query(stored);
  if (!parts) return out;
  auto segments = [](std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
      const std::size_t amp = text.find('&', start);
      out.push_back(text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
      if (amp == std::string_view::npos) return out;
      start = amp + 1;
    }
  };
  std::string query;
  for (std::string_view segment : segments(parts->query)) {
    if (!query.empty() || segment.data() != parts->query.data()) query += '&';
    auto pair = secrets::decode_query_component(segment);
    if (!pair || !key_word(pair->first)) {
      query += segment;
      continue;
    }
    query += segment.substr(0, segment.find('='));
    query += '=';
    if (pair->second != secrets::kMarker || !kept_parts) continue;
    // The first stored pair of its name.
    for (std::string_view one : segments(kept_parts->query)) {
      auto stored_pair = secrets::decode_query_component(one);
      if (!stored_pair || !text::ascii_iequals(stored_pair->first, pair->first)) continue;
      query += one.substr(one.find('=') + 1);
      break;
    }
  }
  return std::string(parts->base) + "?" + query + std::string(parts->fragment);
}

void json_members(json::Value& value, const json::Value* stored) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.as_array().size(); ++i) {
      const json::Value* kept =
          stored != nullptr && stored->is_array() && i < stored->as_array().size() ? &stored->as_array()[i] : nullptr;
      json_members(value.as_array()[i], kept);
    }
  } else if (value.is_object()) {
    for (json::Member& member : value.as_object()) {
      const json::Value* kept = stored != nullptr ? stored->find(member.key) : nullptr;
      if (!key_word(member.key)) {
        json_members(member.value, kept);
      } else if (member.value.is_string() && member.value.as_string() == secrets::kMarker) {
        member.value = kept != nullptr ? *kept : json::Value(std::string());
      } else if (!member.value.is_string() || !core::redaction::is_reference_text(member.value.as_string())) {
        member.value = json::Value(std::string());
      }
    }
  }
}

}  // namespace earlier

// The shared table of secrets and plain look-alikes through what the sync sends (the request
// snapshot's headers, query, URL, body, scripts and settings) and through the stored history:
// no secret the exports blank leaves, no plain value changes, and the take-back on the
// computer that holds the request gives every column back as it was, references included.
// Where the request goes as a payload the release before the one rule applies, that release's
// take-back gives every column back too.
TEST(SyncPayload, TheSharedSecretTableLeavesInNoPlaceAndComesBackWhole) {
  using ostrel::testing::SecretCase;
  for (const SecretCase& c : ostrel::testing::secret_cases(
           OSTREL_SOURCE_DIR, {"header", "query", "url", "json", "text", "form", "script", "settings"})) {
    SCOPED_TRACE(describe(c));
    core::models::ApiSavedRequest r;
    r.url = c.place == "url" ? c.value : "https://api.example.com/x";
    r.auth_json = R"({"type":"none"})";
    r.headers_json = core::models::to_json_text(c.place == "header" ? std::vector<KeyValue>{{c.name, c.value, true}}
                                                                    : std::vector<KeyValue>{});
    r.query_json = core::models::to_json_text(c.place == "query" ? std::vector<KeyValue>{{c.name, c.value, true}}
                                                                 : std::vector<KeyValue>{});
    r.body_kind = c.place == "form" ? "form-urlencoded" : (c.place == "json" ? "json" : "text");
    if (c.place == "form") r.body = core::models::to_json_text(std::vector<KeyValue>{{c.name, c.value, true}});
    if (c.place == "json" || c.place == "text") r.body = c.value;
    if (c.place == "script") r.pre_request_script = c.value;
    r.settings_json = R"({"timeoutMs":null})";
    if (c.place == "settings") {
      json::Value settings = json::parse(r.settings_json).value();
      settings.insert(c.name, c.value);
      r.settings_json = json::to_string(settings);
    }

    ASSERT_OK_AND_ASSIGN(auto headers, secrets::snapshot_request_key_values(r.headers_json, r.auth_json, false));
    ASSERT_OK_AND_ASSIGN(auto query, secrets::snapshot_request_key_values(r.query_json, r.auth_json, true));
    const std::string url = secrets::snapshot_request_url(r.url, r.auth_json);
    const std::optional<std::string> body = secrets::snapshot_body(r.body, r.body_kind);
    const std::optional<std::string> script =
        r.pre_request_script ? std::optional(secrets::snapshot_script(*r.pre_request_script)) : std::nullopt;
    const std::string settings = secrets::snapshot_settings_json(r.settings_json);
    const std::string sent = core::models::to_json_text(headers) + core::models::to_json_text(query) + url +
                             body.value_or("") + script.value_or("") + settings;
    ostrel::testing::expect_no_secret(sent, {c});
    if (c.plain()) {
      EXPECT_EQ(core::models::to_json_text(headers), r.headers_json);
      EXPECT_EQ(core::models::to_json_text(query), r.query_json);
      EXPECT_EQ(url, r.url);
      if (c.place == "json") {
        // A number or an object under a secret name goes whole, as every version takes it back.
        if (json::to_string(json::parse(*body).value()) != json::to_string(json::parse(*r.body).value()))
          EXPECT_NE(body->find(secrets::kMarker), std::string::npos);
      } else {
        EXPECT_EQ(body, r.body);
      }
      EXPECT_EQ(script, r.pre_request_script);
      EXPECT_EQ(settings, r.settings_json);
    }

    // Taken back where the request is stored.
    EXPECT_EQ(
        core::models::to_json_text(secrets::restore_request_key_values(headers, r.headers_json, r.auth_json, false)),
        r.headers_json);
    EXPECT_EQ(core::models::to_json_text(secrets::restore_request_key_values(query, r.query_json, r.auth_json, true)),
              r.query_json);
    EXPECT_EQ(secrets::restore_request_url(url, r.url, r.auth_json), r.url);
    if (c.place == "json") {
      EXPECT_EQ(json::to_string(json::parse(*secrets::restore_body(body, r.body, r.body_kind)).value()),
                json::to_string(json::parse(*r.body).value()));
    } else {
      EXPECT_EQ(secrets::restore_body(body, r.body, r.body_kind), r.body);
    }
    EXPECT_EQ(secrets::restore_script(script, r.pre_request_script), r.pre_request_script);
    EXPECT_EQ(secrets::restore_settings_json(settings, r.settings_json), r.settings_json);

    // The release before the one rule, where it applies the request: each column back as well.
    core::domain::ApiRequestSnapshot as_sent;
    as_sent.auth_json = r.auth_json;
    as_sent.url = url;
    as_sent.headers = headers;
    as_sent.query = query;
    as_sent.body = body;
    as_sent.body_kind = r.body_kind;
    as_sent.pre_request_script = script;
    if (secrets::earlier_release_takes_back(core::domain::to_json(as_sent)) &&
        secrets::earlier_release_takes_back_text(settings)) {
      SCOPED_TRACE("as the earlier release takes it back");
      const auto stored_headers = *core::models::from_json_text<std::vector<KeyValue>>(r.headers_json);
      const auto stored_query = *core::models::from_json_text<std::vector<KeyValue>>(r.query_json);
      EXPECT_EQ(earlier::rows(headers, stored_headers), stored_headers);
      EXPECT_EQ(earlier::rows(query, stored_query), stored_query);
      EXPECT_EQ(earlier::url(url, r.url), r.url);
      if (c.place == "json") {
        json::Value taken = json::parse(*body).value();
        const json::Value kept = json::parse(*r.body).value();
        earlier::json_members(taken, &kept);
        EXPECT_EQ(json::to_string(taken), json::to_string(kept));
      } else if (c.place == "form") {
        const auto stored_rows = *core::models::from_json_text<std::vector<KeyValue>>(*r.body);
        EXPECT_EQ(earlier::rows(*core::models::from_json_text<std::vector<KeyValue>>(*body), stored_rows), stored_rows);
      } else {
        EXPECT_EQ(body, r.body);
      }
      EXPECT_EQ(script, r.pre_request_script);
      EXPECT_EQ(settings, r.settings_json);
    }

    // The stored history of the same request.
    core::models::ApiRequestInput in;
    in.workspace_id = "ws";
    in.method = "POST";
    in.url = r.url;
    in.auth_json = r.auth_json;
    in.headers = *core::models::from_json_text<std::vector<KeyValue>>(r.headers_json);
    in.query = *core::models::from_json_text<std::vector<KeyValue>>(r.query_json);
    in.body = r.body;
    in.body_kind = r.body_kind;
    ASSERT_OK_AND_ASSIGN(auto history, history_redaction::sanitize_with_secrets(in, {}, "", {}));
    ostrel::testing::expect_no_secret(
        history.url + history.request_headers_json + history.request_query_json + history.request_body.value_or(""),
        {c});
  }
}

// A reference under a secret name in every place travels as it stands and is kept on the
// computer that takes the snapshot back; a literal starting with "$" is blanked.
TEST(SyncPayload, ReferencesTravelAndDollarLiteralsDoNot) {
  const std::vector<KeyValue> rows = {
      {"Authorization", "{{token}}", true}, {"api_key", "{{key}}", true}, {"password", "$Summer2024", true}};
  const std::string text = core::models::to_json_text(rows);
  ASSERT_OK_AND_ASSIGN(auto headers, secrets::snapshot_request_key_values(text, R"({"type":"none"})", false));
  EXPECT_EQ(headers,
            (std::vector<KeyValue>{
                {"Authorization", "{{token}}", true}, {"api_key", "{{key}}", true}, {"password", "<redacted>", true}}));
  EXPECT_EQ(secrets::restore_request_key_values(headers, std::nullopt, R"({"type":"none"})", false),
            (std::vector<KeyValue>{
                {"Authorization", "{{token}}", true}, {"api_key", "{{key}}", true}, {"password", "", true}}));
  EXPECT_EQ(secrets::snapshot_body(text, "form-urlencoded"), core::models::to_json_text(headers));
  EXPECT_EQ(secrets::snapshot_body(std::string("password={{pw}}&token=$T0k&page=2"), "form-urlencoded"),
            "password={{pw}}&token=%3Credacted%3E&page=2");
  EXPECT_EQ(secrets::restore_body(std::string("password={{pw}}&token=%3Credacted%3E"), std::nullopt, "form-urlencoded"),
            "password={{pw}}&token=");
  const std::string parts = R"([{"type":"text","id":"a","enabled":true,"key":"token","value":"{{token}}"},)"
                            R"({"type":"text","id":"b","enabled":true,"key":"secret","value":"${X}"}])";
  EXPECT_EQ(secrets::snapshot_body(parts, "multipart-form-data"),
            R"([{"type":"text","id":"a","enabled":true,"key":"token","value":"{{token}}"},)"
            R"({"type":"text","id":"b","enabled":true,"key":"secret","value":"<redacted>"}])");
  EXPECT_EQ(secrets::restore_body(secrets::snapshot_body(parts, "multipart-form-data"), parts, "multipart-form-data"),
            parts);
  EXPECT_EQ(secrets::snapshot_request_url("https://h/x?api_key={{key}}&token=$T", R"({"type":"none"})"),
            "https://h/x?api_key={{key}}&token=%3Credacted%3E");
}

// A request as the sync sends it, in its JSON form.
json::Value sent_request(const core::models::ApiSavedRequest& r) {
  core::domain::ApiRequestSnapshot s;
  s.auth_json = secrets::snapshot_auth_json(r.auth_json);
  s.url = secrets::snapshot_request_url(r.url, r.auth_json);
  s.headers = secrets::snapshot_request_key_values(r.headers_json, r.auth_json, false).value();
  s.query = secrets::snapshot_request_key_values(r.query_json, r.auth_json, true).value();
  s.body = secrets::snapshot_body(r.body, r.body_kind);
  s.body_kind = r.body_kind;
  if (r.pre_request_script) s.pre_request_script = secrets::snapshot_script(*r.pre_request_script);
  return core::domain::to_json(s);
}

// The previous version takes a marker back only where it stands whole under one of its 14 key
// words (rows, JSON members, form pairs, multipart parts, the URL's query and password), and
// clears any other value there. The snapshot writes exactly that whole marker in each of
// those places for every value it blanks there (a scheme word, an empty value, a number, an
// object), so a computer still running it keeps its own values of them: such a request goes
// as a payload that version applies. One holding a mark it would keep as its value, or a
// reference it would clear, goes as a payload it defers (it then keeps its own request).
TEST(SyncPayload, ThePreviousVersionsKeyWordsGetTheWholeMarker) {
  auto request = [](std::string_view place, std::string_view name, std::string_view value,
                    std::string_view auth = R"({"type":"none"})") {
    core::models::ApiSavedRequest r;
    r.auth_json = std::string(auth);
    r.url = "https://h/x";
    r.headers_json = r.query_json = "[]";
    r.body_kind = "json";
    const std::string rows =
        core::models::to_json_text(std::vector<KeyValue>{{std::string(name), std::string(value), true}});
    if (place == "header") r.headers_json = rows;
    if (place == "query") r.query_json = rows;
    if (place == "url") r.url = std::string(value);
    if (place == "json" || place == "text") r.body = std::string(value);
    if (place == "text") r.body_kind = "text";
    if (place == "form") {
      r.body = rows;
      r.body_kind = "form-urlencoded";
    }
    if (place == "pairs") {
      r.body = std::string(value);
      r.body_kind = "x-www-form-urlencoded";
    }
    if (place == "multipart") {
      r.body = R"([{"type":"text","id":"a","enabled":true,"key":")" + std::string(name) + R"(","value":")" +
               std::string(value) + R"("}])";
      r.body_kind = "multipart-form-data";
    }
    if (place == "script") r.pre_request_script = std::string(value);
    return r;
  };
  const struct {
    const char* place;
    const char* name;
    const char* value;
    bool applied;
  } cases[] = {
      // Marks whole under its key words, the auth's own name, the URL's password: applied.
      {"header", "Authorization", "Bearer abc123", true},
      {"header", " COOKIE ", "sid=1; theme=dark", true},
      {"query", "api_key", "k-1", true},
      {"url", "", "https://u:pw-1@h/x?token=t-1&page=2", true},
      {"json", "", R"({"password":"p-1","nested":{"secret":{"a":1}},"auth":"{{ref}}","plain":"text"})", true},
      {"form", "passwd", "p-2", true},
      {"pairs", "", "access_token=t-2&page=2", true},
      {"multipart", "private_key", "k-2", true},
      {"text", "", "plain text, nothing blanked", true},
      {"script", "", "pm.environment.set('page', '2');", true},
      // Names and forms only the one rule blanks: deferred.
      {"header", "X_AUTH", "hx-1", false},
      {"header", "ClientSecret", "cs-1", false},
      {"query", "client_secret_prod", "csp-1", false},
      {"url", "", "https://h/x?password_confirmation=pc-1", false},
      {"url", "", "https://h/cb#access_token=ft-1&state=s", false},
      {"json", "", R"({"PASSWORD_DB":"pdb-1"})", false},
      {"json", "", R"({"note":"-----BEGIN PRIVATE KEY-----\nMIIk-1\n-----END PRIVATE KEY-----"})", false},
      {"form", "auth_token", "at-1", false},
      {"pairs", "", "client_secret=cs-2&page=2", false},
      {"multipart", "SECRET_KEY_BASE", "skb-1", false},
      {"text", "", "password: \"tp-1\"", false},
      {"script", "", "pm.environment.set('token_github', 'sgh-1');", false},
      // A reference under its key words in a row, pair or part: that version clears it.
      {"header", "Authorization", "{{token}}", false},
      {"query", "token", "{{tok}}", false},
      {"url", "", "https://h/x?api_key={{key}}", false},
      {"form", "password", "{{pw}}", false},
      {"multipart", "secret", "{{s}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.place) + " " + c.name + " " + c.value);
    EXPECT_EQ(secrets::earlier_release_takes_back(sent_request(request(c.place, c.name, c.value))), c.applied);
  }
  // The api-key auth's own header and query names, whatever they are.
  EXPECT_TRUE(secrets::earlier_release_takes_back(
      sent_request(request("header", "X-Tenant", "v-1", R"({"type":"api-key","key":"X-Tenant","value":"v-1"})"))));
  EXPECT_TRUE(secrets::earlier_release_takes_back(sent_request(
      request("query", "X-Tenant", "v-1", R"({"type":"api-key","key":" X-Tenant ","value":"v-1","addTo":"query"})"))));
  // Settings and descriptions are text that version takes nothing back of.
  EXPECT_TRUE(secrets::earlier_release_takes_back_text(secrets::snapshot_settings_json(R"({"timeoutMs":5})")));
  EXPECT_FALSE(secrets::earlier_release_takes_back_text(
      secrets::snapshot_settings_json(R"({"timeoutMs":null,"clientSecret":"setcs-1"})")));
  EXPECT_FALSE(secrets::earlier_release_takes_back_text(
      secrets::snapshot_description(std::string("Ask ops.\nSMTP_PASSWORD=sp-1\n")).value()));

  constexpr std::array<std::string_view, 14> kPreviousKeyWords = {
      "authorization", "cookie",       "proxy-authorization", "x-api-key", "x-auth-token", "password", "passwd",
      "token",         "access_token", "refresh_token",       "secret",    "private_key",  "api_key",  "license_key"};
  for (std::string_view word : kPreviousKeyWords) {
    SCOPED_TRACE(word);
    const std::string name(word);
    for (const char* value : {"Bearer abc123", "", "sid=1; theme=dark", "$LITERAL"}) {
      ASSERT_OK_AND_ASSIGN(auto rows, secrets::snapshot_request_key_values(
                                          core::models::to_json_text(std::vector<KeyValue>{{name, value, true}}),
                                          R"({"type":"none"})", false));
      EXPECT_EQ(rows[0].value, secrets::kMarker) << value;
      EXPECT_EQ(secrets::snapshot_request_url("https://h/x?" + name + "=" + value + "&page=2", R"({"type":"none"})"),
                "https://h/x?" + name + "=%3Credacted%3E&page=2")
          << value;
    }
    json::Value body = json::Value::object();
    body.insert(name, json::Value::object());
    body.insert("zz", 1);
    EXPECT_EQ(secrets::snapshot_body(json::to_string(body), "json"), R"({")" + name + R"(":"<redacted>","zz":1})");
    EXPECT_EQ(secrets::snapshot_body(R"({")" + name + R"(":123})", "json"), R"({")" + name + R"(":"<redacted>"})");
    const std::string part = R"([{"type":"text","id":"a","enabled":true,"key":")" + name + R"(","value":""}])";
    EXPECT_EQ(secrets::snapshot_body(part, "multipart-form-data"),
              R"([{"type":"text","id":"a","enabled":true,"key":")" + name + R"(","value":"<redacted>"}])");
  }
}

}  // namespace
}  // namespace ostrel::http
