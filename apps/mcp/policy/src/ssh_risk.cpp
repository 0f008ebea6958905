// Remote shell lines and the risk rules of SSH commands.
#include "ostrel/mcp/ssh_risk.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ostrel/core/text.hpp"

namespace ostrel::mcp::ssh_risk {

namespace json = core::json;
namespace text = core::text;

namespace {

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_shell_name(std::string_view name) noexcept {
  if (name.empty() || is_ascii_digit(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

bool in(std::string_view word, std::initializer_list<std::string_view> set) noexcept {
  return std::find(set.begin(), set.end(), word) != set.end();
}

bool starts_with(std::string_view s, std::string_view prefix) noexcept { return s.substr(0, prefix.size()) == prefix; }

// Splits at Unicode white space; no empty words.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    text::Decoded d = text::decode_front(s.substr(i));
    if (text::is_white_space(d.ch)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

using Words = std::vector<std::string_view>;

// The name part of a "--name[=value]" word.
std::string_view long_name(std::string_view word) { return word.substr(0, word.find('=')); }

// A long option that is, or may abbreviate, or extends one of the given names: GNU option
// parsing accepts any unambiguous prefix of a long option.
bool long_option_hits(std::string_view word, std::initializer_list<std::string_view> names) {
  if (!starts_with(word, "--") || word.size() < 3) return false;
  std::string_view name = long_name(word);
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return starts_with(n, name) || starts_with(name, n); });
}

bool short_cluster(std::string_view word) { return word.size() > 1 && word[0] == '-' && word[1] != '-'; }

bool docker_reads(const Words& w) {
  return !w.empty() && in(w[0], {"ps", "top", "logs", "info", "port", "diff", "stats", "images", "inspect", "version"});
}

bool kubectl_reads(const Words& w) {
  return !w.empty() &&
         in(w[0], {"get", "top", "logs", "version", "explain", "describe", "cluster-info", "api-resources"});
}

bool systemctl_reads(const Words& w) {
  for (std::string_view word : w) {
    if (starts_with(word, "-")) continue;
    return in(word, {"cat", "show", "status", "is-active", "is-failed", "is-enabled", "list-units", "list-timers",
                     "get-default", "list-sockets", "list-unit-files"});
  }
  return false;
}

bool journalctl_reads(const Words& w) {
  for (std::string_view word : w) {
    // --cursor (start at a cursor) reads; --cursor-file writes the last cursor to a file.
    if (long_name(word) == "--cursor") continue;
    if (starts_with(word, "--vacuum")) return false;
    if (in(word, {"--sync", "--flush", "--rotate", "--relinquish-var"})) return false;
    if (long_option_hits(
            word, {"--vacuum-size", "--vacuum-time", "--vacuum-files", "--sync", "--flush", "--rotate",
                   "--relinquish-var", "--smart-relinquish-var", "--setup-keys", "--update-catalog", "--cursor-file"}))
      return false;
  }
  return true;
}

// ip: reading flags, an object, then nothing or a show/list action (route: get too).
bool ip_reads(const Words& w) {
  std::size_t i = 0;
  while (i < w.size() && starts_with(w[i], "-")) {
    std::string_view flag = starts_with(w[i], "--") ? w[i].substr(1) : w[i];
    if (!in(flag, {"-4",    "-6",       "-s",      "-stats", "-statistics",
                   "-d",    "-details", "-br",     "-brief", "-j",
                   "-json", "-p",       "-pretty", "-c",     "-color",
                   "-o",    "-oneline", "-h",      "-human", "-human-readable",
                   "-r",    "-resolve"}))
      return false;
    ++i;
  }
  if (i == w.size()) return false;
  std::string_view object = w[i++];
  bool route = in(object, {"r", "ro", "route"});
  if (!route && !in(object, {"a", "addr", "address", "l", "link", "n", "neigh", "neighbor", "neighbour", "ru", "rule",
                             "maddr", "maddress"}))
    return false;
  if (i == w.size()) return true;
  return in(w[i], {"show", "list", "ls", "lst"}) || (route && w[i] == "get");
}

bool mount_reads(const Words& w) {
  return std::all_of(w.begin(), w.end(), [](std::string_view word) { return word == "-l"; });
}

// date: displaying only; no -s/--set, and every operand a "+FORMAT".
bool date_reads(const Words& w) {
  bool operands_only = false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::string_view word = w[i];
    if (!operands_only && word == "--") {
      operands_only = true;
    } else if (!operands_only && starts_with(word, "--")) {
      if (long_option_hits(word, {"--set"})) return false;
      std::string_view name = long_name(word);
      // An option that needs an argument, written without "=", takes the next word.
      constexpr std::array<std::string_view, 4> kWithArgument = {"--date", "--reference", "--file", "--rfc-3339"};
      bool takes_next = name.size() >= 3 && word.find('=') == std::string_view::npos &&
                        std::any_of(kWithArgument.begin(), kWithArgument.end(),
                                    [&](std::string_view n) { return starts_with(n, name); });
      if (takes_next) ++i;
    } else if (!operands_only && short_cluster(word)) {
      for (std::size_t k = 1; k < word.size(); ++k) {
        char c = word[k];
        if (c == 's') return false;
        if (c == 'I') break;  // its optional argument is attached
        if (c == 'd' || c == 'r' || c == 'f') {
          if (k + 1 == word.size()) ++i;  // the argument is the next word
          break;
        }
      }
    } else if (!starts_with(word, "+")) {
      return false;
    }
  }
  return true;
}

bool hostname_reads(const Words& w) {
  return std::all_of(w.begin(), w.end(), [](std::string_view word) {
    return in(word, {"-a",      "--alias", "-A",   "--all-fqdns",  "-d", "--domain",           "-f",
                     "--fqdn",  "--long",  "-i",   "--ip-address", "-I", "--all-ip-addresses", "-s",
                     "--short", "-y",      "--yp", "--nis",        "-V", "--version",          "-h",
                     "--help"});
  });
}

bool ifconfig_reads(const Words& w) {
  int names = 0;
  for (std::string_view word : w) {
    if (starts_with(word, "-")) {
      if (!in(word, {"-a", "-s", "-v"})) return false;
    } else if (++names > 1) {
      return false;
    }
  }
  return true;
}

bool ss_reads(const Words& w) {
  for (std::string_view word : w) {
    if (long_option_hits(word, {"--kill", "--diag"})) return false;
    if (short_cluster(word) && word.find_first_of("KD") != std::string_view::npos) return false;
  }
  return true;
}

bool any_arguments(const Words&) { return true; }

using Condition = bool (*)(const Words&);

struct Program {
  std::string_view name;
  Condition reads;
  // The condition must also hold for the words as written, quote characters included.
  bool also_as_written = false;
};

constexpr std::array<Program, 29> kAllowlist = {{
    {"df", any_arguments},
    {"du", any_arguments},
    {"id", any_arguments},
    {"ps", any_arguments},
    {"ss", ss_reads},
    {"ip", ip_reads},
    {"wc", any_arguments},
    {"ls", any_arguments},
    {"cat", any_arguments},
    {"free", any_arguments},
    {"date", date_reads},
    {"stat", any_arguments},
    {"tail", any_arguments},
    {"head", any_arguments},
    {"grep", any_arguments},
    {"uname", any_arguments},
    {"mount", mount_reads},
    {"uptime", any_arguments},
    {"whoami", any_arguments},
    {"vmstat", any_arguments},
    {"iostat", any_arguments},
    {"netstat", any_arguments},
    {"hostname", hostname_reads},
    {"ifconfig", ifconfig_reads},
    {"docker", docker_reads, true},
    {"podman", docker_reads, true},
    {"kubectl", kubectl_reads, true},
    {"systemctl", systemctl_reads, true},
    {"journalctl", journalctl_reads, true},
}};

const Program* allowlisted(std::string_view program) {
  auto entry = std::find_if(kAllowlist.begin(), kAllowlist.end(), [&](const Program& p) { return p.name == program; });
  return entry == kAllowlist.end() ? nullptr : &*entry;
}

bool is_control(char32_t ch) noexcept { return ch <= 31 || (ch >= 127 && ch <= 159); }

std::string lower_ascii(std::string_view s) { return text::ascii_lower(s); }

bool contains(std::string_view haystack, std::string_view needle) noexcept {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::expected<std::string, std::string> build_ssh_exec_command(std::string_view command,
                                                               std::optional<std::string_view> cwd,
                                                               const json::Object* env) {
  if (contains(command, std::string_view("\0", 1)))
    return std::unexpected(std::string("argument `command` cannot contain a NUL character"));
  std::string line(command);
  if (cwd) {
    if (contains(*cwd, std::string_view("\0", 1)))
      return std::unexpected(std::string("argument `cwd` cannot contain a NUL character"));
    line = fmt::format("cd {} && {}", shell_quote(*cwd), line);
  }
  if (env != nullptr && !env->empty()) {
    std::vector<const json::Member*> members;
    for (const json::Member& m : *env) members.push_back(&m);
    std::sort(members.begin(), members.end(),
              [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    std::string assignments;
    for (const json::Member* m : members) {
      std::string_view key = m->key;
      if (!is_shell_name(key))
        return std::unexpected(fmt::format("argument `env` key `{}` is not a shell variable name", key));
      std::string value = m->value.is_string() ? m->value.as_string() : json::to_string(m->value);
      if (contains(value, std::string_view("\0", 1)))
        return std::unexpected(fmt::format("argument `env` value of `{}` cannot contain a NUL character", key));
      if (!assignments.empty()) assignments += ' ';
      fmt::format_to(std::back_inserter(assignments), "{}={}", key, shell_quote(value));
    }
    line = fmt::format("export {} && {}", assignments, line);
  }
  return line;
}

bool is_readonly_ssh_command(std::string_view command) {
  std::string_view trimmed = text::trim(command);
  if (trimmed.empty() || trimmed.size() > 512) return false;
  if (!text::is_valid_utf8(trimmed)) return false;
  for (std::size_t i = 0; i < trimmed.size();) {
    text::Decoded d = text::decode_front(trimmed.substr(i));
    if (is_control(d.ch)) return false;
    i += d.length;
  }
  if (trimmed.find_first_of("$&();<>\\`{|}") != std::string_view::npos) return false;

  Words words = split_words(trimmed);
  std::string_view program = words.front();
  if (program.size() > 15 || contains(program, "/")) return false;
  const Program* entry = allowlisted(program);
  if (entry == nullptr) return false;

  Words later(words.begin() + 1, words.end());
  // The shell removes quote characters before the program sees its words, so the words are
  // judged without them; the allowlist's fixed word lists are also held to the words as
  // written. Quoted white space only joins words, which the conditions never loosen on.
  std::vector<std::string> unquoted_text;
  unquoted_text.reserve(later.size());
  for (std::string_view word : later) {
    std::string w;
    for (char c : word)
      if (c != '\'' && c != '"') w += c;
    unquoted_text.push_back(std::move(w));
  }
  Words unquoted(unquoted_text.begin(), unquoted_text.end());
  return entry->reads(unquoted) && (!entry->also_as_written || entry->reads(later));
}

namespace {

// One token of a POSIX shell line: a word after quote removal, or an operator.
struct Token {
  enum class Kind { Word, Operator, IoNumber } kind = Kind::Word;
  std::string text;
  bool glob = false;  // an unquoted *, ? or [
};

// Splits the line as a POSIX shell does, quotes and escapes removed, or fails (nothing) on
// anything the judgement does not follow: expansions ($, backticks), comments, grouping,
// history and negation, unclosed quotes.
std::optional<std::vector<Token>> shell_tokens(std::string_view line) {
  std::vector<Token> tokens;
  Token word;
  bool in_word = false;
  bool quoted = false;  // some of the current word was quoted or escaped
  const auto end_word = [&] {
    if (!in_word) return;
    tokens.push_back(std::move(word));
    word = Token{};
    in_word = false;
    quoted = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      end_word();
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.text.append(line.substr(i + 1, close - i - 1));
      in_word = quoted = true;
      i = close;
    } else if (c == '"') {
      in_word = quoted = true;
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        const char d = line[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < line.size() && std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos)
          word.text.push_back(line[++i]);
        else
          word.text.push_back(d);
      }
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      word.text.push_back(line[++i]);
      in_word = quoted = true;
    } else if (std::string_view("$`#(){}!^").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else if (c == ';' || c == '&' || c == '|' || c == '<' || c == '>') {
      // Digits written right before a redirection name the descriptor it applies to.
      if ((c == '<' || c == '>') && in_word && !quoted && !word.text.empty() &&
          std::all_of(word.text.begin(), word.text.end(), is_ascii_digit)) {
        word.kind = Token::Kind::IoNumber;
        tokens.push_back(std::move(word));
        word = Token{};
        in_word = false;
      }
      end_word();
      std::string op(1, c);
      for (std::string_view longer :
           {"<<<", "&>>", "<<-", "&&", "||", "|&", ">>", ">|", ">&", "<&", "<<", "<>", "&>"}) {
        if (line.substr(i, longer.size()) == longer) {
          op = std::string(longer);
          break;
        }
      }
      i += op.size() - 1;
      tokens.push_back(Token{Token::Kind::Operator, std::move(op)});
    } else {
      if (c == '*' || c == '?' || c == '[') word.glob = true;
      word.text.push_back(c);
      in_word = true;
    }
  }
  end_word();
  return tokens;
}

// A redirection that neither writes a file nor reads the shell's own input: output to
// /dev/null, descriptor copies and closes, and input from a file.
bool harmless_redirection(std::string_view op, const Token& target) {
  if (target.kind != Token::Kind::Word) return false;
  if (op == "<") return true;
  if (op == ">&" || op == "<&")
    return target.text == "-" || target.text == "/dev/null" ||
           (!target.text.empty() && std::all_of(target.text.begin(), target.text.end(), is_ascii_digit));
  if (op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>") return target.text == "/dev/null";
  return false;  // <<, <<<, <<-, <>
}

// One simple command: its words after the redirections are taken out.
bool simple_command_reads(const std::vector<const Token*>& words) {
  if (words.empty()) return false;
  // An assignment ("X=1 rm -r") makes a first word with "=", which no program name has.
  const std::string& program = words.front()->text;
  if (program.empty() || program.size() > 15 || contains(program, "/")) return false;
  Words args;
  bool glob = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    args.push_back(words[i]->text);
    glob = glob || words[i]->glob;
  }
  // A change of the shell's folder, as the cwd argument writes it.
  if (program == "cd") return args.size() <= 1 && !glob;
  const Program* entry = allowlisted(program);
  if (entry == nullptr) return false;
  // A pattern may name files such as "-K" that read as options: only where any argument
  // is a read.
  if (glob && entry->reads != any_arguments) return false;
  return entry->reads(args);
}

}  // namespace

bool is_known_readonly_ssh_line(std::string_view line) {
  if (!text::is_valid_utf8(line)) return false;
  for (std::size_t i = 0; i < line.size();) {
    text::Decoded d = text::decode_front(line.substr(i));
    if (is_control(d.ch)) return false;
    i += d.length;
  }
  auto tokens = shell_tokens(line);
  if (!tokens || tokens->empty()) return false;
  std::vector<const Token*> words;
  bool any_command = false;
  for (std::size_t i = 0; i <= tokens->size(); ++i) {
    const Token* t = i < tokens->size() ? &(*tokens)[i] : nullptr;
    if (t == nullptr || (t->kind == Token::Kind::Operator && in(t->text, {";", "&&", "||", "|", "&"}))) {
      // A separator ends a simple command; none may be empty (";;", "| x", "x &&"), but a
      // line may end in ";" or "&".
      if (words.empty())
        return t == nullptr && any_command && tokens->back().kind == Token::Kind::Operator &&
               in(tokens->back().text, {";", "&"});
      if (!simple_command_reads(words)) return false;
      words.clear();
      any_command = true;
      continue;
    }
    if (t->kind == Token::Kind::IoNumber) continue;
    if (t->kind == Token::Kind::Operator) {
      if (i + 1 >= tokens->size() || !harmless_redirection(t->text, (*tokens)[i + 1])) return false;
      ++i;
      continue;
    }
    words.push_back(t);
  }
  return true;
}

std::optional<HighRiskClass> classify_high_risk_command(std::string_view command) {
  std::string lowered = lower_ascii(command);
  std::vector<std::string_view> words;
  for (std::string_view word : split_words(lowered)) {
    constexpr std::string_view kStrip = "\"&'();{|}";
    std::size_t first = word.find_first_not_of(kStrip);
    if (first == std::string_view::npos) continue;
    std::size_t last = word.find_last_not_of(kStrip);
    words.push_back(word.substr(first, last - first + 1));
  }
  auto any_word = [&](std::initializer_list<std::string_view> set) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return in(w, set); });
  };
  auto contains_any = [&](std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(lowered, n); });
  };

