#include "shell/call_message.hpp"

#include <utility>

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop {

namespace json = core::json;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The surrogate of the escape "\uXXXX" at text[i] (at the backslash), or -1 for none.
int surrogate_at(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int n = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_digit(text[k]);
    if (h < 0) return -1;
    n = (n << 4) | h;
  }
  return n >= 0xD800 && n <= 0xDFFF ? n : -1;
}

// The text with every escaped surrogate that is not half of a pair written as "\ufffd";
// everything else, pairs included, as it stands. Empty when there is none to mend.
std::string mend_lone_surrogates(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int first = surrogate_at(text, i);
    if (first < 0) {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    if (first < 0xDC00) {
      const int second = surrogate_at(text, i + 6);
      if (second >= 0xDC00) {
        i += 11;  // a pair
        continue;
      }
    }
    out.append(text.substr(copied, i - copied));
    out += "\\ufffd";
    copied = i + 6;
    i += 5;
  }
  if (out.empty()) return {};
  out.append(text.substr(copied));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the top level of an object's text, member by member, without reading nested values.
class TopLevelScan {
 public:
  explicit TopLevelScan(std::string_view text) : s_(text) {}

  // Calls found(key, value text) for each member until the object ends or the text stops
  // making sense.
  template <class F>
  void members(F&& found) {
    skip_space();
    if (!take('{')) return;
    for (;;) {
      skip_space();
      const auto key_text = string_extent();
      if (key_text.empty()) return;
      skip_space();
      if (!take(':')) return;
      skip_space();
      const auto value_text = value_extent();
      if (value_text.empty()) return;
      auto key = json::parse(key_text);
      if (key && key->is_string()) found(key->as_string(), value_text);
      skip_space();
      if (!take(',')) return;
    }
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A quoted string at i_, quotes included; empty when unterminated.
  std::string_view string_extent() {
    if (i_ >= s_.size() || s_[i_] != '"') return {};
    const std::size_t start = i_;
    for (std::size_t j = i_ + 1; j < s_.size(); ++j) {
      if (s_[j] == '\\') {
        ++j;
      } else if (s_[j] == '"') {
        i_ = j + 1;
        return s_.substr(start, i_ - start);
      }
    }
    return {};
  }
  // One value at i_: a string, an array or object up to its matching bracket (strings inside
  // skipped), or a scalar up to the next delimiter.
  std::string_view value_extent() {
    if (i_ >= s_.size()) return {};
    const std::size_t start = i_;
    const char c = s_[i_];
    if (c == '"') return string_extent();
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          if (string_extent().empty()) return {};
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return s_.substr(start, i_ - start);
      }
      return {};
    }
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && !is_space(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The id and command of a message that does not read as a whole.
void scan_head(std::string_view text, CallMessage& call) {
  TopLevelScan(text).members([&](const std::string& key, std::string_view value) {
    if (key != "id" && key != "cmd") return;
    auto v = json::parse(value);
    if (!v) return;
    if (key == "id") {
      call.id = v->is_number() ? v->as_i64() : std::nullopt;
    } else {
      call.cmd = v->is_string() ? v->as_string() : std::string();
    }
  });
}

std::string call_error(const CallMessage& call, std::string_view reason) {
  if (call.cmd.empty()) return "invalid call: " + std::string(reason);
  return app::argument_error(call.cmd, "args", reason);
}

}  // namespace

CallMessage read_call_message(std::string_view original) {
  CallMessage call;
  call.args = json::Value::object();
  const std::string mended = mend_lone_surrogates(original);
  const std::string_view text = mended.empty() ? original : std::string_view(mended);
  auto parsed = json::parse(text);
  if (!parsed) {
    scan_head(text, call);
    call.error = call_error(call, parsed.error().to_string());
    return call;
  }
  if (!parsed->is_object()) {
    call.error = "invalid call: the message must be an object";
    return call;
  }
  if (const auto* id = parsed->find("id"); id != nullptr && id->is_number()) call.id = id->as_i64();
  const auto* cmd = parsed->find("cmd");
  if (cmd == nullptr || !cmd->is_string() || cmd->as_string().empty()) {
    call.error = "invalid call: `cmd` must be a non-empty string";
    return call;
  }
  call.cmd = cmd->as_string();
  if (auto* a = parsed->find("args"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) {
      call.error = "invalid call: `args` must be an object";
      return call;
    }
    call.args = std::move(*a);
  }
  return call;
}

std::string string_arg(const core::json::Value& args, std::string_view key) {
  const auto* v = args.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

bool bool_arg(const core::json::Value& args, std::string_view key) {
  const auto* v = args.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace ostrel::desktop
