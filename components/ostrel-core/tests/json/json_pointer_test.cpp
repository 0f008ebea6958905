// JSON pointers, checked against nlohmann's json_pointer on the same document.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "ostrel/core/json.hpp"
#include "ostrel/core/json_pointer.hpp"

namespace json = ostrel::core::json;

namespace {

TEST(JsonPointerTest, ResolvesLikeTheReference) {
  // Packs awkward tokens into one text: "b/c" and "d~e" need escapes in a pointer, one key is
  // empty, and "0" is an object key that looks like an array index.
  const std::string document = R"({"a":{"b/c":[10,{"d~e":"x"}],"":"empty"},"0":"zero","list":[[1]]})";
  auto ours = json::parse(document);
  ASSERT_TRUE(ours);
  const auto theirs = nlohmann::json::parse(document);
  const char* pointers[] = {"",          "/a",    "/a/b~1c",   "/a/b~1c/0",  "/a/b~1c/1/d~0e",
                            "/a/",       "/0",    "/list/0/0", "/a/b~1c/2",  "/a/b~1c/01",
                            "/a/b~1c/-", "/nope", "/a/b~1c/x", "/list/0/0/0"};
  for (const char* pointer : pointers) {
    const json::Value* found = json::resolve_pointer(*ours, pointer);
    const nlohmann::json::json_pointer reference(pointer);
    // The reference decides which pointers must resolve, so a new entry in the list needs no
    // expected result beside it.
    if (theirs.contains(reference)) {
      ASSERT_NE(found, nullptr) << pointer;
      // Reparsing the found value lets both sides compare as nlohmann values.
      EXPECT_EQ(nlohmann::json::parse(json::to_string(*found)), theirs.at(reference)) << pointer;
    } else {
      EXPECT_EQ(found, nullptr) << pointer;
    }
  }
  // Malformed pointers name nothing.
  for (const char* pointer : {"a", "/a~", "/a~2"}) EXPECT_EQ(json::resolve_pointer(*ours, pointer), nullptr) << pointer;
}

TEST(JsonPointerTest, EscapesTokens) {
  // Escaping '/' before '~' would fail here: "a/b~c" would become "a~1b~c" and then "a~01b~0c".
  EXPECT_EQ(json::escape_pointer_token("a/b~c"), "a~1b~0c");
  EXPECT_EQ(json::escape_pointer_token("~1"), "~01");
  EXPECT_EQ(json::escape_pointer_token(""), "");
}

}  // namespace
