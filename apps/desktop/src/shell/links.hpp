// Decisions about URLs that the shell makes without GTK.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

inline constexpr std::string_view kPageScheme = "ostrel-app";
inline constexpr std::string_view kPageHost = "main";
inline constexpr std::string_view kPageUrl = "ostrel-app://main/";
inline constexpr std::string_view kDeepLinkScheme = "ostrel";

// Whether url starts with "<scheme>:", the scheme compared without regard to ASCII case.
bool has_scheme(std::string_view url, std::string_view scheme);

// The `ostrel:` URLs among a command line's arguments, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

}  // namespace ostrel::desktop
