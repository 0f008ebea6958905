/*
 * Finds the user's home folder and the path of the MCP program, with a flag saying whether that
 * program was found. locate_mcp_binary takes the running program's folder as an argument, in the
 * form current_exe_dir returns, and to_json turns its result into JSON. A lookup that fails comes
 * back as an empty optional or a false flag.
 */
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "ostrel/app/mcp_client_config.hpp"
#include "ostrel/app/shell_api.hpp"
#include "ostrel/core/text.hpp"

#include <pwd.h>

namespace ostrel::app {

std::optional<std::filesystem::path> AppHandle::home_dir() const {
  // A relative or empty HOME is passed over: "work/me" falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  // The strings that entry points to live in this buffer, so it must last until the path is copied
  // out.
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the user has no entry, hence both tests.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace ostrel::app

namespace ostrel::app::mcp {

namespace fs = std::filesystem;

std::string_view wire_name(BuildKind kind) noexcept { return kind == BuildKind::Dev ? "dev" : "release"; }

BuildKind current_build_kind() noexcept {
#ifdef OSTREL_RELEASE_BUILD
  return BuildKind::Release;
#else
  return BuildKind::Dev;
#endif
}

core::json::Value to_json(const McpBinaryPathResult& result) {
  core::json::Value out = core::json::Value::object();
  out.insert("path", result.path);
  out.insert("found", result.found);
  out.insert("buildKind", std::string(wire_name(result.build_kind)));
  return out;
}

std::optional<fs::path> current_exe_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

McpBinaryPathResult locate_mcp_binary(bool store_distribution, const std::optional<fs::path>& exe_dir) {
  constexpr std::string_view kName = "ostrel-mcp";
  const BuildKind kind = current_build_kind();
  // The bare name counts as found without a look at the disk, and exe_dir is ignored.
  if (store_distribution) return {std::string(kName), true, kind};
  if (!exe_dir) return {std::string(kName), false, kind};
  const fs::path& dir = *exe_dir;
  // Installed beside the program, in a resources folder (name and target triple), or in
  // the build tree, where the two programs' folders are siblings. No normalisation.
  const fs::path candidates[] = {
      dir / kName,
      dir / "resources" / "bin" / "ostrel-mcp-x86_64-unknown-linux-gnu",
      dir / ".." / "mcp" / kName,
  };
  // The first regular file wins; a candidate that can't be examined counts as absent.
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return {core::text::to_utf8_lossy(candidate.native()), true, kind};
  }
  return {core::text::to_utf8_lossy((dir / kName).native()), false, kind};
}

}  // namespace ostrel::app::mcp
