// Argument readers, workspace resolution, the remote command lines of the file tools and
// the shaping of one-shot results, shared by the SSH tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/mcp/registry.hpp"

namespace ostrel::mcp::tools::ssh_helpers {

// The trimmed string. Absent or not a string (null too): "<tool> requires argument `key`";
// blank: "<tool> argument `key` cannot be empty".
ToolResult<std::string> parse_required_string(const core::json::Value& arguments, std::string_view key,
                                              std::string_view tool);
// The string unchanged; the same messages, "cannot be empty" only for "" when !allow_empty.
ToolResult<std::string> parse_required_raw_string(const core::json::Value& arguments, std::string_view key,
                                                  std::string_view tool, bool allow_empty);
// Absent or "": nothing; a string: unchanged; anything else: "argument `key` must be a string".
ToolResult<std::optional<std::string>> parse_optional_text(const core::json::Value& arguments, std::string_view key);
// `timeoutMs`: a non-negative whole number, lowered to 60000.
ToolResult<std::optional<std::uint64_t>> parse_optional_timeout(const core::json::Value& arguments);
// `port`: 1 ... 65535.
ToolResult<std::optional<std::uint16_t>> parse_optional_port(const core::json::Value& arguments);
// A whole non-negative number under `key` (ssh_risk::parse_optional_u64's messages).
ToolResult<std::optional<std::uint64_t>> parse_optional_count(const core::json::Value& arguments, std::string_view key);

struct WorkspaceContext {
  std::string workspace_id;
  std::string environment_type;
};
// `workspaceId` unchanged when it is a non-empty string, else the current workspace's id;
// never looked up.
ToolResult<std::string> resolve_workspace_id(CommandBusAdapter& adapter, const core::json::Value& arguments);
// As resolve_workspace_id, but a given id must name a workspace exactly
// (WORKSPACE_NOT_FOUND "The requested workspace was not found.").
ToolResult<WorkspaceContext> resolve_workspace(CommandBusAdapter& adapter, const core::json::Value& arguments);

// What the saved connection reaches now (core::models::connection_target), for a payload
// that asks; null for a connection the listing does not show (the run then reports it).
ToolResult<core::json::Value> ssh_target(CommandBusAdapter& adapter, std::string_view workspace_id,
                                         std::string_view connection_id);

// {connectionId, host, id, name, port, username, workspaceId}, the host as
// safe_connection_address shows it.
core::json::Value connection_identity(const core::models::SshConnection& connection);
// The identity and authKind: never the key path or the credential reference.
core::json::Value safe_connection_summary(const core::models::SshConnection& connection);
// {command (display-redacted), connectionId, exitCode, exitStatus, source, stderr, stdout, truncated}.
core::json::Value ssh_command_result(const core::models::SshDiagnosticResult& result);
core::json::Value exit_code(const std::optional<std::int32_t>& status);

struct DirectoryEntry {
  std::string name;
  std::string type;
  std::uint64_t size = 0;
  std::string modified_at;
};
// One entry per line of `find -printf '%f\t%y\t%s\t%T...\n'` output.
std::vector<DirectoryEntry> parse_find_entries(std::string_view text);

std::string hex_encode(std::string_view bytes);
// The count of the first "__OSTREL_MATCH_COUNT__ <n>" line that reads.
std::optional<std::uint64_t> parse_match_count(std::string_view text);
// What the remote write or patch step accepts of the file it opens. Without an expected
// path nothing is checked. With one ("" matches no path, so the step only reports), the
// step changes the file only when its real path is that one and the open file has an
// execute bit only when `executable`, and at most `links` links; otherwise it changes
// nothing and reports the file as it found it (exit 4, parse_resolved_file).
struct RemoteFileCheck {
  std::optional<std::string> expected_path;
  bool executable = false;
  std::uint64_t links = 1;
};
// python3 -I -c lines (isolated: no module or .pth file of the login folder, the user's site
// or PYTHON* variables runs with them); SSH_COMMAND_TOO_LARGE past 4096 characters. The
// path is taken as the remote shell takes it: "~" expanded, relative to the login folder.
ToolResult<std::string> python_write_file_command(std::string_view path, std::string_view content,
                                                  std::string_view open_mode, const RemoteFileCheck& check = {});
ToolResult<std::string> python_patch_file_command(std::string_view path, std::string_view search,
                                                  std::string_view replace, std::string_view allow,
                                                  const RemoteFileCheck& check = {});
// The look of a guarded write or patch at the file the path leads to, changing nothing: the
// real paths that the links among the home folder's dot entries and below its dot folders
// (bounded; past the bound the root folder) resolve to, then the file as a checked step reports it (exit 4,
// parse_resolved_file). Its last two arguments are those of a check that matches no path.
ToolResult<std::string> python_look_file_command(std::string_view path);
// What a link among the home folder's dot entries resolves to.
struct DotEntry {
  std::string real_path;
  bool folder = false;

  friend bool operator==(const DotEntry&, const DotEntry&) = default;
};
// The file a checked step found: "__OSTREL_RESOLVED__ <hex real path> <0|1> <links>", the
// first such line, with the "__OSTREL_DOT__ <hex real path> <folder 0|1>" lines before it;
// none when it, or a dot line before it, does not read.
struct ResolvedFile {
  std::string real_path;
  bool executable = false;
  std::uint64_t links = 0;  // 0: no file there yet
  std::vector<DotEntry> dot_entries;  // from a look only

  friend bool operator==(const ResolvedFile&, const ResolvedFile&) = default;
};
std::optional<ResolvedFile> parse_resolved_file(std::string_view text);
// True when the file is what a dot entry of the home folder resolves to, or lies below a
// folder one resolves to: a start-up or settings file reached through a link (a dotfile
// manager's "~/.bashrc -> dotfiles/bashrc").
bool is_dot_entry_target(const ResolvedFile& file);

// The tools' common failure shapes.
ToolCallError result_mismatch();
// A command the time limit stopped (`stopped_at_limit` set): SSH_COMMAND_TIMEOUT with the
// time-out sentence, and `answer` (what the call answers of a run, the output so far) as
// its details.
inline constexpr std::string_view kCommandTimeoutCode = "SSH_COMMAND_TIMEOUT";
ToolCallError stopped_at_limit(const core::models::SshDiagnosticResult& result, core::json::Value answer);

}  // namespace ostrel::mcp::tools::ssh_helpers
