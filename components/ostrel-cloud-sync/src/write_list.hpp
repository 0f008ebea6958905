// Writing helpers shared by the wire records and the views.
#pragma once

#include <vector>

#include "ostrel/core/json.hpp"

namespace ostrel::sync::detail {

// A list of records as an array of their to_json forms, in order.
template <class T>
core::json::Value write_list(const std::vector<T>& list) {
  core::json::Array a;
  a.reserve(list.size());
  for (const auto& item : list) a.push_back(to_json(item));
  return core::json::Value(std::move(a));
}

}  // namespace ostrel::sync::detail
