/*
 * Works out the logs folder from the environment without touching the disk for it. The home
 * directory is found first, then the storage profile is checked, and only then is OSTREL_DATA_DIR
 * considered. A missing home or an unknown profile is therefore an error even when the data
 * directory is set.
 */
#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ostrel/core/text.hpp"

namespace ostrel::bus::detail {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, hence the fixed fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the path has to copy the text before the function returns.
  return std::filesystem::path(found->pw_dir);
}

// The value in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view value) {
  // Expects valid UTF-8, which the caller has checked before it quotes a value.
  std::string out = "\"";
  while (!value.empty()) {
    const auto decoded = core::text::decode_front(value);
    const std::string_view raw = value.substr(0, decoded.length);
    value.remove_prefix(decoded.length);
    switch (decoded.ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (decoded.ch < 0x20 || (decoded.ch >= 0x7F && decoded.ch < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(decoded.ch));
        } else {
          out += raw;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_logs_dir() {
  const auto home = home_dir();
  if (!home) return std::unexpected(std::string("home directory is not available"));

  std::string_view profile_dir = ".ostrel";
  if (const char* profile = std::getenv("OSTREL_STORAGE_PROFILE");
      profile != nullptr && core::text::is_valid_utf8(profile)) {
    const std::string_view value = profile;
    if (value == "dev") {
      profile_dir = ".ostrel-dev";
    } else if (value == "test") {
      profile_dir = ".ostrel-test";
    } else if (!value.empty() && value != "stable") {
      return std::unexpected("OSTREL_STORAGE_PROFILE must be exactly 'dev', 'test', or 'stable', got " +
                             debug_quoted(value));
    }
  }

  if (const char* data_dir = std::getenv("OSTREL_DATA_DIR");
      data_dir != nullptr && core::text::is_valid_utf8(data_dir)) {
    const std::string_view trimmed = core::text::trim(data_dir);
    // A value of blanks alone counts as unset and falls back to the profile's folder.
    if (!trimmed.empty()) {
      if (trimmed.front() != '/') return std::unexpected(std::string("OSTREL_DATA_DIR must be an absolute path"));
      return std::filesystem::path(trimmed) / "logs";
    }
  }
  return *home / profile_dir / "logs";
}

}  // namespace ostrel::bus::detail
