// The synced fields of a stored row, field by field: for every field of a walk over the synced
// view (OSTREL_ENTITY_WALK), the row is written with one field changed, the comparison must see
// the change and the row must read it back. The fields come from the walk, so a field added to
// the view is checked without a word here.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ostrel/core/entity_columns.hpp"

namespace ostrel::testing {

// Gives `value` another value: a text gains a letter (or takes `alternative` when the column
// takes only some texts), a number grows by one, a flag flips, an absent optional gets one.
template <class T>
void change_value(T& value, const std::optional<std::string>& alternative) {
  if constexpr (std::is_same_v<T, bool>) {
    value = !value;
  } else if constexpr (std::is_integral_v<T>) {
    value = static_cast<T>(value + 1);
  } else if constexpr (std::is_same_v<T, std::string>) {
    value = alternative ? *alternative : value + "x";
  } else {
    // std::optional<U>
    if (!value) {
      value.emplace();
      if constexpr (std::is_same_v<typename T::value_type, std::string>) *value = "set";
      if constexpr (std::is_integral_v<typename T::value_type>) *value = 1;
    }
    change_value(*value, alternative);
  }
}

// `values` with the field at `index` of the walk changed; its column in `column`.
template <class Walk, class Values>
Values with_one_changed(Values values, std::size_t index, const std::map<std::string, std::string>& alternatives,
                        std::string& column) {
  std::size_t at = 0;
  Walk::each(
      [&](const core::entity::Column& c, auto& value) {
        if (at++ != index) return;
        column = c.name;
        const auto found = alternatives.find(c.name);
        change_value(value, found == alternatives.end() ? std::nullopt : std::optional<std::string>(found->second));
      },
      values);
  return values;
}

template <class Walk>
std::size_t field_count() {
  std::size_t n = 0;
  Walk::each([&](const core::entity::Column&) { ++n; });
  return n;
}

// For each field of Walk: `write(base)`, then `write(changed)` with that field changed;
// `read()` gives the stored row. The comparison sees the change before it is written and none
// after, and the stored row holds the new value. `alternatives`: the changed value of a text
// column that takes only some texts (each differs from the base's).
template <class Walk, class Values, class Write, class Read>
void expect_each_synced_field_stored_and_compared(const Values& base, Write&& write, Read&& read,
                                                  const std::map<std::string, std::string>& alternatives = {}) {
  const std::size_t n = field_count<Walk>();
  ASSERT_GT(n, 0u);
  for (std::size_t i = 0; i < n; ++i) {
    std::string column;
    const Values changed = with_one_changed<Walk>(base, i, alternatives, column);
    SCOPED_TRACE("column " + column);
    write(base);
    auto before = read();
    ASSERT_FALSE(core::entity::differs<Walk>(before, base)) << "the stored row does not hold the values written";
    EXPECT_TRUE(core::entity::differs<Walk>(before, changed)) << "the comparison misses the change";
    write(changed);
    auto after = read();
    EXPECT_FALSE(core::entity::differs<Walk>(after, changed)) << "the stored row does not hold the change";
    EXPECT_TRUE(core::entity::differs<Walk>(after, base));
  }
}

}  // namespace ostrel::testing
