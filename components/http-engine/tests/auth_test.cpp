// Auth settings turned into header or query rows.
#include "ostrel/http/auth.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace ostrel::http {
namespace {

ApiRequestInput input_with(std::optional<std::string> auth, std::vector<KeyValue> headers = {},
                           std::vector<KeyValue> query = {}) {
  ApiRequestInput in;
  in.workspace_id = "ws";
  in.method = "GET";
  in.url = "https://example.com/";
  in.auth_json = std::move(auth);
  in.headers = std::move(headers);
  in.query = std::move(query);
  return in;
}

struct Case {
  std::string name;
  ApiRequestInput input;
  std::vector<KeyValue> headers;  // expected on success
  std::vector<KeyValue> query;
  std::optional<std::string> error_code;
  std::string error_text;
};

TEST(MaterializeAuth, Table) {
  const KeyValue explicit_auth{" authorization", "Token mine", true};
  const KeyValue disabled_auth{"Authorization", "old", false};
  const std::vector<Case> cases = {
      {"absent", input_with(std::nullopt), {}, {}, {}, ""},
      {"empty object", input_with("{}"), {}, {}, {}, ""},
      {"numeric type", input_with(R"({"type":5})"), {}, {}, {}, ""},
      {"not an object", input_with("[1,2]"), {}, {}, {}, ""},
      {"none", input_with(R"({"type":"none","token":"x"})"), {}, {}, {}, ""},
      {"basic",
       input_with(R"({"type":"basic","username":"Aladdin","password":"open sesame"})"),
       {{"Authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", true}},
       {},
       {},
       ""},
      {"basic empty user and password", input_with(R"({"type":"basic","username":"","password":""})"), {}, {}, {}, ""},
      {"basic empty user",
       input_with(R"({"type":"basic","username":"","password":"pw"})"),
       {{"Authorization", "Basic OnB3", true}},
       {},
       {},
       ""},
      {"basic without password",
       input_with(R"({"type":"basic","username":"me"})"),
       {},
       {},
       "VALIDATION_ERROR",
       "API_AUTH_INVALID"},
      {"basic non-string user",
       input_with(R"({"type":"basic","username":1,"password":"x"})"),
       {},
       {},
       "VALIDATION_ERROR",
       "API_AUTH_INVALID"},
      {"bearer",
       input_with(R"({"type":"bearer","token":" t0k "})"),
       {{"Authorization", "Bearer  t0k ", true}},
       {},
       {},
       ""},
      {"bearer blank", input_with(R"({"type":"bearer","token":"   "})"), {}, {}, {}, ""},
      {"bearer missing token", input_with(R"({"type":"bearer"})"), {}, {}, "VALIDATION_ERROR", "API_AUTH_INVALID"},
      {"Bearer capitalised",
       input_with(R"({"type":"Bearer","token":"t"})"),
       {},
       {},
       "VALIDATION_ERROR",
       "API_AUTH_UNSUPPORTED"},
      {"oauth", input_with(R"({"type":"oauth2"})"), {}, {}, "VALIDATION_ERROR", "API_AUTH_UNSUPPORTED"},
      {"explicit header wins",
       input_with(R"({"type":"bearer","token":"t"})", {explicit_auth}),
       {explicit_auth},
       {},
       {},
       ""},
      {"disabled header does not count",
       input_with(R"({"type":"bearer","token":"t"})", {disabled_auth}),
       {disabled_auth, {"Authorization", "Bearer t", true}},
       {},
       {},
       ""},
      {"api key header trimmed",
       input_with(R"({"type":"api-key","key":" X-Api-Key ","value":" v "})"),
       {{"X-Api-Key", " v ", true}},
       {},
       {},
       ""},
      {"api key query",
       input_with(R"({"type":"api-key","key":"api_key","value":"v","addTo":"query"})", {}, {{"API_KEY", "x", true}}),
       {},
       {{"API_KEY", "x", true}, {"api_key", "v", true}},
       {},
       ""},
      {"api key query explicit",
       input_with(R"({"type":"api-key","key":"api_key","value":"v","addTo":"query"})", {}, {{"api_key", "x", true}}),
       {},
       {{"api_key", "x", true}},
       {},
       ""},
      {"api key addTo non-string",
       input_with(R"({"type":"api-key","key":"k","value":"v","addTo":1})"),
       {{"k", "v", true}},
       {},
       {},
       ""},
      {"api key addTo Query",
       input_with(R"({"type":"api-key","key":"k","value":"v","addTo":"Query"})"),
       {},
       {},
       "VALIDATION_ERROR",
       "API_AUTH_INVALID"},
      {"api key value number",
       input_with(R"({"type":"api-key","key":"k","value":1,"addTo":"nowhere"})"),
       {},
       {},
       "VALIDATION_ERROR",
       "API_AUTH_INVALID"},
      {"api key blank key wins", input_with(R"({"type":"api-key","key":" ","value":1,"addTo":"x"})"), {}, {}, {}, ""},
      {"api key missing key",
       input_with(R"({"type":"api-key","value":"v"})"),
       {},
       {},
       "VALIDATION_ERROR",
       "API_AUTH_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = auth::materialize_auth(c.input);
    if (c.error_code) {
      EXPECT_ERROR(r, *c.error_code, c.error_text);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->headers, c.headers);
    EXPECT_EQ(r->query, c.query);
    EXPECT_EQ(r->auth_json, c.input.auth_json);
  }
  auto broken = auth::materialize_auth(input_with("{not json"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), "SERIALIZATION_ERROR");
}

}  // namespace
}  // namespace ostrel::http
