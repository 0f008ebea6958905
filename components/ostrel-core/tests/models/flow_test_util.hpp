// Helpers of the flow record tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_data.hpp"

namespace ostrel::core::models::flow::testing {

// A golden file of tests/data/flow without a final line break (flow_test_util.cpp).
std::string golden(std::string_view name);

// Nested arrays `depth` levels deep around a number.
inline std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

}  // namespace ostrel::core::models::flow::testing
