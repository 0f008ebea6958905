/*
 * Picks deep links out of command-line arguments by testing each one's scheme prefix, without
 * parsing the rest.
 */
#include "shell/links.hpp"

#include <algorithm>

namespace ostrel::desktop {

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  // Only the URL's letters are lowered, so `scheme` itself must be lower case to match.
  return std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b); });
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args) {
    if (has_scheme(a, kDeepLinkScheme)) links.push_back(a);
  }
  return links;
}

}  // namespace ostrel::desktop