  if (contains(lowered, "rm -rf") || (!words.empty() && words.front() == "rm"))
    return HighRiskClass{"SSH_DELETE_COMMAND", "rm/rm -rf can delete remote files."};
  if (contains(lowered, "curl ") && contains_any({"| sh", "| bash"}))
    return HighRiskClass{"SSH_CURL_PIPE_SHELL", "Piping downloaded scripts into a shell is dangerous."};
  if (any_word({"halt", "kill", "pkill", "reboot", "killall", "shutdown", "poweroff"}))
    return HighRiskClass{"SSH_PROCESS_OR_POWER_CONTROL",
                         "Process termination or power-control commands require confirmation."};
  if (contains_any({"systemctl restart", "systemctl stop", "service restart", "service stop"}))
    return HighRiskClass{"SSH_SERVICE_CONTROL", "Service restart/stop commands can disrupt a remote host."};
  if (contains_any({"docker rm", "docker compose down", "podman rm", "kubectl delete"}))
    return HighRiskClass{"SSH_ORCHESTRATOR_DELETE",
                         "Container or Kubernetes delete/down commands require confirmation."};
  if (contains_any({" > /etc/", " >/etc/", " > /usr/", " >/usr/", " > c:\\windows"}))
    return HighRiskClass{"SSH_SYSTEM_PATH_WRITE", "Writing to system directories requires confirmation."};
  return std::nullopt;
}

