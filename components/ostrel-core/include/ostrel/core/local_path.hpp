// Checks of a local file path named for a transfer or an import. Only metadata and the
// permission to read are asked for: nothing is opened or written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::core::local_path {

// Why a path cannot be used; callers pass the wire text on unchanged.
enum class PathStatus : std::uint8_t {
  Template,  // "pathTemplate": holds an unresolved "{{" placeholder
  Invalid,  // "pathInvalid"
  Unreadable,  // "pathUnreadable"
  Missing,  // "pathMissing"
};

std::string_view wire_name(PathStatus status) noexcept;

// Checks an absolute path. `destination` is true for a file a transfer writes, false for a
// file to be read. nullopt means usable. Never fails: file-system errors become statuses.
std::optional<PathStatus> check(std::string_view path, bool destination);

// Like check, but a relative path is resolved against the current directory first.
std::optional<PathStatus> check_runtime(std::string_view path, bool destination);

}  // namespace ostrel::core::local_path
