/*
 * Registers the Ostrel MCP server in the configuration files of Codex (TOML) and Cursor (JSON),
 * and reports whether the present entry is current. Configuring reads the old file, merges the
 * entry into its text in memory, and then replaces the file by a rename, keeping a backup of the
 * old content. The Codex merge edits the text in place at positions taken from the parser and
 * checks the outcome by parsing it again, while the Cursor merge prints the whole document anew. A
 * refused merge leaves the disk untouched.
 */
#include "ostrel/app/mcp_client_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "ostrel/core/own_files.hpp"
#include "ostrel/core/regular_file.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/working_file.hpp"

namespace ostrel::app::mcp {

namespace fs = std::filesystem;
namespace json = core::json;

std::string_view wire_name(McpClient client) noexcept { return client == McpClient::Codex ? "codex" : "cursor"; }
std::string_view display_name(McpClient client) noexcept { return client == McpClient::Codex ? "Codex" : "Cursor"; }

std::string_view wire_name(McpClientConfigStatus status) noexcept {
  switch (status) {
    case McpClientConfigStatus::NotConfigured:
      return "notConfigured";
    case McpClientConfigStatus::Configured:
      return "configured";
    case McpClientConfigStatus::Outdated:
      return "outdated";
    case McpClientConfigStatus::Error:
      return "error";
  }
  // Reached only by a value outside the enumeration.
  return "error";
}

// Takes the plain string "codex" or the one-member object {"codex": null}. An object with more
// members, or with a value other than null, is a type error, while an unknown name in either form
// is an unknown variant. `out` is written only on success.
json::ReadStatus from_json(const json::Value& v, McpClient& out) {
  std::string_view name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object() && v.as_object().size() == 1 && v.as_object().begin()->value.is_null()) {
    name = v.as_object().begin()->key;
  } else {
    return std::unexpected(json::invalid_type(v, "enum McpClient"));
  }
  if (name == "codex") {
    out = McpClient::Codex;
  } else if (name == "cursor") {
    out = McpClient::Cursor;
  } else {
    return std::unexpected(json::unknown_variant(name, {"codex", "cursor"}));
  }
  return {};
}

json::Value to_json(const McpClientStatusResult& result) {
  json::Value out = json::Value::object();
  out.insert("client", std::string(wire_name(result.client)));
  out.insert("status", std::string(wire_name(result.status)));
  out.insert("configPath", result.config_path);
  return out;
}

fs::path config_path(McpClient client, const fs::path& home) {
  return client == McpClient::Codex ? home / ".codex" / "config.toml" : home / ".cursor" / "mcp.json";
}

