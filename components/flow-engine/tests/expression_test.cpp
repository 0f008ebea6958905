#include "ostrel/flow/expression.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel_build_paths.hpp"
#include "test_support.hpp"

namespace ostrel::flow {
namespace {

namespace json = core::json;
using core::models::flow::FlowOperator;
using core::models::flow::FlowPredicate;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().to_string();
  return v ? std::move(*v) : json::Value();
}

// The result's canonical text, or the error's message.
std::string outcome(const core::Result<json::Value>& r) { return r ? json::to_canonical_string(*r) : r.error().text(); }

const json::Value& context() {
  static const json::Value ctx = parse(R"({
    "inputs": {"n": 3, "obj": {"b": 1, "a": 2}, "list": [10, 20], "price": 1.50, "big": 1e400,
               "a/b": "slash", "a~b": "tilde", "~2": "odd", "s": "text", "nil": null, "": "empty key"},
    "steps": {"fetch": {"status": 200, "items": [{"id": "x"}]}}
  })");
  return ctx;
}

// ---------------------------------------------------------------- lookup and resolve

TEST(FlowExpression, ResolvesReferences) {
  struct Case {
    const char* value;
    const char* expected;  // canonical JSON text, or the error code
  };
  const Case cases[] = {
      {R"("${/inputs/n}")", R"("3")"},
      {R"({"$ref": "/inputs/n"})", "3"},
      {R"("n=${/inputs/n}, a=${/inputs/obj/a}")", R"("n=3, a=2")"},
      {R"("${/inputs/obj}")", R"("{\"a\":2,\"b\":1}")"},
      {R"({"$ref": "/inputs/obj"})", R"({"a":2,"b":1})"},
      {R"({"$ref": "/inputs/list/1"})", "20"},
      {R"({"$ref": "/inputs/price"})", "1.50"},
      {R"("p=${/inputs/price} ${/inputs/nil} ${/inputs/list}")", R"("p=1.50 null [10,20]")"},
      {R"("${/steps/fetch/items/0/id}")", R"("x")"},
      {R"({"$ref": "/inputs/a~1b"})", R"("slash")"},
      {R"({"$ref": "/inputs/a~0b"})", R"("tilde")"},
      {R"("}{ $ { ${/inputs/n}}")", R"("}{ $ { 3}")"},
      {R"({"k": ["${/inputs/n}", {"$ref": "/inputs/n"}, 1e1, true, null], "${/inputs/n}": 1})",
       R"({"${/inputs/n}":1,"k":["3",3,1e1,true,null]})"},
      {R"({"$ref": "/inputs/list/01"})", "FLOW_MISSING_REFERENCE"},
      {R"({"$ref": "/inputs/list/2"})", "FLOW_MISSING_REFERENCE"},
      {R"("${/inputs/absent}")", "FLOW_MISSING_REFERENCE"},
      {R"("${inputs/n}")", "FLOW_INVALID_REFERENCE"},
      {R"("${}")", "FLOW_INVALID_REFERENCE"},
      {R"("x ${/inputs/n")", "FLOW_INVALID_REFERENCE"},
      {R"({"$ref": "/inputs/n", "x": 1})", "FLOW_INVALID_REFERENCE"},
      {R"({"$ref": 5})", "FLOW_INVALID_REFERENCE"},
      {R"({"$ref": ""})", "FLOW_INVALID_REFERENCE"},
      {R"(["ok", {"$ref": 5}])", "FLOW_INVALID_REFERENCE"},
      {R"(["${/inputs/absent}", "${bad}"])", "FLOW_MISSING_REFERENCE"},
  };
  for (const Case& c : cases) {
    const json::Value value = parse(c.value);
    const json::Value before = value;
    EXPECT_EQ(outcome(expression::resolve(value, context())), c.expected) << c.value;
    EXPECT_EQ(value, before);
  }
}

TEST(FlowExpression, LookupFollowsPointerRules) {
  struct Case {
    const char* pointer;
    const char* expected;
  };
  const Case cases[] = {
      {"/inputs/list/0", "10"},
      {"/inputs/", R"("empty key")"},
      {"/inputs/~2", R"("odd")"},  // an unknown escape is literal text here
      {"/inputs/list/-", "FLOW_MISSING_REFERENCE"},
      {"/inputs/list/+1", "FLOW_MISSING_REFERENCE"},
      {"/inputs/list/99999999999999999999999", "FLOW_MISSING_REFERENCE"},
      {"/inputs/s/0", "FLOW_MISSING_REFERENCE"},  // strings are not indexed
      {"/inputs/n/0", "FLOW_MISSING_REFERENCE"},
      {"/inputs/nil/x", "FLOW_MISSING_REFERENCE"},
      {"/inputs/obj/a/", "FLOW_MISSING_REFERENCE"},
      {"", "FLOW_INVALID_REFERENCE"},
      {"inputs", "FLOW_INVALID_REFERENCE"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(expression::lookup(c.pointer, context())), c.expected) << c.pointer;
  const auto error = expression::lookup("/nothing", context());
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind(), core::ErrorKind::Validation);
}

// Debian's python3-json-pointer (the system interpreter's module) as an independent reading
// of the pointer rules. Left out: "-", tokens applied to strings (it indexes them) and
// leading zeros (its release reads "01" as 1); the table above covers those.
TEST(FlowExpression, LookupAgreesWithPythonJsonPointer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": {"b": [1, 2.50, {"c": null}]}})", "/a/b/1"},
      {R"({"a": {"b": [1, 2.50, {"c": null}]}})", "/a/b/2/c"},
      {R"({"a": {"b": [1, 2.50, {"c": null}]}})", "/a/b/3"},
      {R"({"a": {"b": [1, 2.50, {"c": null}]}})", "/a/b/x"},
      {R"({"a": {"b": [1, 2.50, {"c": null}]}})", "/a"},
      {R"({"a/b": 1, "m~n": 2, "~1": 3, "/": 4})", "/a~1b"},
      {R"({"a/b": 1, "m~n": 2, "~1": 3, "/": 4})", "/m~0n"},
      {R"({"a/b": 1, "m~n": 2, "~1": 3, "/": 4})", "/~01"},
      {R"({"a/b": 1, "m~n": 2, "~1": 3, "/": 4})", "/~1"},
      {R"({"a/b": 1, "m~n": 2, "~1": 3, "/": 4})", "/a/b"},
      {R"({"": {"": 7}, " ": 8})", "/"},
      {R"({"": {"": 7}, " ": 8})", "//"},
      {R"({"": {"": 7}, " ": 8})", "/ "},
      {R"({"é": {"z": 1, "a": [true, false]}, "E": 1e3})", "/é"},
      {R"({"é": {"z": 1, "a": [true, false]}, "E": 1e3})", "/E"},
      {R"({"é": {"z": 1, "a": [true, false]}, "E": 1e3})", "/E/0"},
      {R"({"x": [[0, [1, [2]]]]})", "/x/0/1/1/0"},
      {R"({"x": [[0, [1, [2]]]]})", "/x/0/1/1/1"},
      {R"({"x": [[0, [1, [2]]]]})", "/x/10"},
      {R"({"x": {"1": "one"}, "n": null})", "/x/1"},
      {R"({"x": {"1": "one"}, "n": null})", "/n/a"},
      {R"({"x": {"1": "one"}, "n": null})", "/n"},
  };
  if (storage::testing::run_command("/usr/bin/python3 -c 'import jsonpointer' 2>&1").exit_code != 0)
    GTEST_FAIL() << "python3-json-pointer is required";

  json::Value table = json::Value::array();
  for (const auto& [document, pointer] : cases) {
    json::Array pair;
    pair.push_back(json::Value(document));
    pair.push_back(json::Value(pointer));
    table.push_back(json::Value(std::move(pair)));
  }
  storage::testing::TempDir dir;
  { std::ofstream(dir / "cases.json") << json::to_string(table); }
  const auto script = std::filesystem::path(OSTREL_TEST_DATA_DIR) / "json_pointer_oracle.py";
  const auto result = storage::testing::run_command("/usr/bin/python3 " + storage::testing::quote(script.string()) +
                                                    " " + storage::testing::quote((dir / "cases.json").string()));
  ASSERT_EQ(result.exit_code, 0) << result.output;
  std::istringstream lines(result.output);
  for (const auto& [document, pointer] : cases) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << result.output;
    const auto found = expression::lookup(pointer, parse(document));
    const std::string ours = found ? json::to_canonical_string(*found) : "missing";
    if (!found) {
      EXPECT_EQ(found.error().text(), "FLOW_MISSING_REFERENCE") << pointer;
    }
    EXPECT_EQ(ours, expected) << document << " " << pointer;
  }
}

