// The sort order of one variable put at an index of its list.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/workspace/variable_places.hpp"

namespace ostrel::workspace {
namespace {

using variable_places::kSortOrderSpacing;
using variable_places::sort_order_at;

TEST(VariablePlaces, EachIndexFallsBetweenItsNeighbours) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* name;
    std::vector<std::int64_t> others;
    std::size_t position;
    std::int64_t low, high;  // the order lies in [low, high)
  } cases[] = {
      {"empty list", {}, 0, 0, kSortOrderSpacing / 2},
      {"empty list, past the end", {}, 7, 0, kSortOrderSpacing / 2},
      {"after the last", {0, 100}, 2, 100 + kSortOrderSpacing, 100 + kSortOrderSpacing * 3 / 2},
      {"past the end", {0, 100}, 9, 100 + kSortOrderSpacing, 100 + kSortOrderSpacing * 3 / 2},
      {"before the first", {5, 9}, 0, 5 - kSortOrderSpacing, 5 - kSortOrderSpacing / 2},
      {"between two", {0, 1000, 5000}, 1, 1, 1000},
      {"between two, later gap", {0, 1000, 5000}, 2, 1001, 5000},
      {"one between", {10, 12}, 1, 11, 12},
      {"no room: the left one", {10, 11}, 1, 10, 11},
      {"ties: the left one", {10, 10}, 1, 10, 11},
      {"orders too far apart for a signed gap", {kMin + 4, kMax - 4}, 1, kMin + 5, kMax - 4},
      {"after an order near the top", {kMax - 1}, 1, kMax - 1, kMax},
      {"before an order near the bottom", {kMin + 1}, 0, kMin + 1, kMin + 2},
  };
  for (const auto& c : cases) {
    for (const std::string id : {"a", "01a2c1bf-17aa", "zz"}) {
      const std::int64_t order = sort_order_at(c.others, c.position, id);
      EXPECT_GE(order, c.low) << c.name << " " << id;
      EXPECT_LT(order, c.high) << c.name << " " << id;
      EXPECT_EQ(order, sort_order_at(c.others, c.position, id)) << c.name << ": the same for the same id";
    }
  }
}

// Fifteen rows put one after another into the gap the last one left, on either side of it,
// starting from two rows a spacing apart, keep the list's order without touching a neighbour.
TEST(VariablePlaces, ASpacingHoldsFifteenRowsPutIntoOneGap) {
  for (const bool left : {true, false}) {
    std::vector<std::int64_t> list{0, kSortOrderSpacing};
    std::size_t at = 1;
    for (int i = 0; i < 15; ++i) {
      const std::int64_t order = sort_order_at(list, at, "row-" + std::to_string(i));
      ASSERT_GT(order, list[at - 1]) << left << " " << i;
      ASSERT_LT(order, list[at]) << left << " " << i;
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), order);
      if (!left) ++at;
    }
  }
}

}  // namespace
}  // namespace ostrel::workspace
