// Decisions about URLs that the shell makes without GTK.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

inline constexpr std::string_view kPageScheme = "ostrel-app";
inline constexpr std::string_view kPageUrl = "ostrel-app://localhost/";
inline constexpr std::string_view kDeepLinkScheme = "ostrel";

// Whether url starts with "<scheme>:", the scheme compared without regard to ASCII case.
bool has_scheme(std::string_view url, std::string_view scheme);

// Whether text matches pattern, where "*" (the only wildcard) matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// The `ostrel:` URLs among a command line's arguments, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

// Whether the opener may open this URL: it must match "mailto:*", "tel:*", "http://*" or
// "https://*".
bool opener_allows(std::string_view url);

}  // namespace ostrel::desktop
