#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/flow_authoring.hpp"
#include "ostrel/core/json.hpp"

namespace {

namespace json = ostrel::core::json;
namespace authoring = ostrel::bus::flow_authoring;
using ostrel::bus::FlowTextMap;

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// "" for success, else the error's message (the code).
template <class T>
std::string code_of(const ostrel::core::Result<T>& result) {
  return result ? std::string() : result.error().text();
}

TEST(FlowAuthoring, ApiArgumentRules) {
  struct Case {
    const char* arguments;
    bool allow_references;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"[]", true, "FLOW_ARGUMENTS_OBJECT_REQUIRED"},
      {R"({"method":"GET"})", true, "FLOW_UNKNOWN_ARGUMENT"},
      {R"({"url":5,"method":"GET"})", true, "FLOW_UNKNOWN_ARGUMENT"},
      {R"({})", false, ""},
      {R"({"url":{"$ref":"/inputs/url"}})", true, ""},
      {R"({"url":{"$ref":"/inputs/url"}})", false, "FLOW_API_ARGUMENT_TYPE"},
      {R"({"url":{"$ref":"/inputs/url","x":1}})", true, "FLOW_INVALID_REFERENCE"},
      {R"({"url":{"$ref":"/probe/x"}})", true, "FLOW_INVALID_REFERENCE"},
      {R"({"url":{"$ref":5}})", true, "FLOW_INVALID_REFERENCE"},
      {R"({"url":{"$ref":"/steps/"}})", true, ""},
      {R"({"url":"https://h/${/inputs/path}"})", false, ""},
      {R"({"url":5})", true, "FLOW_API_ARGUMENT_TYPE"},
      {R"({"body":null})", false, ""},
      {R"({"body":3})", true, "FLOW_API_ARGUMENT_TYPE"},
      {R"({"headers":[],"headersPatch":[]})", true, "FLOW_API_REPLACE_PATCH_CONFLICT"},
      {R"({"query":[],"queryPatch":[]})", true, "FLOW_API_REPLACE_PATCH_CONFLICT"},
      {R"({"headers":[],"queryPatch":[]})", false, ""},
      {R"({"headers":{}})", true, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"headers":{"$ref":"/inputs/h"}})", true, ""},
      {R"({"headers":{"$ref":"/inputs/h"}})", false, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"headers":[{"$ref":"/steps/a/output"}]})", true, ""},
      {R"({"headers":[{}]})", true, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"headers":["a"]})", true, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"headers":[{"key":"a","value":"b","enabled":true,"description":"d"}]})", false, ""},
      {R"({"headers":[{"key":"a","value":"b"}]})", false, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"headers":[{"key":"a","value":"b","enabled":"yes"}]})", false, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"query":[{"key":1,"value":"b","enabled":true}]})", false, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"headersPatch":[{"key":"a","enabled":true}]})", false, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"headersPatch":[{"key":"a","value":"b","enabled":true,"occurrence":0}]})", false, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"headersPatch":[{"key":"a","value":"b","enabled":true,"description":"d"}]})", false,
       "FLOW_API_PAIRS_REQUIRED"},
      {R"({"queryPatch":[{"key":"a","value":"b","enabled":true,"occurrence":0}]})", false, ""},
      {R"({"queryPatch":[{"key":"a","value":"b","enabled":true,"occurrence":-1}]})", false, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"queryPatch":[{"key":"a","value":"b","enabled":true,"occurrence":1.5}]})", false, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"queryPatch":[{"key":"a","value":"b","enabled":true,"occurrence":"1"}]})", false, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"queryPatch":[{"key":" \t","value":"b","enabled":true}]})", false, "FLOW_API_PATCH_KEY_REQUIRED"},
      {R"({"headersPatch":[{"key":"","value":"b","enabled":false}]})", false, "FLOW_API_PATCH_KEY_REQUIRED"},
      {R"({"headersPatch":[{"key":"","enabled":false}]})", false, "FLOW_API_PAIRS_REQUIRED"},
      {R"({"headersPatch":[{"key":{"$ref":"/inputs/k"},"value":"${/inputs/v}","enabled":{"$ref":"/inputs/e"}}]})", true,
       ""},
      {R"({"headersPatch":[{"key":{"$ref":"/inputs/k"},"value":"v","enabled":true}]})", false,
       "FLOW_API_PAIRS_REQUIRED"},
      {R"({"headers":[{"key":{"$ref":"/bad"},"value":"v","enabled":true}]})", true, "FLOW_INVALID_REFERENCE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(authoring::validate_api_arguments(parse(c.arguments), c.allow_references)), c.code)
        << c.arguments << (c.allow_references ? " (references allowed)" : "");
  }
}

