/*
 * Builds the text of the command list, a row per command description, in name order. Descriptions
 * that name a module get their functions column worked out here: parameter names are picked out of
 * the TypeScript parameter list, the posted expression is evaluated with numbered markers in their
 * place, and the result is printed as JSON. Other rows take that column from the text passed in,
 * so a caller has to read the old list before overwriting it.
 */
#include "command_golden.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/desktop/command_pages.hpp"

namespace ostrel::page_records {
namespace {

using desktop::CommandDescription;

constexpr std::string_view kHeader =
    "# Every desktop command as the command layer serves it, one a line, tab-separated: name,\n"
    "# dispatch (read, write, keyring, inline, long, control; shell: the window shell answers it), timed or "
    "untimed\n"
    "# by the page, secret or plain reply, and the page's typed functions that call it (module.name,\n"
    "# parameters, reply type, and the arguments it posts when each parameter is a marker <pN>).\n";

std::string_view dispatch_word(const CommandDescription& c) {
  return c.shell ? "shell" : app::dispatch_word(c.dispatch);
}

// TypeScript as the page's test prints it: white space folded, none inside brackets, no
// trailing comma.
std::string squeeze(const std::string& text) {
  // The order matters: the trailing comma becomes a space, which the last step then cuts before
  // `)` or `]`. A list broken over lines goes through `( a: T, )`, `( a: T )` and `(a: T )` to
  // `(a: T)`. Braces keep their inner space, so `{ c: U, }` ends as `{ c: U }`.
  std::string out = std::regex_replace(text, std::regex(R"(\s+)"), " ");
  out = std::regex_replace(out, std::regex(R"(,\s*([}\])]))"), " $1");
  out = std::regex_replace(out, std::regex(R"(([(\[])\s+)"), "$1");
  return std::regex_replace(out, std::regex(R"(\s+([)\]]))"), "$1");
}

// The names of a parameter list's parameters, in order: `a: T, b?: { c: U; d: V[] } = {}`.
std::vector<std::string> parameter_names(std::string_view params) {
  std::vector<std::string> out;
  int depth = 0;
  // True until the next parameter's name is met, so identifiers in its type or default are passed
  // over: the example above gives `a` and `b`, not `T` or `c`.
  bool at_start = true;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const char c = params[i];
    if (at_start && (std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
      std::size_t j = i;
      while (j < params.size() && (std::isalnum(static_cast<unsigned char>(params[j])) || params[j] == '_')) ++j;
      out.emplace_back(params.substr(i, j - i));
      at_start = false;
      i = j - 1;
    } else if (c == '(' || c == '{' || c == '[' || (c == '<')) {
      ++depth;
    } else if (c == ')' || c == '}' || c == ']' || (c == '>' && (i == 0 || params[i - 1] != '='))) {
      // The `>` of an arrow closes nothing. Counted in `f: () => void, b: T`, it would leave the
      // depth at -1 and the comma before `b` would not start a new parameter.
      --depth;
    } else if (c == ',' && depth == 0) {
      at_start = true;
    }
  }
  return out;
}

// A value of the posted message when each parameter is a marker: a marker gives `<pN>` as its
// JSON and a text `<pN.key>` for each of its members.
struct Value {
  enum class Kind : std::uint8_t { Undefined, Null, Marker, Text, Object };
  Kind kind = Kind::Undefined;
  std::string text;
  std::vector<std::string> keys;  // an object's, and its values in `members`
  std::vector<Value> members;
};

// The object expression a page function posts (`{ a, b: { c }, d: e?.f ?? null }`), read as
// the page would run it on markers.
class ArgsReader {
 public:
  // Keeps a view of the text and a reference to the names, so both must outlive the reader; the
  // temporary list page_function passes lasts until its full expression ends.
  ArgsReader(std::string_view text, const std::vector<std::string>& params) : text_(text), params_(params) {}

