/*
 * Reads and writes script variables through the record's own serialize, deserialize and
 * deserialize_list. Reader failures arrive here as a core error, so they are checked by its kind
 * and by a piece of its text.
 */
#include <gtest/gtest.h>

#include "ostrel/core/models/script.hpp"

namespace ostrel::core::models {
namespace {

TEST(ScriptVariableRecord, WritesKeysInDeclaredOrder) {
  EXPECT_EQ((ScriptVariable{"a\"b", "v", true}).serialize(), R"({"key":"a\"b","value":"v","enabled":true})");
}

TEST(ScriptVariableRecord, Reads) {
  // Keys may come in any order, and the unknown timeoutMs is skipped with its array value. The
  // array form below fills key, value and enabled by position, and a list may mix both forms.
  EXPECT_EQ(ScriptVariable::deserialize(R"({"enabled":false,"value":"v","key":"k","timeoutMs":[1]})").value(),
            (ScriptVariable{"k", "v", false}));
  EXPECT_EQ(ScriptVariable::deserialize(R"(["k","v",true])").value(), (ScriptVariable{"k", "v", true}));
  EXPECT_EQ(ScriptVariable::deserialize_list(R"([{"key":"a","value":"1","enabled":true},["b","2",false]])").value(),
            (std::vector<ScriptVariable>{{"a", "1", true}, {"b", "2", false}}));

  struct Case {
    std::string text;
    std::string needle;  // part of the error text
  };
  const Case cases[] = {
      {R"({"key":"k","value":"v"})", "missing field `enabled`"},
      {R"({"key":"k","key":"j","value":"v","enabled":true})", "duplicate field `key`"},
      {R"({"key":"k","value":1,"enabled":true})", "invalid type: integer `1`, expected a string"},
      {R"("text")", "expected struct ScriptVariable"},
      {R"(["k","v"])", "invalid length 2"},
      {R"({"key":"k","value":"v","enabled":null})", "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto r = ScriptVariable::deserialize(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization) << c.text;
    // The needle need not be the whole text: "invalid length 2", for example, is only looked for
    // somewhere in it.
    EXPECT_NE(r.error().text().find(c.needle), std::string::npos) << c.text << " -> " << r.error().text();
  }
  // A single object is not taken as a list of one.
  EXPECT_FALSE(ScriptVariable::deserialize_list(R"({"key":"k","value":"v","enabled":true})"));
}

}  // namespace
}  // namespace ostrel::core::models
