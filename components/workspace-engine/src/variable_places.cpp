#include "ostrel/workspace/variable_places.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace ostrel::workspace::variable_places {

namespace {

// Up to half of `step`, chosen by the id, so that rows placed at one spot on two computers
// rarely share an order.
std::int64_t off(std::string_view id, std::int64_t step) {
  const std::int64_t room = step / 2;
  if (room <= 0) return 0;
  return static_cast<std::int64_t>(std::hash<std::string_view>{}(id) % static_cast<std::size_t>(room));
}

}  // namespace

std::int64_t sort_order_at(std::span<const std::int64_t> others, std::size_t position, std::string_view id) {
  position = std::min(position, others.size());
  if (others.empty()) return off(id, kSortOrderSpacing);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (position == others.size()) {
    if (others.back() > kMax - 2 * kSortOrderSpacing) return others.back();
    return others.back() + kSortOrderSpacing + off(id, kSortOrderSpacing);
  }
  if (position == 0) {
    if (others.front() < kMin + 2 * kSortOrderSpacing) return others.front();
    return others.front() - kSortOrderSpacing + off(id, kSortOrderSpacing);
  }
  const std::int64_t from = others[position - 1];
  const std::int64_t to = others[position];
  if (to <= from) return from;
  // The gap as an unsigned number: it does not fit a signed one when the orders are far apart.
  const std::uint64_t gap = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
  if (gap < 2) return from;
  const std::uint64_t step = gap / 2;
  // Within an eighth of the step around the middle, so that the gaps left keep most of the room.
  const std::uint64_t rise = step - step / 8 + static_cast<std::uint64_t>(off(id, static_cast<std::int64_t>(step / 2)));
  // Below `gap`, so the sum stays between the two neighbours.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(from) + rise);
}

}  // namespace ostrel::workspace::variable_places
