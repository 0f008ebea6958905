// The MCP server entry "ostrel" in the configuration files of the two coding assistants we
// set up: reading its status, and merging it in while every other byte of a TOML file and
// every other member of a JSON file stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::app::mcp {

enum class McpClient : std::uint8_t { Codex, Cursor };
enum class McpClientConfigStatus : std::uint8_t { NotConfigured, Configured, Outdated, Error };

// "codex" / "cursor"; "Codex" / "Cursor".
std::string_view wire_name(McpClient client) noexcept;
std::string_view display_name(McpClient client) noexcept;
// "notConfigured", "configured", "outdated", "error".
std::string_view wire_name(McpClientConfigStatus status) noexcept;

// A wire name, or an object whose one key is a wire name holding null.
core::json::ReadStatus from_json(const core::json::Value& v, McpClient& out);

struct McpClientStatusResult {
  McpClient client = McpClient::Codex;
  McpClientConfigStatus status = McpClientConfigStatus::NotConfigured;
  std::string config_path;  // not valid UTF-8: replaced by U+FFFD
  friend bool operator==(const McpClientStatusResult&, const McpClientStatusResult&) = default;
};
// The page's interface only.
constexpr auto record_description(std::type_identity<McpClientStatusResult>) {
  using R = McpClientStatusResult;
  using core::record::field;
  return core::record::describe<R>(
             "McpClientStatusResult", core::record::Forms::None, field("client", &R::client).page("McpClient"),
             field("status", &R::status).page("McpClientState"), field("configPath", &R::config_path))
      .page_as("McpClientStatus");
}
// {"client","status","configPath"}.
core::json::Value to_json(const McpClientStatusResult& result);

// <home>/.codex/config.toml or <home>/.cursor/mcp.json.
std::filesystem::path config_path(McpClient client, const std::filesystem::path& home);

// The most a configuration file may hold.
inline constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;

// The file's text; none when it does not exist. The open never waits: what is not a regular
// file (after following links) fails with "it is not a regular file", a file past
// kMaxConfigBytes with "it is larger than 4 MiB". Other failures (and text that is not UTF-8):
// Config "Could not read the <Client> configuration: <error>".
core::Result<std::optional<std::string>> read_optional_config(const std::filesystem::path& path, McpClient client);

// The entry's state in the file; every failure is the status "error".
McpClientStatusResult status(const std::filesystem::path& home, McpClient client, std::string_view server_path);

// Writes the entry (command = the server path, args = []), keeping everything else, and
// returns the status "configured". Refuses when the server program was not found. The file
// is replaced atomically, its previous version copied to "<name>.bak", and it keeps the
// previous file's mode (0600 for a new file).
core::Result<McpClientStatusResult> configure(const std::filesystem::path& home, McpClient client,
                                              std::string_view server_path, bool server_found);

// The merges alone: the new text for the existing text (none: no file).
core::Result<std::string> merge_codex_config(std::optional<std::string_view> text, std::string_view server_path);
core::Result<std::string> merge_cursor_config(std::optional<std::string_view> text, std::string_view server_path);

// Replaces `path` with `text` through ".<name>.<pid>.<nanos>.<attempt>.tmp" beside it (16
// attempts), after copying the existing file to "<name>.bak". When `path` is a symbolic
// link, the file it leads to is the one replaced (the link stays). The backup is a new file
// renamed over "<name>.bak" beside `path`, so a link found there is replaced, never written
// through. A file that is one of Ostrel's own database files or not a regular file is refused
// (core::working_file::refusal, its sentence). The error text is otherwise the system's.
core::Status write_config_atomically(const std::filesystem::path& path, std::string_view text,
                                     std::uint64_t nanos_since_epoch);

// ---------------------------------------------------------------- the server program

enum class BuildKind : std::uint8_t { Dev, Release };
std::string_view wire_name(BuildKind kind) noexcept;  // "dev" / "release"
// The kind of this build, fixed when it was compiled.
BuildKind current_build_kind() noexcept;

struct McpBinaryPathResult {
  std::string path;  // not valid UTF-8: replaced by U+FFFD
  bool found = false;
  BuildKind build_kind = BuildKind::Dev;
};
// The page's interface only.
constexpr auto record_description(std::type_identity<McpBinaryPathResult>) {
  using R = McpBinaryPathResult;
  using core::record::field;
  return core::record::describe<R>("McpBinaryPathResult", core::record::Forms::None, field("path", &R::path),
                                   field("found", &R::found),
                                   field("buildKind", &R::build_kind).page(R"("dev" | "release")"))
      .page_as("McpBinaryPath");
}
// {"path","found","buildKind"}.
core::json::Value to_json(const McpBinaryPathResult& result);

// The folder of the running executable; none when it cannot be read.
std::optional<std::filesystem::path> current_exe_dir();
// Where ostrel-mcp lies: the bare name (found) for the store distribution; else the first
// regular file among the candidates beside the executable `exe_dir` (installed side by side,
// a resources folder, the build tree's apps/mcp), or <exe_dir>/ostrel-mcp not found.
McpBinaryPathResult locate_mcp_binary(bool store_distribution, const std::optional<std::filesystem::path>& exe_dir);

}  // namespace ostrel::app::mcp
