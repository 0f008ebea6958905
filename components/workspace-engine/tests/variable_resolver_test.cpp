/*
 * Checks how {{name}} placeholders in texts and JSON documents are replaced. The first tests build
 * a resolver straight from a map; the fixture's tests let the service build it from stored
 * workspace variables, an environment's variables and temporary script values. SetUp stores one
 * set of variables that the fixture's tests share, so a value changed there changes expectations
 * in several of them. Error texts are compared word for word.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel/workspace/variable_resolver.hpp"
#include "support.hpp"

namespace ostrel::workspace {
namespace {

WorkspaceVariableResolver resolver_of(std::initializer_list<std::pair<const char*, const char*>> values) {
  VariableValues map;
  for (const auto& [k, v] : values) map.emplace(k, v);
  return WorkspaceVariableResolver(std::move(map), {});
}

TEST(VariableResolve, Texts) {
  struct Case {
    std::string input;
    std::string output;  // empty with error set: fails
    std::string error;
  };
  // The value of nested is itself a placeholder for an undefined name, so its case succeeds only
  // if replaced text is not scanned again.
  const auto r = resolver_of({{"base", "beta"}, {"a", "x"}, {"nested", "{{b}}"}, {"sp ace", "s"}, {"\u00e9", "e"}});
  // Names are trimmed, Unicode spaces included, but inner spaces and letter case count. A blank
  // name gives bare braces, and an unclosed placeholder stays as text. In {{{a}} the name starts
  // after the first two braces and is "{a"; in {{a}}} the first two closing braces end it, which
  // leaves "x}".
  const Case cases[] = {
      {"/{{ base }}/items", "/beta/items", ""},
      {"{{}}", "{{}}", ""},
      {"{{ \t }}", "{{}}", ""},
      {"a {{open", "a {{open", ""},
      {"{{a}} and {{open", "x and {{open", ""},
      {"{{a}}}", "x}", ""},
      {"{{{a}}", "", "unresolved variable: {a"},
      {"{{nested}}", "{{b}}", ""},
      {"{{A}}", "", "unresolved variable: A"},
      {"{{\u00a0sp ace\u2003}}", "s", ""},
      {"{{\u00e9}}{{a}}", "ex", ""},
      {"", "", ""},
      {"no braces } { here", "no braces } { here", ""},
      {"{{ missing }} then {{a}}", "", "unresolved variable: missing"},
  };
  for (const auto& c : cases) {
    auto out = r.resolve(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.input << ": " << out.error().message();
      EXPECT_EQ(*out, c.output) << c.input;
    } else {
      ASSERT_FALSE(out) << c.input;
      EXPECT_EQ(out.error().kind(), ErrorKind::Validation);
      EXPECT_EQ(out.error().text(), c.error);
    }
  }
  EXPECT_EQ(WorkspaceVariableResolver().resolve("").value(), "");
}

TEST(VariableResolve, JsonDocuments) {
  const auto r = resolver_of({{"x", "1"}, {"q", "say \"hi\"\n"}});
  // Keys come back sorted and are not resolved, so "{{x}}" survives as a key, while 1.50 keeps its
  // spelling.
  EXPECT_EQ(r.resolve_json(R"({"b": "{{x}}", "a": 1.50, "{{x}}": true})").value(),
            R"({"a":1.50,"b":"1","{{x}}":true})");
  // Numbers pass through as text: the 30-digit integer would lose digits as a double. The quotes
  // and newline from q must be escaped again in the output.
  EXPECT_EQ(r.resolve_json(R"([1e3, -0, 123456789012345678901234567890, null, "{{q}}"])").value(),
            R"([1e3,-0,123456789012345678901234567890,null,"say \"hi\"\n"])");
  EXPECT_EQ(r.resolve_json(R"({"k": "first", "k": "{{x}}"})").value(), R"({"k":"1"})");
  // A resolved string stays a JSON string: the result is "1" with quotes, not the number 1.
  EXPECT_EQ(r.resolve_json(R"( "{{ x }}" )").value(), R"("1")");

  // The first failing string in key order ends the walk.
  auto failing = r.resolve_json(R"({"z": "{{late}}", "a": ["{{early}}"]})");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "unresolved variable: early");

  // The last input is well-formed JSON, 200 arrays deep, so its refusal shows a limit on nesting.
  for (std::string bad : {std::string(), std::string("{} {}"), std::string("\xEF\xBB\xBF{}"), std::string("[1,]"),
                          std::string(200, '[') + std::string(200, ']')}) {
    auto parsed = r.resolve_json(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Serialization) << bad;
  }
}

class VariableResolverTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto ws_secret = input("token_b", "workspace-secret");
    ws_secret.is_secret = true;
    auto ws_empty_secret = input("empty", "");
    ws_empty_secret.is_secret = true;
    auto disabled = input("off", "hidden");
    disabled.is_enabled = false;
    // Neither password nor ref is marked secret here, yet the merge test expects both values among
    // the secret ones.
    set_workspace_variables(
        main_id, {input("base", "https://workspace"), input("shared", "workspace"), ws_secret, ws_empty_secret,
                  disabled, input("password", "pw-by-name"), input("ref", "@ostrel-secret:abc")});
    env = add_environment(main_id, "Env");
    auto env_disabled = input("base", "https://disabled");
    env_disabled.is_enabled = false;
    set_environment_variables(main_id, env, {input("shared", "environment"), env_disabled});
  }
  std::string env;
};

TEST_F(VariableResolverTest, MergesWorkspaceEnvironmentAndTemporaryValues) {
  // The entry with false as its third field is ignored, so shared keeps the environment's value.
  std::vector<ScriptVariable> temporary = {
      {"token_b", "temporary-secret", true},
      {"fresh", "temp", true},
      {"shared", "not used", false},
  };
  ASSERT_OK_AND_ASSIGN(auto resolver, service->variable_resolver(main_id, env, temporary));
  const auto& values = resolver.values();
  EXPECT_EQ(values.at("shared"), "environment");
  EXPECT_EQ(values.at("base"), "https://workspace");  // the environment's copy is disabled
  EXPECT_EQ(values.at("token_b"), "temporary-secret");
  EXPECT_EQ(values.at("fresh"), "temp");
  EXPECT_FALSE(values.contains("off"));
  EXPECT_EQ(values.at("ref"), "@ostrel-secret:abc");

  // Sorted because the order of the list is not part of the check. The replaced "workspace-secret"
  // and the empty secret must both be absent.
  auto secrets = resolver.secret_values();
  std::sort(secrets.begin(), secrets.end());
  EXPECT_EQ(secrets, (std::vector<std::string>{"@ostrel-secret:abc", "pw-by-name", "temporary-secret"}));
  EXPECT_EQ(resolver.resolve("{{base}}/{{shared}}?t={{token_b}}&r={{ref}}").value(),
            "https://workspace/environment?t=temporary-secret&r=@ostrel-secret:abc");
  EXPECT_EQ(resolver.resolve("{{Token_b}}").error().text(), "unresolved variable: Token_b");
}

TEST_F(VariableResolverTest, BlankEnvironmentMeansNone) {
  for (std::optional<std::string_view> id : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                             std::optional<std::string_view>(" \t")}) {
    ASSERT_OK_AND_ASSIGN(auto resolver, service->variable_resolver(main_id, id, {}));
    EXPECT_EQ(resolver.values().at("shared"), "workspace");
  }
  // A blank id means no environment, but any other id is used untrimmed, so one leading space
  // makes a real id unknown.
  auto padded = service->variable_resolver(main_id, " " + env, {});
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(padded.error().text(), "workspace environment");

  std::string other = add_workspace("Other");
  std::string foreign = add_environment(other, "Foreign");
  // An environment of another workspace gives the same error as one that does not exist.
  EXPECT_EQ(service->variable_resolver(main_id, foreign, {}).error().text(), "workspace environment");
  EXPECT_EQ(service->variable_resolver("nowhere", std::nullopt, {}).error().text(), "workspace");
}

TEST_F(VariableResolverTest, ShortFormResolvesOneTextAndWritesNothing) {
  EXPECT_EQ(service->resolve_variables(main_id, env, "{{shared}}").value(), "environment");
  EXPECT_EQ(service->resolve_variables(main_id, env, "").value(), "");
  // The environment is checked even when the text is empty and there is nothing to resolve.
  EXPECT_EQ(service->resolve_variables(main_id, "missing", "").error().text(), "workspace environment");
  EXPECT_EQ(service->resolve_variables(main_id, std::nullopt, "{{nope}}").error().text(), "unresolved variable: nope");
  // No read transaction was left open: a write commits at once.
  ASSERT_OK_AND_ASSIGN(auto tx, db->begin_immediate());
  ASSERT_OK(write_setting_on(*tx, "probe", "1"));
  ASSERT_OK(tx.commit());
}

}  // namespace
}  // namespace ostrel::workspace
