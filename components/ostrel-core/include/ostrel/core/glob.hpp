// Globs over a whole text, as the permission scopes and known_hosts patterns write them.
#pragma once

#include <string_view>

namespace ostrel::core::text {

// '*' any run of bytes, '?' one byte, every other byte itself.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace ostrel::core::text
