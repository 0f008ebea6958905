// Sort orders of single variables: where a created variable goes, and the order that puts a
// variable at a given index of its list, in the gaps the list save leaves between rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel::workspace::variable_places {

// The distance between the sort orders of rows placed at the ends of a list: room for some
// twenty rows moved or added, one into the gap of the last, between two neighbours.
inline constexpr std::int64_t kSortOrderSpacing = std::int64_t{1} << 20;

// The sort order that puts the row `id` at index `position` (clamped to the end) of a list
// whose other rows have, in list order, the sort orders `others`: a spacing before the first
// or after the last (a little off by the id, as the save spreads its rows), else within an
// eighth of the gap's middle between its two neighbours (off by the id too): some fifteen
// rows put one after another into the same gap still find room. Neighbours with no order between them
// give the left one's: the row then stands by creation time and id among its ties.
std::int64_t sort_order_at(std::span<const std::int64_t> others, std::size_t position, std::string_view id);

}  // namespace ostrel::workspace::variable_places
