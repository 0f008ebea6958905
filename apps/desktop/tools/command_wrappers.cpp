// Writes the page's side of the command list (command_list.def) under the page's native folder
// (ui/src/native): commands/generated/<module>.ts, the typed function of each command, which
// the module commands/<module>.ts re-exports, and commands/generated/untimed.ts, the calls the
// bridge never times out.
//
//   ostrel-command-wrappers <native folder>          writes the files that differ
//   ostrel-command-wrappers --check <native folder>  lists the files that differ and fails
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/desktop/command_pages.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::desktop::command_descriptions;
using ostrel::desktop::command_page;
using ostrel::desktop::CommandDescription;
using ostrel::desktop::PageTiming;

constexpr std::string_view kHeader =
    "// Written by ostrel-command-wrappers from the command list\n"
    "// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.\n";

// The type names a parameter list or a reply type refers to: the capitalised words outside
// string literals, less TypeScript's own.
void collect_types(std::string_view text, std::set<std::string>& out) {
  static const std::set<std::string, std::less<>> builtin = {"Array",    "Partial",       "Promise",
                                                             "Readonly", "ReadonlyArray", "Record"};
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const auto end = text.find(c, i + 1);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
      const std::string word(text.substr(i, j - i));
      if (std::isupper(static_cast<unsigned char>(word[0])) && !builtin.contains(word)) out.insert(word);
      i = j;
    } else {
      ++i;
    }
  }
}

std::string module_file(std::string_view module, const std::vector<const CommandDescription*>& commands) {
  std::set<std::string> types;
  for (const auto* c : commands) {
    collect_types(command_page(*c).params(), types);
    collect_types(c->result, types);
  }
  std::string out(kHeader);
  out += "\nimport { invoke } from \"../../index\";\n";
  if (!types.empty()) {
    out += "import type {";
    bool first = true;
    for (const auto& t : types) {
      out += first ? " " : ", ";
      out += t;
      first = false;
    }
    out += " } from \"../";
    out += module;
    out += "\";\n";
  }
  for (const auto* c : commands) {
    out += '\n';
    if (!c->doc.empty()) {
      out += "/** ";
      out += c->doc;
      out += " */\n";
    }
    out += "export const ";
    out += c->wrapper;
    const auto& page = command_page(*c);
    out += " = (";
    out += page.params();
    out += ") =>\n  invoke<";
    out += c->result;
    out += ">(\"";
    out += c->name;
    out += '"';
    if (const std::string args = page.args(); !args.empty()) {
      out += ", ";
      out += args;
    }
    out += ");\n";
  }
  return out;
}

std::string untimed_file() {
  std::string out(kHeader);
  out += "\n/**\n"
         " * Calls that wait for the person (a file dialog) or for work that has no bound of its own (a\n"
         " * statement, a send, a transfer, an export, a flow, an update): they are never timed out.\n"
         " */\n"
         "export const UNTIMED_COMMANDS: ReadonlySet<string> = new Set([\n";
  std::vector<std::string_view> names;
  for (const auto& c : command_descriptions()) {
    if (c.timing == PageTiming::Untimed) names.push_back(c.name);
  }
  std::sort(names.begin(), names.end());
  for (const auto name : names) {
    out += "  \"";
    out += name;
    out += "\",\n";
  }
  out += "]);\n";
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != (check ? 3 : 2)) {
    std::fprintf(stderr, "usage: %s [--check] <the page's native folder>\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::path(argv[argc - 1]) / "commands" / "generated";

  std::map<std::string, std::string> files;
  std::map<std::string_view, std::vector<const CommandDescription*>> modules;
  std::vector<std::string_view> order;
  for (const auto& c : command_descriptions()) {
    if (c.module.empty()) continue;
    if (!modules.contains(c.module)) order.push_back(c.module);
    modules[c.module].push_back(&c);
  }
  for (const auto module : order) files[std::string(module) + ".ts"] = module_file(module, modules[module]);
  files["untimed.ts"] = untimed_file();

  int stale = 0;
  std::error_code ec;
  if (!check) fs::create_directories(dir, ec);
  if (fs::is_directory(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto name = entry.path().filename().string();
      if (files.contains(name)) continue;
      if (check) {
        std::fprintf(stderr, "not written from the command list: %s\n", entry.path().c_str());
        ++stale;
      } else {
        fs::remove(entry.path(), ec);
      }
    }
  }
  for (const auto& [name, text] : files) {
    const fs::path path = dir / name;
    if (read_file(path) == text) continue;
    if (check) {
      std::fprintf(stderr, "out of date with the command list: %s\n", path.c_str());
      ++stale;
      continue;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  if (stale > 0) {
    std::fprintf(stderr, "build the target ostrel-command-wrappers-update to write them again\n");
    return 1;
  }
  return 0;
}