TEST(FlowExpression, TextOfValues) {
  EXPECT_EQ(expression::text_value(json::Value("a \"b\"")), "a \"b\"");
  EXPECT_EQ(expression::text_value(parse("1e1")), "1e1");
  EXPECT_EQ(expression::text_value(json::Value()), "null");
  EXPECT_EQ(expression::text_value(json::Value(false)), "false");
  json::Value ordered = json::Value::ordered_object();
  ordered.insert("z", json::Value(1));
  ordered.insert("a", parse(R"([1.0, "x"])"));
  EXPECT_EQ(expression::text_value(ordered), R"({"a":[1.0,"x"],"z":1})");
}

// ---------------------------------------------------------------- predicates

TEST(FlowExpression, EvaluatesPredicates) {
  struct Case {
    const char* left;
    FlowOperator op;
    const char* right;
    const char* expected;  // "true", "false" or the error code
  };
  using enum FlowOperator;
  const Case cases[] = {
      {"1", Eq, "1.0", "false"},
      {"10", Eq, "1e1", "false"},
      {"1", Eq, "1", "true"},
      {R"("1")", Eq, "1", "false"},
      {"null", Eq, "null", "true"},
      {R"({"a": [1, {"b": true}]})", Eq, R"({"a": [1, {"b": true}]})", "true"},
      {"[1, 2]", Eq, "[1]", "false"},
      {R"({"$ref": "/inputs/n"})", Eq, "3", "true"},
      {R"("${/inputs/n}")", Eq, "3", "false"},
      {R"("${/inputs/n}")", Eq, R"("3")", "true"},
      {"null", Ne, "false", "true"},
      {R"("a")", Ne, R"("a")", "false"},
      {"2", Gt, "1.5", "true"},
      {"1.50", Ge, "1.5", "true"},
      {"1", Gt, "1.0", "false"},
      {"-1e2", Lt, "-99", "true"},
      {"3", Le, "2", "false"},
      {R"({"$ref": "/inputs/price"})", Le, "1.5", "true"},
      {R"("5")", Gt, "1", "FLOW_EXPECTED_NUMBER"},
      {"1", Gt, R"("5")", "FLOW_EXPECTED_NUMBER"},
      {R"("${/inputs/n}")", Gt, "1", "FLOW_EXPECTED_NUMBER"},
      {"1e400", Gt, "1", "FLOW_EXPECTED_NUMBER"},
      {"1", Lt, R"({"$ref": "/inputs/big"})", "FLOW_EXPECTED_NUMBER"},
      {"null", Ge, "null", "FLOW_EXPECTED_NUMBER"},
      {"1", In, "[]", "false"},
      {"1", In, R"("1")", "FLOW_EXPECTED_ARRAY"},
      {R"({"a": 1})", In, R"([2, {"a": 1}])", "true"},
      {"1", In, R"(["1", 1.0])", "false"},
      {"20", In, R"({"$ref": "/inputs/list"})", "true"},
      {R"("${/inputs/absent}")", Eq, R"("${bad}")", "FLOW_MISSING_REFERENCE"},
      {"1", Eq, R"("${bad}")", "FLOW_INVALID_REFERENCE"},
  };
  for (const Case& c : cases) {
    const FlowPredicate p{parse(c.left), c.op, parse(c.right)};
    const auto r = expression::predicate(p, context());
    const std::string got = r ? (*r ? "true" : "false") : r.error().text();
    EXPECT_EQ(got, c.expected) << c.left << " " << core::models::flow::wire_name(c.op) << " " << c.right;
  }
}

