// A transparent hash for string-keyed unordered maps and sets, so that lookups by
// std::string_view or const char* find std::string keys without building a string.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::core {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A map from std::string keys that heterogeneous lookups can search by std::string_view.
template <class V>
using StringMap = std::unordered_map<std::string, V, TransparentStringHash, std::equal_to<>>;

}  // namespace ostrel::core
