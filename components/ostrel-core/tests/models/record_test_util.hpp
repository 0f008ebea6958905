// Helpers for the record tests: read a record from JSON text and get either the record or
// the reader's error text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "test_data.hpp"

namespace ostrel::core::models::testing {

// The reader's error text, or "ok" when the text reads.
template <class T>
std::string read_outcome(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? std::string("ok") : r.error().message;
}

template <class T>
T read_ok(std::string_view text) {
  auto r = from_json_text<T>(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().message);
  return r ? std::move(*r) : T{};
}

using test_data::value_of;

struct ReadCase {
  std::string_view input;
  std::string_view outcome;  // "ok" or the exact error text
};

}  // namespace ostrel::core::models::testing
