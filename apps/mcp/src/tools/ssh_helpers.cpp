#include "tools/ssh_helpers.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "ostrel/core/text.hpp"
#include "ostrel/mcp/read_model.hpp"
#include "ostrel/mcp/ssh_risk.hpp"
#include "tools/record_fields.hpp"

namespace ostrel::mcp::tools::ssh_helpers {

namespace json = core::json;

namespace {

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

ToolCallError invalid(std::string message) { return ToolCallError::invalid_arguments(std::move(message)); }

const json::Object& object_of(const json::Value& arguments) {
  static const json::Object empty;
  return arguments.is_object() ? arguments.as_object() : empty;
}

// Digits with an optional leading '+', at most 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lines of a text split at LF, a CR before the LF dropped; a final LF makes no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

ToolResult<std::string> checked_line(std::string line) {
  if (core::text::char_count(line) > 4096)
    return std::unexpected(ToolCallError::coded(
        "SSH_COMMAND_TOO_LARGE", "The generated SSH command exceeds the one-shot command length limit."));
  return line;
}

// Both programs start alike. The path is taken as the remote shell would: "~" expanded,
// relative to the folder the login starts in, symlinks resolved. With a check (the last
// argument is not "-"), a real path other than the expected one (the next to last argument,
// hex) is reported as "__OSTREL_RESOLVED__ <hex of the real path> <execute bit 0|1> <links>"
// and nothing is changed (exit 4); once the file is open, the same report ends the run when
// the open file has an execute bit or more links than the check accepts ("<0|1>:<links>"),
// or is no longer the file at the real path. Nothing is truncated or written before that.
// A target that is no regular file (a device, a FIFO) is refused before it is opened and again
// once open (opened without waiting, so a FIFO never holds the step): the sentence "remote
// target is a {kind}, not a regular file: only a regular file or a link is replaced" on
// standard error, exit 5.
constexpr std::string_view kResolvePrelude =
    "import os, sys, stat; p=os.path.expanduser(sys.argv[1]); r=os.path.realpath(p); c=sys.argv[-1]; k=c!=\"-\"; "
    "f=lambda s: (int(s is not None and stat.S_ISREG(s.st_mode) and s.st_mode & 0o111 != 0), "
    "0 if s is None else s.st_nlink); "
    "t=lambda s: (print(\"__OSTREL_RESOLVED__\", os.fsencode(r).hex(), *f(s)), sys.exit(4)); "
    "k and os.fsencode(r).hex()!=sys.argv[-2] and t(os.stat(r) if os.path.exists(r) else None); "
    "g=lambda m: stat.S_ISREG(m) or (sys.stderr.write(\"remote target is a \"+{stat.S_IFCHR: \"character device\", "
    "stat.S_IFBLK: \"block device\", stat.S_IFIFO: \"FIFO\", stat.S_IFSOCK: \"socket\", stat.S_IFDIR: "
    "\"directory\"}.get(stat.S_IFMT(m), \"special file\")+\", not a regular file: only a regular file or a link "
    "is replaced\\n\"), sys.exit(5)); os.path.exists(r) and g(os.stat(r).st_mode); ";
constexpr std::string_view kOpenCheck =
    "s=os.fstat(d); g(s.st_mode); x,n=f(s); k and (x>int(c[0]) or n>int(c[2:]) or os.path.realpath(r)!=r or "
    "not os.path.samestat(s, os.stat(r))) and t(s); ";
constexpr std::string_view kWriterBody =
    "d=os.open(r, {\"wb\": os.O_WRONLY|os.O_CREAT, \"ab\": os.O_WRONLY|os.O_CREAT|os.O_APPEND, "
    "\"xb\": os.O_WRONLY|os.O_CREAT|os.O_EXCL}[sys.argv[2]]|os.O_NOFOLLOW|os.O_NONBLOCK, 0o666); ";
constexpr std::string_view kWriterEnd = "sys.argv[2]==\"wb\" and os.ftruncate(d, 0); w=os.fdopen(d, \"wb\"); "
                                        "w.write(bytes.fromhex(sys.argv[3])); w.close()";
constexpr std::string_view kPatchBody = "d=os.open(r, os.O_RDWR|os.O_NOFOLLOW|os.O_NONBLOCK); ";
constexpr std::string_view kPatchEnd =
    "h=open(d, \"r+\"); text=h.read(); "
    "search=bytes.fromhex(sys.argv[2]).decode(); replace=bytes.fromhex(sys.argv[3]).decode(); "
    "allow=sys.argv[4]==\"1\"; count=text.count(search); print(\"__OSTREL_MATCH_COUNT__\", count); "
    "sys.exit(3) if count == 0 or (count > 1 and not allow) else None; replacements=count if allow else 1; "
    "h.seek(0); h.truncate(); h.write(text.replace(search, replace, replacements)); h.close(); "
    "print(\"__OSTREL_PATCHED__\", replacements)";

// The look before a guarded write or patch: first the real paths of the links among the
// home folder's dot entries and anywhere below its dot folders (the start-up and settings
// trees a login or a tool reads: "~/.*", all of "~/.config", "~/.local" ...), one
// "__OSTREL_DOT__ <hex of the real path> <is a folder 0|1>" line each, then the prelude's
// report of the file (it matches no expected path, so it always reports, exit 4). A dot
// entry that is no link resolves to a path with a dot part of its own. The walk is bounded
// (200000 entries, 12 folders deep); past either bound, and at a folder on the way it cannot
// list (the home folder, or one it may pass through but not read, whose links it cannot see),
// it reports the root folder instead, so that every write asks.
constexpr std::string_view kDotEntries =
    "import os, sys, stat; h=os.path.expanduser(\"~\"); "
    "exec(\"def R(x): raise x\\ndef D():\\n n=0\\n if not os.path.isdir(h): return\\n try:\\n  for x in "
    "os.listdir(h):\\n   e=os.path.join(h, x)\\n   if not x.startswith(os.extsep): continue\\n   if "
    "os.path.islink(e): yield e; continue\\n   if not os.path.isdir(e): continue\\n   for r, ds, fs in os.walk(e, "
    "onerror=R):\\n    if r.count(os.sep)-e.count(os.sep) >= 12: yield None; return\\n    for y in ds+fs:\\n     "
    "n+=1\\n     if n > 200000: yield None; return\\n     if os.path.islink(os.path.join(r, y)): yield "
    "os.path.join(r, y)\\n except OSError: yield None\\n\"); "
    "[print(\"__OSTREL_DOT__\", *((os.fsencode(os.path.realpath(e)).hex(), int(os.path.isdir(e))) if e else "
    "(\"2f\", 1))) for e in D()]; ";

std::string program(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

// The two last arguments of both programs.
std::string check_arguments(const RemoteFileCheck& check) {
  if (!check.expected_path) return " '' '-'";
  return " " + ssh_risk::shell_quote(hex_encode(*check.expected_path)) + " " +
         ssh_risk::shell_quote(fmt::format("{}:{}", check.executable ? 1 : 0, check.links));
}

}  // namespace

ToolCallError result_mismatch() {
  return ToolCallError::coded("COMMAND_BUS_RESULT_MISMATCH", "The command-bus returned an unexpected result.");
}

ToolCallError stopped_at_limit(const core::models::SshDiagnosticResult& result, json::Value answer) {
  return ToolCallError::coded_with_details(std::string(kCommandTimeoutCode), result.stopped_at_limit.value_or(""),
                                           std::move(answer));
}

ToolResult<std::string> parse_required_string(const json::Value& arguments, std::string_view key,
                                              std::string_view tool) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr || !v->is_string())
    return std::unexpected(invalid(std::string(tool) + " requires argument " + quoted(key)));
  const std::string_view trimmed = core::text::trim(v->as_string());
  if (trimmed.empty())
    return std::unexpected(invalid(std::string(tool) + " argument " + quoted(key) + " cannot be empty"));
  return std::string(trimmed);
}

