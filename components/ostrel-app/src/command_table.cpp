/*
 * Holds command entries in a vector sorted by name and finds one by binary search; beside it,
 * builds the JSON string errors for missing or malformed arguments. The constructor sets up the
 * order and the unique names that find relies on, so nothing may reorder entries_ afterwards.
 */
#include "ostrel/app/command_table.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::app {

CommandTable::CommandTable(std::vector<CommandEntry> entries) {
  // The sort is stable, so entries of one name keep the order given and the merge below is
  // predictable.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
  for (auto& e : entries) {
    if (!entries_.empty() && entries_.back().name == e.name) {
      // The first entry with a handler wins: a/null, a/h1, a/h2 leaves a/h1.
      if (entries_.back().handler == nullptr) entries_.back() = e;
      continue;
    }
    entries_.push_back(e);
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  if (it == entries_.end() || it->name != name) return nullptr;
  return &*it;
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace detail {

std::unexpected<core::json::Value> missing_argument(const CommandCall& call, std::string_view key) {
  return std::unexpected(core::json::Value(
      argument_error(call.command, key, fmt::format("command {} missing required key {}", call.command, key))));
}

std::unexpected<core::json::Value> bad_argument(const CommandCall& call, std::string_view key,
                                                const core::json::Error& error) {
  return std::unexpected(core::json::Value(argument_error(call.command, key, error.message)));
}

}  // namespace detail

}  // namespace ostrel::app
