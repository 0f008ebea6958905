// Helpers shared by the domain record tests, and the names they use (`using namespace
// domain_test`).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"
#include "test_data.hpp"

namespace ostrel::core::domain::domain_test {

// A golden file of tests/data/domain without its final line break (support.cpp).
std::string golden(std::string_view name);

using json::Value;
using test_data::value_of;

// A copy of an object with some members replaced (by JSON text) or removed (nullptr).
struct Change {
  const char* key;
  const char* json;  // nullptr removes the key
};

inline json::Value with_changes(const json::Value& base, const std::vector<Change>& changes) {
  json::Value out = base;
  for (const Change& c : changes) {
    if (c.json == nullptr) {
      out.as_object().erase(c.key);
    } else {
      out.insert(c.key, value_of(c.json));
    }
  }
  return out;
}

// `record` written to its JSON value and read back as T; an error fails the test (and gives T{}).
template <class T, class R>
T read_back_as(const R& record) {
  auto r = T::deserialize(record.serialize());
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? std::move(*r) : T{};
}

// One reader input and the exact error text it must give ("" for success).
struct ReadCase {
  const char* input;
  const char* error;
};

struct ChangeCase {
  std::vector<Change> changes;
  const char* error;  // "" for success
};

template <class T>
void expect_change_cases(const json::Value& base, std::initializer_list<ChangeCase> cases) {
  for (const ChangeCase& c : cases) {
    json::Value input = with_changes(base, c.changes);
    SCOPED_TRACE(json::to_string(input));
    auto r = json::read_as<T>(input);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

template <class T>
void expect_read_cases(std::initializer_list<ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = json::read_as<T>(value_of(c.input));
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace ostrel::core::domain::domain_test
