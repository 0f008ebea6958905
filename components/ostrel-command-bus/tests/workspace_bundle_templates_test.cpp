// API templates of bundles: collecting them from request data and writing them back.
#include <gtest/gtest.h>

#include "workspace_bundle/templates.hpp"
#include "workspace_bundle_support.hpp"

namespace ostrel::bus::workspace_bundle::testing {
namespace {

std::vector<schema::ApiTemplate> collect(std::string_view field, std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  std::vector<schema::ApiTemplate> out;
  if (value) templates::collect("r1", field, "", *value, out);
  return out;
}

TEST(WorkspaceBundleTemplates, CollectWalksInPointerOrder) {
  EXPECT_EQ(collect("headers", R"([{"key":"Authorization","value":"Bearer {{ tok }}","enabled":true},)"
                               R"({"key":"X","value":"a {{b}} c","enabled":true}])"),
            (std::vector<schema::ApiTemplate>{{"r1", "headers", "/0/value", "Bearer {{ tok }}"}}));
  EXPECT_EQ(collect("auth", R"({"z":"{{z}}","a/b":"{{slash}}","t~":["{{x.y-z_1}}",1,null,"{{}}","bearer {{l}}"]})"),
            (std::vector<schema::ApiTemplate>{{"r1", "auth", "/a~1b", "{{slash}}"},
                                              {"r1", "auth", "/t~0/0", "{{x.y-z_1}}"},
                                              {"r1", "auth", "/z", "{{z}}"}}));
  std::vector<schema::ApiTemplate> prefixed;
  templates::collect("r1", "query", "/9", json::Value("{{q}}"), prefixed);
  EXPECT_EQ(prefixed, (std::vector<schema::ApiTemplate>{{"r1", "query", "/9", "{{q}}"}}));
}

TEST(WorkspaceBundleTemplates, ApplyRestoresTemplates) {
  const std::string request =
      with(kRequest, R"({"authJson":"{ \"type\": \"bearer\", \"token\": \"<redacted>\", \"a/b\": \"<redacted>\" }",)"
                     R"("headers":[{"key":"Authorization","value":"<redacted>","enabled":true}],)"
                     R"("query":[{"key":"k","value":"<redacted>","enabled":false}]})");
  const std::string plain = with(kRequest, R"({"id":"r2","authJson":"{ \"type\": \"none\" }"})");
  // A second record with the first one's id: templates go to the first match only.
  const std::string twin = with(kRequest, R"({"authJson":"{\"token\":\"<redacted>\"}","name":"Twin"})");
  auto bundle = bundle_of(R"({"requests":[)" + request + "," + plain + "," + twin +
                          R"(],"apiTemplates":[{"entityId":"r1","field":"auth","pointer":"/token","value":"{{tok}}"},)"
                          R"({"entityId":"r1","field":"auth","pointer":"/a~1b","value":"{{ab}}"},)"
                          R"({"entityId":"r1","field":"headers","pointer":"/0/value","value":"Bearer {{tok}}"},)"
                          R"({"entityId":"r1","field":"query","pointer":"/0/value","value":"{{q}}"}]})");
  ASSERT_OK(templates::apply(bundle));
  EXPECT_EQ(bundle.requests[0].auth_json, R"({"a/b":"{{ab}}","token":"{{tok}}","type":"bearer"})");
  EXPECT_EQ(bundle.requests[0].headers[0].value, "Bearer {{tok}}");
  EXPECT_EQ(bundle.requests[0].query[0], (core::models::KeyValue{"k", "{{q}}", false}));
  EXPECT_EQ(bundle.requests[1].auth_json, R"({ "type": "none" })");  // no template: text untouched
  EXPECT_EQ(bundle.requests[2].auth_json, R"({"token":"<redacted>"})");
}

TEST(WorkspaceBundleTemplates, ApplyRefusals) {
  const std::string request = with(kRequest, R"({"headers":[{"key":"A","value":"x","enabled":true}]})");
  auto with_template = [&](std::string_view t, std::string_view requests) {
    return bundle_of(R"({"requests":[)" + std::string(requests) + R"(],"apiTemplates":[)" + std::string(t) + "]}");
  };
  const std::string valid = R"({"entityId":"r1","field":"headers","pointer":"/0/value","value":"{{a}}"})";
  const std::pair<std::string, std::string> invalid_cases[] = {
      {R"({"entityId":"r1","field":"headers","pointer":"/0/value","value":"x {{a}}"})", request},
      {valid + "," + R"({"entityId":"r1","field":"headers","pointer":"/0/value","value":"{{b}}"})", request},
      {valid, ""},
      {R"({"entityId":"r9","field":"headers","pointer":"/0/value","value":"{{a}}"})", request},
      {R"({"entityId":"r1","field":"body","pointer":"","value":"{{a}}"})", request},
      {R"({"entityId":"r1","field":"headers","pointer":"/0/enabled","value":"{{a}}"})", request},
      {R"({"entityId":"r1","field":"headers","pointer":"/1/value","value":"{{a}}"})", request},
      {R"({"entityId":"r1","field":"headers","pointer":"/00/value","value":"{{a}}"})", request},
      {R"({"entityId":"r1","field":"auth","pointer":"/type~2","value":"{{a}}"})", request},
  };
  for (const auto& [t, requests] : invalid_cases) {
    auto bundle = with_template(t, requests);
    EXPECT_EQ(message_of(templates::apply(bundle)), "validation error: WORKSPACE_BUNDLE_INVALID") << t;
  }
  auto not_json = with_template(R"({"entityId":"r1","field":"auth","pointer":"/a","value":"{{a}}"})",
                                with(kRequest, R"({"authJson":"{nope"})"));
  auto result = templates::apply(not_json);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "SERIALIZATION_ERROR");
  // Any string of a row may take a template.
  auto key_template =
      with_template(R"({"entityId":"r1","field":"headers","pointer":"/0/key","value":"{{a}}"})", request);
  ASSERT_OK(templates::apply(key_template));
  EXPECT_EQ(key_template.requests[0].headers[0].key, "{{a}}");
}

}  // namespace
}  // namespace ostrel::bus::workspace_bundle::testing
