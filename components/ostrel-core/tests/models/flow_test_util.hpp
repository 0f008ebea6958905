// Helpers of the flow record tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace ostrel::core::models::flow::testing {

// A golden file of tests/data/flow without a final line break.
inline std::string golden(std::string_view name) {
  const std::string path = std::string(OSTREL_TEST_DATA_DIR) + "/flow/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << path;
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Nested arrays `depth` levels deep around a number.
inline std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

}  // namespace ostrel::core::models::flow::testing