ToolResult<std::string> parse_required_raw_string(const json::Value& arguments, std::string_view key,
                                                  std::string_view tool, bool allow_empty) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr || !v->is_string())
    return std::unexpected(invalid(std::string(tool) + " requires argument " + quoted(key)));
  if (v->as_string().empty() && !allow_empty)
    return std::unexpected(invalid(std::string(tool) + " argument " + quoted(key) + " cannot be empty"));
  return v->as_string();
}

ToolResult<std::optional<std::string>> parse_optional_text(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::unexpected(invalid("argument " + quoted(key) + " must be a string"));
  if (v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

ToolResult<std::optional<std::uint64_t>> parse_optional_timeout(const json::Value& arguments) {
  const json::Value* v = arguments.find("timeoutMs");
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) return std::unexpected(invalid("argument `timeoutMs` must be a number"));
  const std::string_view digits = v->number_text();
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(invalid("argument `timeoutMs` must be a positive number"));
  const auto value = v->as_u64();
  return std::min<std::uint64_t>(value.value_or(60000), 60000);
}

ToolResult<std::optional<std::uint16_t>> parse_optional_port(const json::Value& arguments) {
  auto port = ssh_risk::parse_optional_u64(object_of(arguments), "port");
  if (!port) return std::unexpected(invalid(std::move(port.error())));
  if (!*port) return std::nullopt;
  if (**port < 1 || **port > 65535) return std::unexpected(invalid("argument `port` must be between 1 and 65535"));
  return static_cast<std::uint16_t>(**port);
}

ToolResult<std::optional<std::uint64_t>> parse_optional_count(const json::Value& arguments, std::string_view key) {
  auto value = ssh_risk::parse_optional_u64(object_of(arguments), key);
  if (!value) return std::unexpected(invalid(std::move(value.error())));
  return *value;
}

namespace {

ToolResult<std::optional<std::string>> given_workspace_id(const json::Value& arguments) {
  const json::Value* v = arguments.find("workspaceId");
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::unexpected(invalid("argument `workspaceId` must be a string"));
  if (v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

ToolResult<WorkspaceContext> current_workspace(CommandBusAdapter& adapter) {
  auto read = adapter.execute_read(read::CurrentWorkspace{});
  if (!read) return std::unexpected(ToolCallError::from_adapter(read.error()));
  const auto* current = std::get_if<CurrentWorkspaceResult>(&*read);
  if (current == nullptr) return std::unexpected(result_mismatch());
  return WorkspaceContext{.workspace_id = current->workspace_id, .environment_type = current->environment_type};
}

}  // namespace

ToolResult<std::string> resolve_workspace_id(CommandBusAdapter& adapter, const json::Value& arguments) {
  OSTREL_TRY_ASSIGN(auto given, given_workspace_id(arguments));
  if (given) return std::move(*given);
  OSTREL_TRY_ASSIGN(auto context, current_workspace(adapter));
  return std::move(context.workspace_id);
}

ToolResult<WorkspaceContext> resolve_workspace(CommandBusAdapter& adapter, const json::Value& arguments) {
  OSTREL_TRY_ASSIGN(auto given, given_workspace_id(arguments));
  if (!given) return current_workspace(adapter);
  auto read = adapter.execute_read(read::ListWorkspaces{});
  if (!read) return std::unexpected(ToolCallError::from_adapter(read.error()));
  const auto* list = std::get_if<WorkspaceListResult>(&*read);
  if (list == nullptr) return std::unexpected(result_mismatch());
  for (const auto& w : list->workspaces)
    if (w.id == *given) return WorkspaceContext{.workspace_id = w.id, .environment_type = w.environment_type};
  return std::unexpected(ToolCallError::coded("WORKSPACE_NOT_FOUND", "The requested workspace was not found."));
}

ToolResult<json::Value> ssh_target(CommandBusAdapter& adapter, std::string_view workspace_id,
                                   std::string_view connection_id) {
  auto connections = adapter.list_ssh_connections(workspace_id);
  if (!connections) return std::unexpected(ToolCallError::from_adapter(connections.error()));
  for (const auto& c : *connections)
    if (c.id == connection_id) return core::models::connection_target(c);
  return json::Value(nullptr);
}

json::Value connection_identity(const core::models::SshConnection& c) {
  using C = core::models::SshConnection;
  json::Value v = json::Value::object();
  v.insert("connectionId", c.id);
  record_fields::Fields<&C::id, &C::workspace_id, &C::name, &C::host, &C::port, &C::username>::write(c, v);
  v.insert("host", safe_connection_address(c.host));
  return v;
}

json::Value safe_connection_summary(const core::models::SshConnection& c) {
  json::Value v = connection_identity(c);
  return record_fields::Fields<&core::models::SshConnection::auth_kind>::write(c, v);
}

json::Value exit_code(const std::optional<std::int32_t>& status) {
  return status ? json::Value(static_cast<long long>(*status)) : json::Value(nullptr);
}

json::Value ssh_command_result(const core::models::SshDiagnosticResult& r) {
  json::Value v = json::Value::object();
  v.insert("command", ssh_risk::redact_command_display(r.command));
  v.insert("connectionId", r.connection_id);
  v.insert("exitCode", exit_code(r.exit_status));
  v.insert("exitStatus", exit_code(r.exit_status));
  v.insert("source", kReadSource);
  v.insert("stderr", r.stderr_text);
  v.insert("stdout", r.stdout_text);
  v.insert("truncated", r.truncated);
  return v;
}

std::vector<DirectoryEntry> parse_find_entries(std::string_view text) {
  std::vector<DirectoryEntry> entries;
  for (std::string_view line : lines_of(text)) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    DirectoryEntry e;
    e.name = std::string(fields[0]);
    if (fields.size() > 1) {
      const std::string_view t = fields[1];
      e.type = t == "d" ? "directory" : t == "f" ? "file" : t == "l" ? "symlink" : std::string(t);
    }
    if (fields.size() > 2) e.size = read_unsigned(fields[2]).value_or(0);
    if (fields.size() > 3) e.modified_at = std::string(fields[3]);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<std::uint64_t> parse_match_count(std::string_view text) {
  constexpr std::string_view kMarker = "__OSTREL_MATCH_COUNT__";
  for (std::string_view line : lines_of(text)) {
    if (!line.starts_with(kMarker)) continue;
    if (auto n = read_unsigned(core::text::trim(line.substr(kMarker.size())))) return n;
  }
  return std::nullopt;
}

ToolResult<std::string> python_write_file_command(std::string_view path, std::string_view content,
                                                  std::string_view open_mode, const RemoteFileCheck& check) {
  static const std::string kWriter = program({kResolvePrelude, kWriterBody, kOpenCheck, kWriterEnd});
  return checked_line("python3 -I -c " + ssh_risk::shell_quote(kWriter) + " " + ssh_risk::shell_quote(path) + " " +
                      ssh_risk::shell_quote(open_mode) + " " + ssh_risk::shell_quote(hex_encode(content)) +
                      check_arguments(check));
}

ToolResult<std::string> python_patch_file_command(std::string_view path, std::string_view search,
                                                  std::string_view replace, std::string_view allow,
                                                  const RemoteFileCheck& check) {
  static const std::string kPatch = program({kResolvePrelude, kPatchBody, kOpenCheck, kPatchEnd});
  return checked_line("python3 -I -c " + ssh_risk::shell_quote(kPatch) + " " + ssh_risk::shell_quote(path) + " " +
                      ssh_risk::shell_quote(hex_encode(search)) + " " + ssh_risk::shell_quote(hex_encode(replace)) +
                      " " + ssh_risk::shell_quote(allow) + check_arguments(check));
}

ToolResult<std::string> python_look_file_command(std::string_view path) {
  static const std::string kLook = program({kDotEntries, kResolvePrelude});
  return checked_line("python3 -I -c " + ssh_risk::shell_quote(kLook) + " " + ssh_risk::shell_quote(path) +
                      check_arguments({.expected_path = ""}));
}

namespace {

// The space-separated fields after `marker`; none when the line does not start with it.
std::optional<std::vector<std::string_view>> marked_fields(std::string_view line, std::string_view marker) {
  if (!line.starts_with(marker)) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::string_view rest = line.substr(marker.size()); !rest.empty();) {
    const std::size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return fields;
}

// Lower-case hex as its bytes; none for an odd length, another digit or no digit at all.
std::optional<std::string> hex_decode(std::string_view hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

std::optional<ResolvedFile> parse_resolved_file(std::string_view text) {
  std::vector<DotEntry> dot_entries;
  for (std::string_view line : lines_of(text)) {
    if (auto dot = marked_fields(line, "__OSTREL_DOT__ ")) {
      auto real_path = dot->size() == 2 ? hex_decode((*dot)[0]) : std::nullopt;
      if (!real_path || ((*dot)[1] != "0" && (*dot)[1] != "1")) return std::nullopt;
      dot_entries.push_back({.real_path = std::move(*real_path), .folder = (*dot)[1] == "1"});
      continue;
    }
    auto fields = marked_fields(line, "__OSTREL_RESOLVED__ ");
    if (!fields) continue;
    if (fields->size() != 3 || ((*fields)[1] != "0" && (*fields)[1] != "1")) return std::nullopt;
    auto real_path = hex_decode((*fields)[0]);
    const auto links = read_unsigned((*fields)[2]);
    if (!real_path || !links) return std::nullopt;
    return ResolvedFile{.real_path = std::move(*real_path),
                        .executable = (*fields)[1] == "1",
                        .links = *links,
                        .dot_entries = std::move(dot_entries)};
  }
  return std::nullopt;
}

bool is_dot_entry_target(const ResolvedFile& file) {
  return std::any_of(file.dot_entries.begin(), file.dot_entries.end(), [&](const DotEntry& entry) {
    if (file.real_path == entry.real_path) return true;
    if (!entry.folder) return false;
    const std::string folder = entry.real_path.ends_with('/') ? entry.real_path : entry.real_path + "/";
    return file.real_path.starts_with(folder);
  });
}

}  // namespace ostrel::mcp::tools::ssh_helpers