namespace {

core::AppError config_error(std::string text) { return core::AppError::config(std::move(text)); }

core::AppError merge_refused(McpClient client, std::string_view reason) {
  return config_error(
      fmt::format("The existing {} configuration cannot be merged safely: {}.", display_name(client), reason));
}

McpClientStatusResult result_of(McpClient client, McpClientConfigStatus status, const fs::path& path) {
  return {client, status, core::text::to_utf8_lossy(path.native())};
}

// ---------------------------------------------------------------- TOML

std::optional<toml::table> parse_toml(std::string_view text) {
  // The parser reports bad input by throwing, which is turned into an empty result here. The nodes
  // of the table carry the source positions that the merge edits by.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// A TOML basic string holding exactly `s`.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (const auto escape = core::text::short_escape(c)) {
      out += *escape;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Byte offsets of the parser's (line, column) positions; columns count code points.
class Positions {
 public:
  // Records where each line starts: "a\nbc" gives 0 and 2. Only a view of the text is kept, so the
  // text must outlive this object and stay unchanged.
  explicit Positions(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  // Lines and columns count from 1. In "é = 1" the value is at column 5: four steps are taken, the
  // first of which passes both bytes of é, and the result is byte 5.
  std::size_t offset(const toml::source_position& p) const {
    std::size_t at = starts_.at(p.line - 1);
    for (std::uint32_t column = 1; column < p.column && at < text_.size(); ++column) {
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }
  // The offset just past the line's end (its line feed), or the text's end.
  std::size_t after_line(std::size_t line) const { return line < starts_.size() ? starts_[line] : text_.size(); }
  std::size_t line_start(std::size_t line) const { return starts_.at(line - 1); }
  // Whether only blanks stand before `at` on its line.
  bool first_on_line(std::size_t at) const {
    for (std::size_t i = at; i > 0 && text_[i - 1] != '\n'; --i) {
      if (text_[i - 1] != ' ' && text_[i - 1] != '\t') return false;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// Replaces the bytes from `begin` up to but not including `end`; equal offsets make it a pure
// insertion. Offsets refer to the text before any edit.
struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

// A table (or array of tables) opened by its own [header] line.
bool has_header(const toml::node& node, std::string_view text, const Positions& at) {
  // An array value such as `a = [1]` begins with '[' too, but its key stands before it on the
  // line, which is why the bracket must also come first there.
  const std::size_t begin = at.offset(node.source().begin);
  return begin < text.size() && text[begin] == '[' && at.first_on_line(begin) && (node.is_table() || node.is_array());
}

// The last line that holds a value of the table's own body (dotted keys included, tables
// with their own headers not), or 0 when there is none.
std::uint32_t last_body_line(const toml::table& table, std::string_view text, const Positions& at) {
  std::uint32_t last = 0;
  for (auto&& [key, node] : table) {
    if (has_header(node, text, at)) continue;
    // A table made by dotted keys, such as `env.A = "1"`, can have values on several lines, so its
    // members are searched. Any other value counts up to the line it ends on, which covers an
    // array spread over lines.
    if (node.is_table() && !node.as_table()->is_inline()) {
      last = std::max(last, last_body_line(*node.as_table(), text, at));
    } else {
      last = std::max(last, node.source().end.line);
    }
  }
  return last;
}

// Inserts `items` (", "-joined "key = value" texts) into an inline table before its '}'.
std::optional<Edit> inline_insert(const toml::table& table, std::string_view text, const Positions& at,
                                  const std::string& items) {
  std::size_t close = at.offset(table.source().end);
  // The edit relies on the region ending just past the closing brace. If another character stands
  // there, the insertion is given up, and the caller refuses the merge.
  if (close == 0 || close > text.size() || text[close - 1] != '}') return std::nullopt;
  --close;
  std::size_t end_of_last = close;
  while (end_of_last > 0 && (text[end_of_last - 1] == ' ' || text[end_of_last - 1] == '\t')) --end_of_last;
  // An empty `{}` takes `b = 2` as `{ b = 2 }`. In `{ a = 1 }` the brace is at byte 8 and the last
  // value ends at 7, so inserting ", b = 2" at 7 gives `{ a = 1, b = 2 }` with the blank before
  // the brace kept.
  if (table.empty()) return Edit{close, close, " " + items + " "};
  return Edit{end_of_last, end_of_last, ", " + items};
}

// Appends a block of lines at the end of the document, after a blank line.
Edit append_block(std::string_view text, std::string block) {
  std::string lead;
  // Without a final line feed two are needed, the first of them to end the last line. An empty
  // text gets no leading blank line.
  if (!text.empty()) lead = text.back() == '\n' ? "\n" : "\n\n";
  return {text.size(), text.size(), lead + block};
}

// Drops the two members we own, so what is left can be compared with the original.
void forget_entry(toml::table& root, bool keep_other_members) {
  toml::table* servers = root["mcp_servers"].as_table();
  if (servers == nullptr) return;
  toml::table* entry = (*servers)["ostrel"].as_table();
  // If the entry was a table before the merge, its other members must survive and stay in the
  // comparison. Otherwise it was absent or a plain value, and the whole entry is left out.
  if (entry != nullptr && keep_other_members) {
    entry->erase("command");
    entry->erase("args");
  } else {
    servers->erase("ostrel");
  }
}

}  // namespace

// Parses the text only to learn where things stand, collects edits against the original bytes, and
// applies them together, so comments and layout outside the edits survive. Where the entry goes
// depends on how mcp_servers and ostrel are written: absent, inline, under a header, or with
// dotted keys. The checks at the end refuse any result that does not read back as intended.
core::Result<std::string> merge_codex_config(std::optional<std::string_view> existing, std::string_view server_path) {
  // A missing file and an empty one are treated alike: both parse to an empty table and receive
  // the appended block.
  const std::string_view text = existing.value_or(std::string_view());
  auto parsed = parse_toml(text);
  if (!parsed) return core::fail(config_error("The existing Codex configuration is not valid TOML."));
  toml::table& root = *parsed;
  const Positions at(text);
  const std::string command = toml_string(server_path);
  // The one-line form serves where a header cannot stand: inside an inline table, or in place of a
  // value.
  const std::string whole_entry = "{ command = " + command + ", args = [] }";
  std::vector<Edit> edits;
  bool kept_entry_members = false;

  toml::node* servers_node = root.get("mcp_servers");
  if (servers_node == nullptr) {
    edits.push_back(append_block(text, "[mcp_servers.ostrel]\ncommand = " + command + "\nargs = []\n"));
  } else if (!servers_node->is_table()) {
    return core::fail(merge_refused(McpClient::Codex, "mcp_servers must be a table"));
  } else {
    toml::table& servers = *servers_node->as_table();
    toml::node* entry_node = servers.get("ostrel");
    if (entry_node == nullptr) {
      // TOML does not let a later header extend an inline table, so the entry has to go between
      // its braces. For other tables a header with the full path works at the end of the document,
      // whichever table was open there.
      if (servers.is_inline()) {
        auto edit = inline_insert(servers, text, at, "ostrel = " + whole_entry);
        if (!edit) return core::fail(merge_refused(McpClient::Codex, "mcp_servers could not be edited in place"));
        edits.push_back(std::move(*edit));
      } else {
        edits.push_back(append_block(text, "[mcp_servers.ostrel]\ncommand = " + command + "\nargs = []\n"));
      }
    } else if (!entry_node->is_table()) {
      // A value of another kind, such as a string, is replaced over its whole source range, and
      // the key before it stays.
      edits.push_back({at.offset(entry_node->source().begin), at.offset(entry_node->source().end), whole_entry});
    } else {
      kept_entry_members = true;
      toml::table& entry = *entry_node->as_table();
      std::vector<std::pair<std::string, std::string>> missing;
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"command", command}, {"args", "[]"}}) {
        // An existing value is overwritten whatever its type, and only absent keys are gathered
        // for insertion. Other members of the entry, such as env, get no edit.
        if (toml::node* old = entry.get(key)) {
          edits.push_back({at.offset(old->source().begin), at.offset(old->source().end), value});
        } else {
          missing.emplace_back(key, value);
        }
      }
      if (!missing.empty()) {
        if (entry.is_inline()) {
          std::string items;
          for (const auto& [key, value] : missing) items += (items.empty() ? "" : ", ") + key + " = " + value;
          auto edit = inline_insert(entry, text, at, items);
          if (!edit)
            return core::fail(merge_refused(McpClient::Codex, "the ostrel entry could not be edited in place"));
          edits.push_back(std::move(*edit));
        } else {
          // The lines go after the entry's last value; keys written as "ostrel.x = …" get
          // the same prefix as the entry's other keys.
          std::string prefix;
          std::uint32_t after = 0;
          if (has_header(entry, text, at)) {
            after = std::max(entry.source().begin.line, last_body_line(entry, text, at));
          } else {
            // Under [mcp_servers], a line `ostrel.command = "x"` has its key `command` after
            // `ostrel.`, and that text becomes the prefix, giving `ostrel.args = []` for the
            // missing key. Indentation is copied with it. Nested tables are passed over because
            // their keys lie a level deeper.
            for (auto&& [key, node] : entry) {
              if (node.is_table() && !node.as_table()->is_inline()) continue;
              const std::size_t line_start = at.line_start(key.source().begin.line);
              prefix = std::string(text.substr(line_start, at.offset(key.source().begin) - line_start));
              break;
            }
            // With no value of the entry's own to copy from, the right spelling of the key is
            // unknown here.
            if (prefix.empty()) {
              return core::fail(merge_refused(McpClient::Codex, "the ostrel entry could not be edited in place"));
            }
            after = last_body_line(entry, text, at);
          }
          std::size_t insert_at = at.after_line(after);
          // If the insertion falls at the end of a text whose last line is not ended, a line feed
          // comes first; otherwise the new key would run on from the last value.
          std::string lines = insert_at == text.size() && !text.empty() && text.back() != '\n' ? "\n" : "";
          for (const auto& [key, value] : missing) lines += prefix + key + " = " + value + "\n";
          edits.push_back({insert_at, insert_at, std::move(lines)});
        }
      }
    }
  }

  // Edits are applied from the back, so each one leaves the offsets of those still to come valid.
  // In `{ command = "old" }` the missing args is inserted at byte 17 first, and then bytes 12 to
  // 16 are replaced by the new command.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const auto& edit : edits) out.replace(edit.begin, edit.end - edit.begin, edit.text);

  // The new text must read back with our entry and everything else as it was.
  auto written = parse_toml(out);
  bool sound = written.has_value();
  if (sound) {
    // Looking up a missing key in a node view yields an empty view, so a lost table or entry
    // simply fails the test below.
    const toml::node_view entry = (*written)["mcp_servers"]["ostrel"];
    const toml::array* args = entry["args"].as_array();
    sound = entry["command"].value<std::string_view>() == server_path && args != nullptr && args->empty();
  }
  if (sound) {
    // Copies are compared, since forgetting the entry changes the tables. Equality is about keys
    // and values, so differences in blanks or comments do not count.
    toml::table before = root;
    toml::table after = *written;
    forget_entry(before, kept_entry_members);
    forget_entry(after, kept_entry_members);
    // The appended header also created mcp_servers, which the original lacked. It is empty once
    // the entry is forgotten and must go too, or the two sides would differ. An mcp_servers that
    // was there before is kept on both sides, even when empty.
    if (servers_node == nullptr) {
      if (const toml::table* servers = after["mcp_servers"].as_table(); servers != nullptr && servers->empty()) {
        after.erase("mcp_servers");
      }
    }
    sound = before == after;
  }
  if (!sound) return core::fail(merge_refused(McpClient::Codex, "the ostrel entry could not be edited in place"));
  return out;
}

namespace {

// ---------------------------------------------------------------- JSON

std::optional<json::Value> parse_cursor(std::string_view text) {
  // The byte order mark is skipped before parsing and is not written back by the merge.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The command must match exactly. Only a non-empty args array counts against the entry, so one
// without args still matches, whereas the Codex check wants an empty array to be present.
bool cursor_entry_matches(const json::Value& entry, std::string_view server_path) {
  const json::Value* command = entry.find("command");
  if (command == nullptr || !command->is_string() || command->as_string() != server_path) return false;
  const json::Value* args = entry.find("args");
  return args == nullptr || !args->is_array() || args->as_array().empty();
}

// The file's whole content: what is not a regular file (a FIFO or a device at the path) is
// refused, not waited on, and so is a file larger than kMaxConfigBytes. Links are followed, as
// dotfiles are often linked. ENOENT: there is no file.
std::expected<std::string, core::regular_file::Failure> read_whole(const fs::path& path) {
  auto text = core::regular_file::read_up_to(path, kMaxConfigBytes);
  if (text && text->size() > kMaxConfigBytes) {
    return std::unexpected(
        core::regular_file::Failure{EFBIG, fmt::format("it is larger than {} MiB", kMaxConfigBytes / (1024 * 1024))});
  }
  return text;
}

}  // namespace

// Members other than our entry are carried over as parsed values, but the document is printed
// anew, so its former spacing is lost.
core::Result<std::string> merge_cursor_config(std::optional<std::string_view> existing, std::string_view server_path) {
  json::Value root = json::Value::object();
  if (existing) {
    auto parsed = parse_cursor(*existing);
    if (!parsed) return core::fail(config_error("The existing Cursor configuration is not valid JSON."));
    root = std::move(*parsed);
    if (!root.is_object()) return core::fail(merge_refused(McpClient::Cursor, "the root value must be an object"));
  }
  json::Value* servers = root.find("mcpServers");
  if (servers == nullptr) {
    root.insert("mcpServers", json::Value::object());
    // The pointer must lead to the object now stored in the root, so it is looked up again after
    // the insertion.
    servers = root.find("mcpServers");
  } else if (!servers->is_object()) {
    return core::fail(merge_refused(McpClient::Cursor, "mcpServers must be an object"));
  }
  json::Value* entry = servers->find("ostrel");
  // An entry that is not an object is replaced by an empty one. An existing object keeps its
  // further members, such as env, and only command and args are set.
  if (entry == nullptr || !entry->is_object()) {
    servers->insert("ostrel", json::Value::object());
    entry = servers->find("ostrel");
  }
  entry->insert("command", std::string(server_path));
  entry->insert("args", json::Value::array());
  return json::to_pretty_string(root) + "\n";
}

// Has three outcomes: no value when the file does not exist, its text, or an error. An empty file
// counts as text, which is valid TOML but not valid JSON.
core::Result<std::optional<std::string>> read_optional_config(const fs::path& path, McpClient client) {
  auto failed = [&](std::string_view error) {
    return core::fail(
        config_error(fmt::format("Could not read the {} configuration: {}", display_name(client), error)));
  };
  auto text = read_whole(path);
  if (!text) {
    if (text.error().error == ENOENT) return std::optional<std::string>();
    return failed(text.error().text);
  }
  if (!core::text::is_valid_utf8(*text)) return failed("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

// Does not fail: whatever prevents reading or parsing is reported as Error. The cases follow the
// merges: a servers member of the wrong kind is an Error because a merge would refuse it, while an
// ostrel entry of the wrong kind is Outdated because a merge would replace it.
McpClientStatusResult status(const fs::path& home, McpClient client, std::string_view server_path) {
  using S = McpClientConfigStatus;
  const fs::path path = config_path(client, home);
  auto done = [&](S status) { return result_of(client, status, path); };
  auto text = read_optional_config(path, client);
  if (!text) return done(S::Error);
  if (!*text) return done(S::NotConfigured);
  if (client == McpClient::Codex) {
    auto root = parse_toml(**text);
    if (!root) return done(S::Error);
    const toml::node* servers = root->get("mcp_servers");
    if (servers == nullptr) return done(S::NotConfigured);
    if (!servers->is_table()) return done(S::Error);
    const toml::node* entry = servers->as_table()->get("ostrel");
    if (entry == nullptr) return done(S::NotConfigured);
    if (!entry->is_table()) return done(S::Outdated);
    const toml::node_view view(entry);
    const toml::array* args = view["args"].as_array();
    const bool current = view["command"].value<std::string_view>() == server_path && args != nullptr && args->empty();
    return done(current ? S::Configured : S::Outdated);
  }
  auto root = parse_cursor(**text);
  if (!root || !root->is_object()) return done(S::Error);
  const json::Value* servers = root->find("mcpServers");
  if (servers == nullptr) return done(S::NotConfigured);
  if (!servers->is_object()) return done(S::Error);
  const json::Value* entry = servers->find("ostrel");
  if (entry == nullptr) return done(S::NotConfigured);
  if (!entry->is_object()) return done(S::Outdated);
  return done(cursor_entry_matches(*entry, server_path) ? S::Configured : S::Outdated);
}

namespace {

core::AppError system_error(int error) { return core::AppError::io(std::strerror(error)); }

// write may take fewer bytes than offered, so the rest is offered again until nothing is left. A
// call interrupted by a signal is repeated; any other error ends the loop and is returned.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Creates `.<name>.<pid>.<nanos>.<attempt>.tmp` in the target's folder exclusively, never
// through a link (16 attempts); the file, or the errno (EEXIST when every name was taken).
std::expected<core::working_file::WorkingFile, int> create_temporary(const core::working_file::Target& folder,
                                                                     std::string_view name, std::uint64_t nanos,
                                                                     mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto file = folder.create(fmt::format(".{}.{}.{}.{}.tmp", name, ::getpid(), nanos, attempt), mode);
    // Only a name already taken is worth another attempt; other errors would not go away with a
    // new number.
    if (file || file.error() != EEXIST) return file;
  }
  return std::unexpected(EEXIST);
}

// Writes the text, sets the mode (the umask does not narrow it further) and flushes the
// file to disk; closes it. 0 or the error.
int fill_and_close(core::working_file::WorkingFile& file, std::string_view text, mode_t mode) {
  int error = write_all(file.fd(), text);
  if (error == 0 && ::fchmod(file.fd(), mode) != 0) error = errno;
  if (error == 0 && ::fsync(file.fd()) != 0) error = errno;
  // The file is closed even after a failure, but the first error is the one reported. An error
  // from closing counts only if all went well before.
  if (const int closed = file.close_file(); error == 0) error = closed;
  return error;
}

// Replaces `backup` with a copy of `from` that carries its permission bits: a new file
// renamed over it in the backup's folder, so a link at the backup's name is replaced, never
// followed.
int replace_backup(const fs::path& from, const fs::path& backup, mode_t mode, std::uint64_t nanos) {
  auto text = read_whole(from);
  if (!text) return text.error().error;
  auto folder = core::working_file::Target::open(backup);
  if (!folder) return folder.error().error;
  if (auto refused = folder->refusal()) return refused->error;
  // The copy is readable by its owner alone until it is complete; the source's permission bits are
  // set afterwards. The caller passes a full st_mode, so the mask drops the file type bits.
  auto temp = create_temporary(*folder, folder->name(), nanos, 0600);
  if (!temp) return temp.error();
  int error = fill_and_close(*temp, *text, mode & 07777);
  if (error == 0) error = temp->rename_to(folder->name());
  return error;
}

// The file the configuration path stands for: a symbolic link is followed to its target
// (relative targets from the link's folder), so that a set-up that links its dotfiles keeps
// its link and the file behind it is the one replaced.
int link_target(const fs::path& path, fs::path& target) {
  target = path;
  // A link ~/.codex/config.toml to ../dotfiles/codex.toml gives ~/.codex/../dotfiles/codex.toml,
  // which is then examined in turn. A path that does not exist is not a link and ends the search
  // without error, so a first configuration can be written. Links that form a circle run out of
  // hops and give ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) return 0;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return ec.value();
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return ELOOP;
}

}  // namespace

// The order of steps protects the old configuration: the new content is written and flushed under
// a temporary name, the old file is copied to the backup, and only then does the rename put the
// new file in place. A failure at any step before the rename leaves the configuration as it was.
core::Status write_config_atomically(const fs::path& path, std::string_view text, std::uint64_t nanos_since_epoch) {
  if (!path.has_parent_path()) return core::fail(core::AppError::io("missing parent directory"));
  fs::path target;
  if (int error = link_target(path, target); error != 0) return core::fail(system_error(error));
  // The target's folder, opened once: the new file is made and renamed inside it.
  auto chosen = core::working_file::Target::open(target);
  if (!chosen) return core::fail(system_error(chosen.error().error));
  if (auto refused = chosen->refusal()) return core::fail(core::AppError::io(refused->text));
  std::string name = chosen->name();
  // The substitute serves only the temporary file's name; the rename uses the real name from
  // `chosen`.
  if (name.empty() || !core::text::is_valid_utf8(name)) name = "mcp-config";
  // The backup keeps the name the assistant knows, beside the configuration path itself.
  std::string backup_name = path.filename().string();
  if (backup_name.empty() || !core::text::is_valid_utf8(backup_name)) backup_name = "mcp-config";
  const fs::path backup = path.parent_path() / (backup_name + ".bak");

  // The new file keeps the old one's mode: a configuration may hold tokens.
  struct stat previous {};
  // The lookup goes through the open folder, so it concerns the same folder as the rename. If it
  // fails, the file is treated as new: mode 0600 and no backup.
  const bool exists = ::fstatat(chosen->folder_fd(), chosen->name().c_str(), &previous, 0) == 0;
  const mode_t mode = exists ? (previous.st_mode & 07777) : 0600;

  auto temp = create_temporary(*chosen, name, nanos_since_epoch, 0600);
  if (!temp && temp.error() == EEXIST) {
    return core::fail(core::AppError::io("could not create a unique temporary configuration file"));
  }
  if (!temp) return core::fail(system_error(temp.error()));

  int error = fill_and_close(*temp, text, mode);
  // The backup must be made before the rename, after which the old content can no longer be
  // reached by its name. It is read from the link's target but placed beside the link.
  if (error == 0 && exists) error = replace_backup(target, backup, previous.st_mode, nanos_since_epoch);
  // The name led to an own file when it was read for the backup: a folder exchanged meanwhile.
  if (error == EPERM) return core::fail(core::AppError::io(std::string(core::own_files::kNotReplaceable)));
  if (error == 0) {
    // Asked again just before the rename: the target may have become something else.
    if (auto refused = chosen->refusal()) return core::fail(core::AppError::io(refused->text));
    error = temp->rename_to(chosen->name());
  }
  if (error != 0) return core::fail(system_error(error));
  (void)chosen->sync_folder();
  // The new file is already in place by now, so a failed folder sync does not turn the write into
  // an error.
  return {};
}

// Reads, merges and writes in that order, and stops at the first failure. The path in the result
// is the configuration path itself, even where a link led the write elsewhere.
core::Result<McpClientStatusResult> configure(const fs::path& home, McpClient client, std::string_view server_path,
                                              bool server_found) {
  if (!server_found) {
    return core::fail(config_error("The Ostrel MCP binary is not available; configuration was not changed."));
  }
  const fs::path path = config_path(client, home);
  OSTREL_TRY_ASSIGN(auto existing, read_optional_config(path, client));
  // The view points into `existing`, which therefore has to live until the merge is done.
  const std::optional<std::string_view> text = existing ? std::optional<std::string_view>(*existing) : std::nullopt;
  OSTREL_TRY_ASSIGN(auto merged, client == McpClient::Codex ? merge_codex_config(text, server_path)
                                                            : merge_cursor_config(text, server_path));
  auto update_failed = [&](std::string_view error) {
    return core::fail(
        config_error(fmt::format("Could not update the {} configuration: {}", display_name(client), error)));
  };
  if (!path.has_parent_path()) {
    return core::fail(
        config_error(fmt::format("The {} configuration path has no parent directory.", display_name(client))));
  }
  std::error_code ec;
  // The folder is created only after the merge has succeeded, so a refused merge leaves no new
  // folder behind. A folder that already exists is no error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return update_failed(ec.message());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into a huge number in the
  // unsigned cast, so it is raised to 0. The number only helps to make temporary names distinct.
  const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  if (auto written = write_config_atomically(path, merged, static_cast<std::uint64_t>(nanos)); !written) {
    return update_failed(written.error().text());
  }
  return result_of(client, McpClientConfigStatus::Configured, path);
}

}  // namespace ostrel::app::mcp
