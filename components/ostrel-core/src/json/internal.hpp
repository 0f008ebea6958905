// Internals shared by the JSON sources.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/json.hpp"

namespace ostrel::core::json::detail {

struct Access {
  static Value number(std::string text) {
    Value v;
    v.type_ = Type::Number;
    v.text_ = std::move(text);
    return v;
  }
  static Value string(std::string text) {
    Value v;
    v.type_ = Type::String;
    v.text_ = std::move(text);
    return v;
  }
  static std::vector<Value>& items(Array& a) { return a.items_; }
  static std::vector<Member>& members(Object& o) { return o.members_; }
};

// Shortest text that reads back to d: positional from 1e-5 up to 1e16 with ".0" on integral
// values, else exponent form ("1.0", "0.1", "1e21",
// "1e-7"). d must be finite.
std::string format_f64(double d);

// Length of the JSON number at the start of text, or 0 when there is none.
std::size_t scan_number(std::string_view text);

}  // namespace ostrel::core::json::detail
