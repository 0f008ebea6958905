#include "variable_rebase.hpp"

#include <algorithm>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel/core/text.hpp"
#include "ostrel/workspace/variables.hpp"

namespace ostrel::workspace::variable_rebase {

using core::AppError;
using core::Result;
using core::models::WorkspaceVariableInput;

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Which elements of `places` stay where they are: one longest increasing run of them, so that
// the fewest count as moved; of the longest, one with the most elements `in_place` (rows the
// screen says it left where they were), so that a row moved one place past its neighbour is
// the one that moves, not the neighbour.
std::vector<bool> longest_run(const std::vector<std::size_t>& places, const std::vector<bool>& in_place) {
  const std::size_t n = places.size();
  // worth[i]: the most a run ending with i is worth, each element n + 1 and one more in place.
  std::vector<std::size_t> worth(n, 0);
  std::vector<std::size_t> before(n, kNone);
  std::size_t last = kNone;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t own = n + 1 + (in_place[i] ? 1 : 0);
    worth[i] = own;
    for (std::size_t j = 0; j < i; ++j) {
      if (places[j] < places[i] && worth[j] + own > worth[i]) {
        worth[i] = worth[j] + own;
        before[i] = j;
      }
    }
    if (last == kNone || worth[i] > worth[last]) last = i;
  }
  std::vector<bool> kept(n, false);
  for (std::size_t i = last; i != kNone; i = before[i]) kept[i] = true;
  return kept;
}

}  // namespace

bool same_content(const WorkspaceVariableInput& a, const WorkspaceVariableInput& b) {
  return core::text::trim(a.key) == core::text::trim(b.key) && a.value == b.value && a.is_secret == b.is_secret &&
         a.is_enabled == b.is_enabled &&
         variables::normalize_description(a.description) == variables::normalize_description(b.description);
}

Result<std::vector<WorkspaceVariableInput>> rebase(const std::vector<WorkspaceVariableInput>& base,
                                                   const std::vector<WorkspaceVariableInput>& edited,
                                                   const std::vector<WorkspaceVariableInput>& current,
                                                   std::vector<bool>* moved_rows) {
  std::vector<std::string> base_ids;  // trimmed
  std::unordered_map<std::string_view, std::size_t> base_at;
  base_ids.reserve(base.size());
  for (const auto& row : base) {
    auto id = variables::non_empty_optional(row.id);
    if (!id) return core::fail(AppError::validation("every row of the base list needs its id"));
    base_ids.push_back(std::move(*id));
  }
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (!base_at.emplace(base_ids[i], i).second) {
      return core::fail(AppError::validation("duplicate variable id in the base list"));
    }
  }
  std::unordered_map<std::string_view, const WorkspaceVariableInput*> now;
  for (const auto& row : current) now.emplace(*row.id, &row);

  // The screen's rows: which base row each continues, and the base rows it removed.
  std::vector<std::size_t> from(edited.size(), kNone);
  std::vector<std::size_t> edited_at(base.size(), kNone);
  std::vector<std::size_t> places;
  std::vector<bool> in_place;
  for (std::size_t i = 0; i < edited.size(); ++i) {
    auto id = variables::non_empty_optional(edited[i].id);
    if (!id) continue;
    auto b = base_at.find(*id);
    if (b == base_at.end())
      return core::fail(AppError::validation(fmt::format("variable {} is not in the base list", *id)));
    from[i] = b->second;
    edited_at[b->second] = i;
    places.push_back(b->second);
    in_place.push_back(edited[i].sort_order == base[b->second].sort_order);
  }

  std::vector<std::string_view> conflicts;
  for (std::size_t b = 0; b < base.size(); ++b) {
    auto live = now.find(base_ids[b]);
    const WorkspaceVariableInput* there = live == now.end() ? nullptr : live->second;
    const bool changed_there = !there || !same_content(*there, base[b]);
    if (!changed_there) continue;
    if (edited_at[b] == kNone) {
      if (there) conflicts.push_back(core::text::trim(base[b].key));  // removed here, edited there
      continue;
    }
    const WorkspaceVariableInput& here = edited[edited_at[b]];
    if (same_content(here, base[b])) continue;  // left alone here: the other state stays
    if (!there || !same_content(*there, here)) conflicts.push_back(core::text::trim(base[b].key));
  }
  if (!conflicts.empty()) {
    return core::fail(AppError::row_conflict(
        fmt::format("variables changed elsewhere since the list was read: {}", fmt::join(conflicts, ", "))));
  }

  // Which of the screen's rows it moved: those outside the longest run kept in base order.
  std::vector<bool> moved(edited.size(), false);
  {
    const std::vector<bool> kept = longest_run(places, in_place);
    std::size_t k = 0;
    for (std::size_t i = 0; i < edited.size(); ++i) {
      if (from[i] != kNone) moved[i] = !kept[k++];
    }
  }
  // A screen row's content: the screen's where it edited the row, the current one otherwise.
  auto content = [&](std::size_t i, const WorkspaceVariableInput& there) {
    WorkspaceVariableInput row = same_content(edited[i], base[from[i]]) ? there : edited[i];
    row.id = there.id;
    return row;
  };

  // The current rows in their order, less those removed or moved on the screen; then the
  // screen's added and moved rows, each after the nearest row the screen shows before it.
  // Each merged row with whether the screen moved it.
  std::list<std::pair<WorkspaceVariableInput, bool>> merged;
  std::vector<std::optional<std::list<std::pair<WorkspaceVariableInput, bool>>::iterator>> placed(edited.size());
  for (const auto& there : current) {
    auto b = base_at.find(*there.id);
    if (b == base_at.end()) {
      merged.emplace_back(there, false);  // added elsewhere
      continue;
    }
    const std::size_t i = edited_at[b->second];
    if (i == kNone || moved[i]) continue;
    placed[i] = merged.insert(merged.end(), {content(i, there), false});
  }
  for (std::size_t i = 0; i < edited.size(); ++i) {
    if (placed[i]) continue;
    WorkspaceVariableInput row;
    if (from[i] == kNone) {
      row = edited[i];
      row.id.reset();
    } else {
      auto live = now.find(base_ids[from[i]]);
      if (live == now.end()) continue;  // deleted elsewhere, left alone here
      row = content(i, *live->second);
    }
    auto after = merged.begin();
    for (std::size_t j = i; j-- > 0;) {
      if (placed[j]) {
        after = std::next(*placed[j]);
        break;
      }
    }
    placed[i] = merged.insert(after, {std::move(row), from[i] != kNone});
  }
  std::vector<WorkspaceVariableInput> out;
  out.reserve(merged.size());
  if (moved_rows != nullptr) moved_rows->clear();
  for (auto& [row, was_moved] : merged) {
    out.push_back(std::move(row));
    if (moved_rows != nullptr) moved_rows->push_back(was_moved);
  }
  return out;
}

}  // namespace ostrel::workspace::variable_rebase
