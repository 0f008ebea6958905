// Writes the page's side of the command list (command_list.def) under the page's native folder
// (ui/src/native): commands/generated/<module>.ts, the typed function of each command, which
// the module commands/<module>.ts re-exports, and commands/generated/untimed.ts, the calls the
// bridge never times out. Each type a function names is imported from the file the module
// takes it from (its `export type { ... } from "..."`), not from the module, which imports the
// functions: so no file imports itself round a circle.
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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The file each name a module re-exports comes from: `export type { A, B as C } from "X"` and
// `export { ... } from "X"` give A and C from X, as the module writes the path.
std::map<std::string, std::string> reexported_from(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::size_t at = text.find("export "); at != std::string_view::npos; at = text.find("export ", at + 1)) {
    std::string_view rest = text.substr(at + 7);
    if (rest.starts_with("type ")) rest.remove_prefix(5);
    if (!rest.starts_with('{')) continue;
    const auto close = rest.find('}');
    const auto from = rest.find("from \"", close);
    if (close == std::string_view::npos || from == std::string_view::npos ||
        trim(rest.substr(close + 1, from - close - 1)) != "") {
      continue;
    }
    const auto end = rest.find('"', from + 6);
    const std::string source(rest.substr(from + 6, end - from - 6));
    std::string_view names = rest.substr(1, close - 1);
    while (!names.empty()) {
      const auto comma = names.find(',');
      std::string_view name = trim(names.substr(0, comma));
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
      if (name.starts_with("type ")) name = trim(name.substr(5));
      if (const auto as = name.find(" as "); as != std::string_view::npos) name = trim(name.substr(as + 4));
      if (!name.empty()) out.emplace(name, source);
    }
  }
  return out;
}

// A path relative to commands/ as seen from commands/generated/.
std::string from_generated(std::string_view path) {
  if (path.starts_with("./")) return "../" + std::string(path.substr(2));
  return "../" + std::string(path);
}

struct ModuleFile {
  std::string text;
  std::vector<std::string> unknown;  // types the module does not take from another file
};

ModuleFile module_file(const fs::path& native, std::string_view module,
                       const std::vector<const CommandDescription*>& commands) {
  std::set<std::string> types;
  for (const auto* c : commands) {
    collect_types(command_page(*c).params(), types);
    collect_types(command_page(*c).result(), types);
  }
  const auto sources = reexported_from(read_file(native / "commands" / (std::string(module) + ".ts")));
  std::map<std::string, std::vector<std::string>> imports;  // from where, the names
  ModuleFile file;
  for (const auto& t : types) {
    const auto it = sources.find(t);
    if (it == sources.end() || it->second.starts_with("./generated/")) {
      file.unknown.push_back(t);
    } else {
      imports[from_generated(it->second)].push_back(t);
    }
  }
  std::string& out = file.text;
  out = kHeader;
  out += "\nimport { invoke } from \"../../index\";\n";
  for (const auto& [source, names] : imports) {
    out += "import type {";
    bool first = true;
    for (const auto& t : names) {
      out += first ? " " : ", ";
      out += t;
      first = false;
    }
    out += " } from \"";
    out += source;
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
    out += page.result();
    out += ">(\"";
    out += c->name;
    out += '"';
    if (const std::string args = page.args(); !args.empty()) {
      out += ", ";
      out += args;
    }
    out += ");\n";
  }
  return file;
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

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != (check ? 3 : 2)) {
    std::fprintf(stderr, "usage: %s [--check] <the page's native folder>\n", argv[0]);
    return 2;
  }
  const fs::path native = argv[argc - 1];
  const fs::path dir = native / "commands" / "generated";

  std::map<std::string, std::string> files;
  std::map<std::string_view, std::vector<const CommandDescription*>> modules;
  std::vector<std::string_view> order;
  for (const auto& c : command_descriptions()) {
    if (c.module.empty()) continue;
    if (!modules.contains(c.module)) order.push_back(c.module);
    modules[c.module].push_back(&c);
  }
  int unknown = 0;
  for (const auto module : order) {
    auto file = module_file(native, module, modules[module]);
    for (const auto& t : file.unknown) {
      std::fprintf(stderr, "%s: the type %s of its page functions is not re-exported from another file\n",
                   (native / "commands" / (std::string(module) + ".ts")).c_str(), t.c_str());
      ++unknown;
    }
    files[std::string(module) + ".ts"] = std::move(file.text);
  }
  if (unknown > 0) return 1;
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
