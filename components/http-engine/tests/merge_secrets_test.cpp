// Merge mode of the secret markers: markers in secret places take the stored values, every
// other value stays as given, and texts without markers come back byte for byte.
#include <gtest/gtest.h>

#include "ostrel/core/models/record_io.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http {
namespace {

using core::models::KeyValue;
namespace secrets = domain::secrets;
namespace multipart_secrets = domain::multipart_secrets;

struct TextCase {
  std::string what;
  std::string got;
  std::string want;
};

TEST(MergeSecrets, TextForms) {
  const std::string stored_url = "https://u:pw@h.test/p?token=s1&Token=s2&x=1#f";
  const std::string stored_auth = R"({"type":"basic","username":"u","password":"pw","extra":{"secret":"deep"}})";
  const std::vector<TextCase> cases = {
      {"url markers",
       secrets::merge_request_url("https://u:<redacted>@h.test/p?token=%3Credacted%3E&x=2#f", stored_url,
                                  R"({"type":"none"})"),
       "https://u:pw@h.test/p?token=s1&x=2#f"},
      {"url new values kept", secrets::merge_request_url("https://u:new@h.test/p?token=fresh", stored_url, "{}"),
       "https://u:new@h.test/p?token=fresh"},
      {"url markers of one name that the stored pairs do not match one for one",
       secrets::merge_request_url("https://h.test/?token=<redacted>&token=<redacted>&TOKEN=<redacted>", stored_url,
                                  "{}"),
       "https://h.test/?token=&token=&TOKEN="},
      {"url markers by their spelling",
       secrets::merge_request_url("https://h.test/?Token=<redacted>&token=<redacted>", stored_url, "{}"),
       "https://h.test/?Token=s2&token=s1"},
      {"url api-key query target",
       secrets::merge_request_url("https://h.test/?k=%3Credacted%3E", "https://h.test/?k=key-1",
                                  R"({"type":"api-key","key":"k","addTo":"query"})"),
       "https://h.test/?k=key-1"},
      {"url marker without stored url", secrets::merge_request_url("https://u:<redacted>@h.test/", std::nullopt, "{}"),
       "https://u:@h.test/"},
      {"auth markers",
       secrets::merge_auth_json(R"({"extra":{"secret":"<redacted>"},"password":"<redacted>",)"
                                R"("type":"basic","username":"u"})",
                                stored_auth),
       stored_auth},
      {"auth new password kept",
       secrets::merge_auth_json(R"({"password":"new","type":"basic","username":"u2"})", stored_auth),
       R"({"password":"new","type":"basic","username":"u2"})"},
      {"auth one marker, one new value",
       secrets::merge_auth_json(R"({ "type": "basic", "password": "<redacted>", "token": "t2" })", stored_auth),
       R"({"password":"pw","token":"t2","type":"basic"})"},
      {"auth whole marker", secrets::merge_auth_json("<redacted>", stored_auth), stored_auth},
      {"auth whole marker, nothing stored", secrets::merge_auth_json("<redacted>", std::nullopt), R"({"type":"none"})"},
      {"auth not JSON stays", secrets::merge_auth_json("not json", stored_auth), "not json"},
      {"auth without markers stays", secrets::merge_auth_json(R"({ "type" : "none" })", stored_auth),
       R"({ "type" : "none" })"},
      {"json body",
       *secrets::merge_body(R"({"b":[{"password":"<redacted>"}],"token":"fresh"})",
                            R"({"b":[{"password":{"n":1.50}}],"token":"old"})", "json"),
       R"({"b":[{"password":{"n":1.50}}],"token":"fresh"})"},
      {"json body without markers", *secrets::merge_body(R"({ "password" : "x" })", R"({"password":"y"})", "json"),
       R"({ "password" : "x" })"},
      {"form pairs",
       *secrets::merge_body("password=%3Credacted%3E&user=a&secret=new", "password=p%20w&secret=old",
                            "form-urlencoded"),
       "password=p%20w&user=a&secret=new"},
      {"form list",
       *secrets::merge_body(R"([{"key":"PASSWORD","value":"<redacted>","enabled":true}])",
                            R"([{"key":"password","value":"pw","enabled":false}])", "FORM-URLENCODED"),
       R"([{"key":"PASSWORD","value":"pw","enabled":true}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(MergeSecrets, Lists) {
  const std::string stored = core::models::to_json_text(std::vector<KeyValue>{
      {"Authorization", "Bearer real", true}, {"X-Key", "key-1", true}, {"Accept", "json", true}});
  const std::string api_key = R"({"type":"api-key","key":"x-key"})";
  auto merged = secrets::merge_request_key_values({{"authorization", "<redacted>", true},
                                                   {"X-KEY", "<redacted>", false},
                                                   {"Cookie", "typed", true},
                                                   {"Accept", "<redacted>", true},
                                                   {"Password", "<redacted>", true}},
                                                  stored, api_key, false);
  EXPECT_EQ(merged, (std::vector<KeyValue>{{"authorization", "Bearer real", true},
                                           {"X-KEY", "key-1", false},
                                           {"Cookie", "typed", true},
                                           {"Accept", "<redacted>", true},
                                           {"Password", "", true}}));
}

TEST(MergeSecrets, MultipartParts) {
  const std::string stored = R"([{"type":"text","id":"a","enabled":true,"key":"password","value":"pw"},)"
                             R"({"type":"text","id":"b","enabled":true,"key":"token","value":"tk"}])";
  const std::string echoed = R"([{"type":"text","id":"a","enabled":true,"key":"password","value":"<redacted>"},)"
                             R"({"type":"text","id":"b","enabled":true,"key":"token","value":"<redacted>"}])";
  EXPECT_EQ(multipart_secrets::merge(echoed, stored), stored);
  const std::string changed = R"([{"type":"text","id":"a","enabled":true,"key":"password","value":"new"},)"
                              R"({"type":"text","id":"c","enabled":true,"key":"token","value":"<redacted>"}])";
  const std::string merged = multipart_secrets::merge(changed, stored);
  EXPECT_NE(merged.find(R"("value":"new")"), std::string::npos) << merged;
  EXPECT_EQ(merged.find("tk"), std::string::npos) << merged;
  EXPECT_EQ(merged.find("<redacted>"), std::string::npos) << merged;
  EXPECT_EQ(multipart_secrets::merge("not a list", stored), "not a list");
}

}  // namespace
}  // namespace ostrel::http