TEST(FlowAuthoring, ApiReference) {
  EXPECT_EQ(authoring::api_reference(parse(R"({"$ref":"/inputs/a"})")).value_or(false), true);
  EXPECT_EQ(authoring::api_reference(parse(R"({"ref":"/inputs/a"})")).value_or(true), false);
  EXPECT_EQ(authoring::api_reference(parse(R"("${/inputs/a}")")).value_or(true), false);
  EXPECT_EQ(code_of(authoring::api_reference(parse(R"({"$ref":"inputs/a"})"))), "FLOW_INVALID_REFERENCE");
}

TEST(FlowAuthoring, ApplyApiArgumentsReplacesAndPatches) {
  const json::Value request = parse(R"({"workspaceId":"w","method":"GET","url":"https://old","body":"old",
      "bodyKind":"raw",
      "headers":[{"key":"Content-Type","value":"text/plain","enabled":true},{"key":"Accept","value":"*/*","enabled":true}],
      "query":[{"key":"a","value":"1","enabled":true},{"key":"a","value":"2","enabled":true}]})");
  const std::string a1 = R"({"key":"a","value":"1","enabled":true})";
  const std::string a2 = R"({"key":"a","value":"2","enabled":true})";
  struct Case {
    std::string arguments;
    std::string expected;  // the members that change
  };
  const std::vector<Case> cases = {
      {R"({"url":"https://new","body":null})", R"({"url":"https://new","body":null})"},
      {R"({"headers":[{"key":"X","value":"1","enabled":true,"description":"d"}]})",
       R"({"headers":[{"key":"X","value":"1","enabled":true,"description":"d"}]})"},
      {R"({"headersPatch":[{"key":"content-type","value":"application/json","enabled":true}]})",
       R"({"headers":[{"key":"Accept","value":"*/*","enabled":true},
                      {"key":"content-type","value":"application/json","enabled":true}]})"},
      {R"({"headersPatch":[{"key":"X","value":"1","enabled":true},{"key":"x","value":"2","enabled":true},
                           {"key":"ACCEPT","value":"","enabled":false}]})",
       R"({"headers":[{"key":"Content-Type","value":"text/plain","enabled":true},{"key":"x","value":"2","enabled":true}]})"},
      {R"({"queryPatch":[{"key":"a","value":"9","enabled":true,"occurrence":1}]})",
       "{\"query\":[" + a1 + R"(,{"key":"a","value":"9","enabled":true}]})"},
      {R"({"queryPatch":[{"key":"a","value":"","enabled":false},{"key":"a","value":"","enabled":false}]})",
       R"({"query":[]})"},
      {R"({"queryPatch":[{"key":"b","value":"3","enabled":true}]})",
       "{\"query\":[" + a1 + "," + a2 + R"(,{"key":"b","value":"3","enabled":true}]})"},
      {R"({"queryPatch":[{"key":"a","value":"x","enabled":true,"occurrence":2}]})",
       "{\"query\":[" + a1 + "," + a2 + R"(,{"key":"a","value":"x","enabled":true}]})"},
      {R"({"queryPatch":[{"key":"a","value":"x","enabled":false,"occurrence":2}]})", "{}"},
      {R"({"queryPatch":[{"key":"A","value":"x","enabled":false}]})", "{}"},
      {R"({"queryPatch":[{"key":"a","value":"x","enabled":true},{"key":"a","value":"y","enabled":true}]})",
       R"({"query":[{"key":"a","value":"x","enabled":true},{"key":"a","value":"y","enabled":true}]})"},
      // A later patch undoes an earlier removal of the same position.
      {R"({"queryPatch":[{"key":"a","value":"","enabled":false,"occurrence":0},
                         {"key":"a","value":"7","enabled":true,"occurrence":0}]})",
       "{\"query\":[" + std::string(R"({"key":"a","value":"7","enabled":true})") + "," + a2 + "]}"},
      // An occurrence picks its entry even when an earlier patch claimed it.
      {R"({"queryPatch":[{"key":"a","value":"5","enabled":true},{"key":"a","value":"","enabled":false,"occurrence":0}]})",
       "{\"query\":[" + a2 + "]}"},
  };
  for (const Case& c : cases) {
    json::Value changed = request;
    ASSERT_EQ(code_of(authoring::apply_api_arguments(changed, parse(c.arguments))), "") << c.arguments;
    json::Value expected = request;
    const json::Value changes = parse(c.expected);
    for (const json::Member& member : changes.as_object()) expected.insert(member.key, member.value);
    EXPECT_EQ(changed, expected) << c.arguments << "\n" << json::to_string(changed);
  }

  // A patched list must be an array in the request; a missing one counts as null.
  for (const char* target : {R"({"headers":"none"})", R"({"url":"u"})"}) {
    json::Value broken = parse(target);
    EXPECT_EQ(code_of(authoring::apply_api_arguments(broken, parse(R"({"headersPatch":[]})"))),
              "FLOW_API_PAIRS_REQUIRED")
        << target;
  }
  // References are resolved before execution: one left over is a wrong type.
  json::Value unresolved = request;
  EXPECT_EQ(code_of(authoring::apply_api_arguments(unresolved, parse(R"({"url":{"$ref":"/inputs/u"}})"))),
            "FLOW_API_ARGUMENT_TYPE");
}

TEST(FlowAuthoring, SqlArgument) {
  struct Case {
    const char* arguments;
    const char* driver;
    const char* code;
  };
  const std::vector<Case> cases = {
      {R"({})", "sqlite", "FLOW_SQL_REQUIRED"},
      {R"({"sql":" \n "})", "sqlite", "FLOW_SQL_REQUIRED"},
      {R"({"sql":5})", "sqlite", "FLOW_SQL_REQUIRED"},
      {R"({"sql":{"ref":"/inputs/q"}})", "sqlite", "FLOW_SQL_REQUIRED"},
      {R"({"sql":{"$ref":"/inputs/q"}})", "sqlite", ""},
      {R"({"sql":"SELECT * FROM t WHERE id = ${/inputs/id}"})", "postgres", ""},
      {R"({"sql":"SELECT ${/inputs/a; SELECT 1"})", "postgres", "FLOW_INVALID_INTERPOLATION"},
      {R"({"sql":"SELECT 1; SELECT 2"})", "sqlite", "FLOW_SQL_SINGLE_STATEMENT_REQUIRED"},
      {R"({"sql":"${/inputs/a};${/inputs/b}"})", "", "FLOW_SQL_SINGLE_STATEMENT_REQUIRED"},
      // The semicolon inside the interpolation is not part of the checked text.
      {R"({"sql":"SELECT x FROM t WHERE a = '${/inputs/a;b}';"})", "mysql", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(authoring::validate_sql_argument(parse(c.arguments), c.driver)), c.code) << c.arguments;
  }
  // The splitter's own error comes back unchanged.
  auto split = authoring::validate_sql_argument(parse(R"({"sql":"SELECT '/*!'"})"), "mysql");
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().code(), "UNSUPPORTED_OPERATION");
}

TEST(FlowAuthoring, SshInputs) {
  struct Case {
    const char* arguments;
    std::vector<std::string> declared;
    FlowTextMap defaults;
    bool allow_references;
    const char* code;
    FlowTextMap expected;
  };
  const std::vector<Case> cases = {
      {R"({})", {"host"}, {}, true, "FLOW_SSH_INPUT_REQUIRED", {}},
      {R"({})", {"HOST"}, {{"host", "h1"}}, false, "", {{"HOST", "h1"}}},
      {R"({"inputs":{"host":"  "}})", {"host"}, {}, false, "FLOW_SSH_INPUT_REQUIRED", {}},
      {R"({"inputs":{"host":"  "}})", {"host"}, {{"host", "h1"}}, false, "FLOW_SSH_INPUT_REQUIRED", {}},
      {R"({"inputs":{"host":null}})", {"host"}, {}, false, "", {{"host", "null"}}},
      {R"({"inputs":[]})", {}, {}, true, "FLOW_INPUTS_OBJECT_REQUIRED", {}},
      {R"({"inputs":{"$ref":"/inputs/all"}})", {"host"}, {}, true, "", {}},
      {R"({"inputs":{"$ref":"/inputs/all"}})", {"host"}, {}, false, "FLOW_SSH_INPUT_REQUIRED", {}},
      {R"({"inputs":{"host":"a","port":22,"extra":{"y":[1],"x":true}}})",
       {"host", "port"},
       {{"port", "2222"}, {"user", "root"}},
       false,
       "",
       {{"extra", R"({"x":true,"y":[1]})"}, {"host", "a"}, {"port", "22"}}},
      {R"({"inputs":{"host":{"$ref":"/inputs/h"}}})", {"host"}, {}, true, "", {{"host", R"({"$ref":"/inputs/h"})"}}},
  };
  for (const Case& c : cases) {
    auto result = authoring::ssh_inputs(parse(c.arguments), c.declared, c.defaults, c.allow_references);
    EXPECT_EQ(code_of(result), c.code) << c.arguments;
    if (result) {
      EXPECT_EQ(*result, c.expected) << c.arguments;
    }
  }
}

TEST(FlowAuthoring, SensitiveBinding) {
  struct Case {
    const char* value;
    bool sensitive;
  };
  const std::vector<Case> cases = {
      {R"("${/inputs/password}")", true},
      {R"("x ${/inputs/region} y ${/steps/login/output/token}")", true},
      {R"("${/steps/token/output}")", true},
      {R"("${/steps/fetch/output/body}")", false},
      {R"("${/secret/x}")", true},
      {R"("${password}")", false},
      {R"("${/inputs/pass")", false},
      {R"("${/inputs/region} ${/inputs/pass")", false},
      {R"("password")", false},
      {R"({"$ref":"/inputs/api_key"})", true},
      {R"({"$ref":"/inputs/a~1secret"})", true},
      {R"({"$ref":"/inputs/region"})", false},
      {R"({"$ref":5})", false},
      {R"({"password":"x"})", false},
      {"5", false},
  };
  for (const Case& c : cases) EXPECT_EQ(authoring::sensitive_binding(parse(c.value)), c.sensitive) << c.value;
}

TEST(FlowAuthoring, SecretLeavesAndDiagnosticsScrubbing) {
  std::vector<std::string> leaves;
  authoring::secret_leaves(parse(R"({"b":[1.50,null,"s"],"a":true})"), leaves);
  EXPECT_EQ(leaves, (std::vector<std::string>{"true", "1.50", "s"}));

  json::Value diagnostics =
      parse(R"({"message":"token abc123 failed","abc123":["abc123",123,{"k":"xabc123x"}],"n":123})");
  authoring::scrub_diagnostics(diagnostics, std::vector<std::string>{"abc123", "", "123"});
  EXPECT_EQ(diagnostics, parse(R"({"message":"token <redacted> failed",
                                   "abc123":["<redacted>",123,{"k":"x<redacted>x"}],"n":123})"));
}

}  // namespace