  Value read() {
    Value v = expression();
    skip_space();
    // Syntax the reader does not know has to stop the run, not shorten the value: `a + b` reads
    // `a` and fails at the `+`.
    if (at_ < text_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + " at " + std::to_string(at_) + " of: " + std::string(text_));
  }
  void skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool take(std::string_view token) {
    skip_space();
    if (text_.substr(at_).starts_with(token)) {
      at_ += token.size();
      return true;
    }
    return false;
  }
  std::string name() {
    skip_space();
    const std::size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) ++at_;
    if (start == at_) fail("a name expected");
    return std::string(text_.substr(start, at_ - start));
  }
  Value parameter(const std::string& n) const {
    const auto it = std::find(params_.begin(), params_.end(), n);
    if (it == params_.end()) fail("no parameter " + n);
    // Numbered from 0 by position, without the angle brackets, which are added when a member is
    // taken or the marker is written.
    return {Value::Kind::Marker, "p" + std::to_string(it - params_.begin()), {}, {}};
  }
  Value object() {
    Value out{Value::Kind::Object, {}, {}, {}};
    while (!take("}")) {
      const std::string key = name();
      // A key without a colon is shorthand and must itself be a parameter: with `id, opts`, the
      // text `{ id, o: opts.x }` gives `<p0>` and `<p1.x>`.
      Value v = take(":") ? expression() : parameter(key);
      out.keys.push_back(key);
      out.members.push_back(std::move(v));
      if (!take(",")) {
        if (!take("}")) fail("',' or '}' expected");
        // The closing brace is already taken here. After a comma the loop condition looks for it
        // instead, which lets a trailing comma through.
        break;
      }
    }
    return out;
  }
  Value term() {
    Value v;
    if (take("{")) {
      v = object();
    } else {
      const std::string n = name();
      v = n == "null" ? Value{Value::Kind::Null, {}, {}, {}} : parameter(n);
    }
    while (true) {
      const bool optional = take("?.");
      if (!optional && !take(".")) return v;
      const std::string key = name();
      if (v.kind == Value::Kind::Marker) {
        v = {Value::Kind::Text, "<" + v.text + "." + key + ">", {}, {}};
      } else if (v.kind == Value::Kind::Undefined || v.kind == Value::Kind::Null) {
        if (!optional) fail("a member of nothing");
      } else {
        v = {};
      }
    }
  }
  Value expression() {
    Value v = term();
    while (take("??")) {
      // Read even when the left side is kept, to move past it and so that an unknown name in it
      // still fails.
      Value next = term();
      if (v.kind == Value::Kind::Undefined || v.kind == Value::Kind::Null) v = std::move(next);
    }
    return v;
  }

  std::string_view text_;
  const std::vector<std::string>& params_;
  std::size_t at_ = 0;
};

// As JSON.stringify writes it (the markers' texts need no escapes).
void write_json(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::Undefined:
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Marker:
      out += "\"<" + v.text + ">\"";
      return;
    case Value::Kind::Text:
      out += "\"" + v.text + "\"";
      return;
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        // Undefined members are dropped but null ones are kept. The comma follows what was
        // written, not the index, so dropping the first member leaves no stray comma.
        if (v.members[i].kind == Value::Kind::Undefined) continue;
        if (!first) out += ',';
        first = false;
        out += "\"" + v.keys[i] + "\":";
        write_json(v.members[i], out);
      }
      out += '}';
      return;
    }
  }
}

std::string page_function(const CommandDescription& c) {
  const auto& page = desktop::command_page(c);
  const std::string params = page.params();
  const std::string args = page.args();
  std::string posted;
  if (args.empty()) {
    // The reader would fail on empty text, as it expects a name.
    posted = "{}";
  } else {
    write_json(ArgsReader(args, parameter_names(params)).read(), posted);
  }
  return std::string(c.module) + "." + std::string(c.wrapper) + "(" + squeeze(params) + ") -> " +
         squeeze(page.result()) + " " + posted;
}

}  // namespace

std::string command_golden_file(std::string_view current) {
  std::map<std::string, std::string, std::less<>> kept;  // name -> functions column
  for (std::size_t at = 0; at < current.size();) {
    auto end = current.find('\n', at);
    if (end == std::string_view::npos) end = current.size();
    const std::string_view line = current.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    const auto name_end = line.find('\t');
    const auto column = line.rfind('\t');
    if (name_end == std::string_view::npos) continue;
    // The functions are what follows the last tab, so that column must hold no tab itself. A name
    // met twice keeps its first row.
    kept.emplace(std::string(line.substr(0, name_end)), std::string(line.substr(column + 1)));
  }
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& c : desktop::command_descriptions()) {
    std::string functions;
    if (!c.module.empty()) {
      functions = page_function(c);
    } else {
      const auto it = kept.find(c.name);
      // Only names still described are looked up, so the row of a removed command drops out.
      functions = it == kept.end() ? "-" : it->second;
    }
    std::string line(c.name);
    line += '\t';
    line += dispatch_word(c);
    line += c.timing == desktop::PageTiming::Untimed ? "\tuntimed" : "\ttimed";
    line += c.reply == desktop::ReplySecrecy::Secret ? "\tsecret\t" : "\tplain\t";
    line += functions;
    lines.emplace_back(std::string(c.name), std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out(kHeader);
  for (const auto& [name, line] : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace ostrel::page_records