// ---------------------------------------------------------------- references and redaction

TEST(FlowExpression, RecognisesReferences) {
  struct Case {
    const char* value;
    bool expected;
  };
  const Case cases[] = {
      {R"("Bearer ${/inputs/token}")", true},
      {R"("${/}")", true},
      {R"("${/inputs/a}")", true},
      {R"({"$ref": "/inputs/a"})", true},
      {R"("Bearer ")", false},
      {R"("bearer ${/inputs/token}")", false},
      {R"("Bearer  ${/inputs/token}")", false},
      {R"("x${/inputs/a}")", false},
      {R"("${/inputs/a} ")", false},
      {R"("${/inputs/a}${/inputs/b}")", false},
      {R"("${inputs/a}")", false},
      {R"({"$ref": ""})", false},
      {R"({"$ref": "inputs"})", false},
      {R"({"$ref": "/inputs", "x": 1})", false},
      {R"({"$ref": 1})", false},
      {"null", false},
  };
  for (const Case& c : cases) EXPECT_EQ(expression::is_reference(parse(c.value)), c.expected) << c.value;
}

TEST(FlowExpression, RedactsSecretLookingValues) {
  struct Case {
    const char* value;
    bool keep_references;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"password": {"a": 1}, "name": "x"})", false, R"({"name":"x","password":"<redacted>"})"},
      {R"({"key": "Authorization", "value": "abc", "note": "n"})", false,
       R"({"key":"Authorization","note":"n","value":"<redacted>"})"},
      {R"({"type": "api-key", "key": "X-Plain", "value": "abc"})", false,
       R"({"key":"X-Plain","type":"api-key","value":"<redacted>"})"},
      {R"({"key": "plain", "value": "abc"})", false, R"({"key":"plain","value":"abc"})"},
      {R"({"body": "{ \"token\" : \"t\", \"b\": 1.50, \"a\": [1] }"})", false,
       R"({"body":"{\"a\":[1],\"b\":1.50,\"token\":\"<redacted>\"}"})"},
      {R"({"body": "{ \"b\" : 1,  \"a\": 2 }"})", false, R"({"body":"{ \"b\" : 1,  \"a\": 2 }"})"},
      {R"({"note": "my password is hunter2"})", false, R"({"note":"<redacted>"})"},
      {R"(["\"password\"", "12", "plain"])", false, R"(["\"password\"","12","plain"])"},
      {R"({"list": [{"apiToken": 5}, 1]})", false, R"({"list":[{"apiToken":"<redacted>"},1]})"},
      {R"({"authorization": "Bearer ${/inputs/t}", "token": {"$ref": "/inputs/t"}})", true,
       R"({"authorization":"Bearer ${/inputs/t}","token":{"$ref":"/inputs/t"}})"},
      {R"({"authorization": "Bearer ${/inputs/t}", "token": {"$ref": "/inputs/t"}})", false,
       R"({"authorization":"<redacted>","token":"<redacted>"})"},
      {R"({"authorization": "Bearer x ${/inputs/t}"})", true, R"({"authorization":"<redacted>"})"},
      {R"({"key": "secret", "value": "${/inputs/s}"})", true, R"({"key":"secret","value":"${/inputs/s}"})"},
      {R"({"body": "{\"token\": \"${/inputs/t}\"}"})", true, R"({"body":"{\"token\": \"${/inputs/t}\"}"})"},
      {R"({"body": "{\"token\": \"${/inputs/t}\"}"})", false, R"({"body":"{\"token\":\"<redacted>\"}"})"},
      {"12", false, "12"},
      // Names by the one rule of every export: a secret word with words after it, and the words
      // that name a property of the secret or count it.
      {R"({"X_AUTH": "hx-1", "client_secret_prod": "csp-1", "PASSWORD_DB": 5, "jwt": "j"})", false,
       R"({"PASSWORD_DB":"<redacted>","X_AUTH":"<redacted>","client_secret_prod":"<redacted>","jwt":"<redacted>"})"},
      {R"({"max_tokens": 100, "token_type": "bearer", "password_hint": "first pet", "tokens_used": 7})", false,
       R"({"max_tokens":100,"password_hint":"first pet","token_type":"bearer","tokens_used":7})"},
      {R"({"key": "X_AUTH", "value": "hx-2"})", false, R"({"key":"X_AUTH","value":"<redacted>"})"},
      {R"({"key": "max_tokens", "value": "100"})", false, R"({"key":"max_tokens","value":"100"})"},
      // A weak name by its value; the secret forms of any other text.
      {R"({"keyboard": "Enter", "passcode_hint": "x", "key": "qXvTbRkWmZpLsYdF"})", false,
       R"({"key":"<redacted>","keyboard":"Enter","passcode_hint":"x"})"},
      {R"({"note": "sign with -----BEGIN PRIVATE KEY-----\nMIIflow1\n-----END PRIVATE KEY-----"})", false,
       R"({"note":"sign with <redacted>\n<redacted>\n<redacted>"})"},
  };
  for (const Case& c : cases) {
    json::Value v = parse(c.value);
    expression::redact_inner(v, c.keep_references);
    EXPECT_EQ(json::to_canonical_string(v), c.expected) << c.value << " keep=" << c.keep_references;
  }
  json::Value v = parse(R"({"token": "${/inputs/t}"})");
  expression::redact(v);
  EXPECT_EQ(json::to_canonical_string(v), R"({"token":"<redacted>"})");
}