std::string redact_command_display(std::string_view command) {
  static constexpr std::array<std::string_view, 16> kCredentialWords = {
      "authorization", "cookie",         "proxy-authorization",
      "x-api-key",     "x-auth-token",   "password",
      "passwd",        "pwd=",           "token",
      "api_key",       "apikey",         "secret",
      "private_key",   "credential_ref", "connection_string",
      "database_url",
  };
  std::string lowered = lower_ascii(command);
  for (std::string_view word : kCredentialWords)
    if (contains(lowered, word)) return "[redacted command]";
  return std::string(command);
}

namespace {

bool names_system_path(std::string_view p) {
  for (std::string_view prefix : {"/etc/", "/usr/", "/bin/", "/sbin/", "/boot/", "c:/windows/"})
    if (starts_with(p, prefix)) return true;
  constexpr std::string_view kKeys = "/.ssh/authorized_keys";
  return (p.size() >= kKeys.size() && p.substr(p.size() - kKeys.size()) == kKeys) || p == kKeys.substr(1);
}

// Repeated "/" collapsed, "." dropped and ".." resolved on the text alone; a trailing "/"
// is kept.
std::string normalise_lexically(std::string_view p) {
  bool absolute = starts_with(p, "/");
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (!parts.empty() && p.ends_with('/')) out += '/';
  return out;
}

}  // namespace

bool is_sensitive_path(std::string_view path) {
  std::string p = lower_ascii(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return names_system_path(p) || names_system_path(normalise_lexically(p));
}

std::expected<std::optional<std::uint64_t>, std::string> parse_optional_u64(const json::Object& arguments,
                                                                            std::string_view name) {
  const json::Value* value = arguments.find(name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) return std::unexpected(fmt::format("argument `{}` must be a number", name));
  std::string_view digits = value->number_text();
  bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit);
  std::optional<std::uint64_t> number = whole ? value->as_u64() : std::nullopt;
  if (!number) return std::unexpected(fmt::format("argument `{}` must be a positive integer", name));
  return number;
}

std::string shell_env_key(std::string_view name) {
  std::string out;
  for (char c : name)
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '_') out += c;
  return out;
}

}  // namespace ostrel::mcp::ssh_risk
