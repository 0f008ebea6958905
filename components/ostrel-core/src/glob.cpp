/*
 * Matches a whole text against a pattern with '*' and '?' wildcards, backtracking to the latest
 * star.
 */
#include "ostrel/core/glob.hpp"

#include <cstddef>

namespace ostrel::core::text {

bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  // Iterative match with one backtrack point for the last '*'.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more character and retries: "*ab" on "aab" fails at index 1, then
      // matches from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace ostrel::core::text
