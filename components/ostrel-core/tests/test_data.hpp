// Reading the test data shared by the record tests: golden files and JSON values from text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::core::test_data {

// The text of a golden file without its final line breaks.
inline std::string golden_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << path;
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// An in-memory value parsed from test JSON (sorted objects, no source order).
inline json::Value value_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << "bad test JSON: " << text;
  return parsed ? std::move(*parsed) : json::Value();
}

}  // namespace ostrel::core::test_data
