// The JSON value of a test's literal text; a parse failure fails the test.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "ostrel/core/json.hpp"

namespace ostrel::mcp::policy_tests {

inline core::json::Value parse(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : core::json::Value();
}

}  // namespace ostrel::mcp::policy_tests
