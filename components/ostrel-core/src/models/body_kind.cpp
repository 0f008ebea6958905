/*
 * Decides whether a request body kind is one the program recognises, by comparing its lowercased
 * form with a fixed list.
 */
#include "ostrel/core/models/body_kind.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "ostrel/core/text.hpp"

namespace ostrel::core::models {

// Letter case is ignored but nothing else is: "JSON" matches, " json" with a leading space does
// not. Keep the array's count equal to its names: a larger count would leave empty views at the
// end, and an empty body kind would then be accepted.
bool known_body_kind(std::string_view body_kind) {
  // The page's editor also saves raw XML and HTML bodies.
  static constexpr std::array<std::string_view, 10> kKnown{"none",
                                                           "json",
                                                           "text",
                                                           "raw:text",
                                                           "xml",
                                                           "html",
                                                           "urlencoded",
                                                           "form-urlencoded",
                                                           "multipart-form-data",
                                                           "x-www-form-urlencoded"};
  const std::string lower = text::ascii_lower(body_kind);
  return std::find(kKnown.begin(), kKnown.end(), lower) != kKnown.end();
}

}  // namespace ostrel::core::models