TEST(FlowExpression, RedactsDefinitionsKeepingInputEntries) {
  json::Value definition = parse(R"({
    "name": "deploy",
    "inputs": [{"name": "apiToken", "type": "string", "secret": true, "default": "literal"},
               {"name": "password", "type": "json", "default": {"token": "t", "auth": "${/inputs/x}"}},
               "bare"],
    "steps": [{"id": "s", "arguments": {"token": "plain text", "auth": {"$ref": "/inputs/apiToken"},
                                          "password": "${/inputs/password}"}}]
  })");
  expression::redact_definition(definition);
  EXPECT_EQ(json::to_canonical_string(definition), json::to_canonical_string(parse(R"({
    "name": "deploy",
    "inputs": [{"name": "apiToken", "type": "string", "secret": true, "default": "literal"},
               {"name": "password", "type": "json", "default": {"token": "<redacted>", "auth": "${/inputs/x}"}},
               "bare"],
    "steps": [{"id": "s", "arguments": {"token": "<redacted>", "auth": {"$ref": "/inputs/apiToken"},
                                          "password": "${/inputs/password}"}}]
  })")));
}

TEST(FlowExpression, InvalidBuildsCodedValidationErrors) {
  const core::AppError e = expression::invalid("FLOW_SOMETHING");
  EXPECT_EQ(e.kind(), core::ErrorKind::Validation);
  EXPECT_EQ(e.text(), "FLOW_SOMETHING");
}

}  // namespace
}  // namespace ostrel::flow
