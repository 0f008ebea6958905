// Remote shell lines and the risk rules of SSH commands.
#include "ostrel/mcp/ssh_risk.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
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

// The options a program is let run with, as a list of names separated by spaces: "-x" or
// "--name", then "=" when the option needs a value (the rest of a short cluster, after "=",
// or else the next word), "?" when it takes one only written onto it (the rest of the
// cluster or after "="), "#" when it also takes the next word if that is a whole number
// (journalctl -n 20, -b -1). Only exact names count: a long option abbreviated, or given a
// value it does not take, is an unknown option.
enum class Takes : std::uint8_t { Nothing, Value, Attached, Number };

std::optional<Takes> option_in(std::string_view options, std::string_view name) {
  for (std::size_t start = 0; start < options.size();) {
    std::size_t end = options.find(' ', start);
    if (end == std::string_view::npos) end = options.size();
    std::string_view entry = options.substr(start, end - start);
    start = end + 1;
    Takes takes = Takes::Nothing;
    if (entry.ends_with('=')) takes = Takes::Value;
    if (entry.ends_with('?')) takes = Takes::Attached;
    if (entry.ends_with('#')) takes = Takes::Number;
    if (takes != Takes::Nothing) entry.remove_suffix(1);
    if (entry == name) return takes;
  }
  return std::nullopt;
}

std::optional<Takes> option_in(std::span<const std::string_view> lists, std::string_view name) {
  for (std::string_view options : lists)
    if (auto takes = option_in(options, name)) return takes;
  return std::nullopt;
}

bool is_number_word(std::string_view word) {
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), is_ascii_digit);
}

// The operands of the words as a getopt-style parser reads them (options anywhere before
// "--", short ones clustered), or nothing when a word is an option none of the lists knows,
// or an option misses its value. `stop_at_operand` ends the options at the first operand,
// as parsers that do not permute do.
std::optional<Words> operands_of(const Words& w, std::span<const std::string_view> lists,
                                 bool stop_at_operand = false) {
  Words out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::string_view word = w[i];
    if (word == "--" || (stop_at_operand && !out.empty())) {
      out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(word == "--" ? i + 1 : i), w.end());
      break;
    }
    if (word.size() < 2 || word[0] != '-') {
      out.push_back(word);
      continue;
    }
    const auto takes_next = [&](Takes takes) {
      if (takes == Takes::Value) return true;
      return takes == Takes::Number && i + 1 < w.size() && is_number_word(w[i + 1]);
    };
    if (word[1] == '-') {
      const std::size_t eq = word.find('=');
      auto takes = option_in(lists, word.substr(0, eq));
      if (!takes) return std::nullopt;
      if (eq != std::string_view::npos) {
        if (*takes == Takes::Nothing) return std::nullopt;
      } else if (takes_next(*takes)) {
        if (++i >= w.size()) return std::nullopt;
      }
      continue;
    }
    for (std::size_t k = 1; k < word.size(); ++k) {
      const char name[2] = {'-', word[k]};
      auto takes = option_in(lists, std::string_view(name, 2));
      if (!takes) return std::nullopt;
      if (*takes == Takes::Nothing) continue;
      // The rest of the cluster is the value; at its end the value may be the next word.
      if (k + 1 == word.size() && takes_next(*takes) && ++i >= w.size()) return std::nullopt;
      break;
    }
  }
  return out;
}

std::optional<Words> operands_of(const Words& w, std::string_view options, bool stop_at_operand = false) {
  return operands_of(w, std::span<const std::string_view>(&options, 1), stop_at_operand);
}

struct Verb {
  std::string_view name;
  std::string_view options;
};

// docker/podman: the subcommand is the first word (a global option before it, -H, --host,
// --context, --config, --url, --connection, --root and the rest, asks), then its own options.
constexpr std::array<Verb, 10> kContainerVerbs = {{
    {"ps", "-a --all -q --quiet -n= --last= -l --latest -s --size --no-trunc -f= --filter= --format= --help"},
    {"top", "--help"},
    {"logs", "-f --follow --tail= -n= --since= --until= -t --timestamps --details --help"},
    {"info", "-f= --format= --help"},
    {"port", "--help"},
    {"diff", "--help"},
    {"stats", "-a --all --no-stream --no-trunc --format= --help"},
    {"images", "-a --all -q --quiet --digests --no-trunc -f= --filter= --format= --help"},
    {"inspect", "-f= --format= --type= -s --size --help"},
    {"version", "-f= --format= --help"},
}};

const Verb* verb_in(std::span<const Verb> verbs, std::string_view name) {
  auto found = std::find_if(verbs.begin(), verbs.end(), [&](const Verb& v) { return v.name == name; });
  return found == verbs.end() ? nullptr : &*found;
}

bool docker_reads(const Words& w) {
  if (w.empty()) return false;
  const Verb* verb = verb_in(kContainerVerbs, w[0]);
  return verb != nullptr && operands_of(Words(w.begin() + 1, w.end()), verb->options).has_value();
}

// kubectl: before the verb only the namespace and the request timeout (its command search
// takes the word after an unknown option as that option's value, so any other option there
// could hide the real verb); after it the verb's own options. Options that name a config,
// credentials or a server (--kubeconfig, --context, --cluster, --user, --token, --as,
// --server/-s, certificates, --cache-dir), -f/-k (files, URLs, kustomize), --raw and
// cluster-info dump's --output-directory are on no list and ask.
constexpr std::string_view kKubectlGlobal = "-n= --namespace= --request-timeout= -h --help";
constexpr std::array<Verb, 8> kKubectlVerbs = {{
    {"get",
     "-A --all-namespaces -o= --output= -l= --selector= --field-selector= -w --watch --watch-only "
     "--output-watch-events --show-labels --show-kind --sort-by= --no-headers -L= --label-columns= --chunk-size= "
     "--ignore-not-found --server-print --subresource= --template= --allow-missing-template-keys "
     "--show-managed-fields"},
    {"top", "-A --all-namespaces -l= --selector= --field-selector= --containers --sort-by= --no-headers "
            "--use-protocol-buffers"},
    {"logs", "-f --follow --tail= --since= --since-time= -c= --container= --all-containers -p --previous --timestamps "
             "--prefix --limit-bytes= --max-log-requests= --ignore-errors --pod-running-timeout= -l= --selector="},
    {"version", "--client -o= --output="},
    {"explain", "--recursive --api-version= -o= --output="},
    {"describe", "-A --all-namespaces -l= --selector= --chunk-size="},
    {"cluster-info", "-A --all-namespaces --namespaces= -o= --output="},
    {"api-resources",
     "--namespaced --api-group= --verbs= -o= --output= --no-headers --sort-by= --cached --categories="},
}};

bool kubectl_reads(const Words& w) {
  std::size_t i = 0;
  // The options before the verb, each with its value.
  while (i < w.size() && starts_with(w[i], "-")) {
    std::string_view word = w[i];
    const std::size_t eq = word.find('=');
    auto takes = option_in(kKubectlGlobal, word.substr(0, starts_with(word, "--") ? eq : 2));
    if (!takes) return false;
    const bool attached = starts_with(word, "--") ? eq != std::string_view::npos : word.size() > 2;
    if (*takes == Takes::Nothing && attached) return false;
    if (*takes == Takes::Value && !attached) ++i;
    ++i;
  }
  if (i >= w.size()) return false;
  const Verb* verb = verb_in(kKubectlVerbs, w[i]);
  if (verb == nullptr) return false;
  const std::array<std::string_view, 2> lists = {kKubectlGlobal, verb->options};
  auto operands = operands_of(Words(w.begin() + static_cast<std::ptrdiff_t>(i) + 1, w.end()), lists);
  if (!operands) return false;
  // cluster-info alone, or its dump to standard output.
  if (verb->name == "cluster-info") return operands->empty() || (operands->size() == 1 && operands->front() == "dump");
  return true;
}

// systemctl: the verb is the first operand once the options and their values are taken out
// (-p status is a property). --host/-H, --machine/-M, --root, --image and every option of
// the changing verbs ask.
constexpr std::string_view kSystemctlOptions =
    "-a --all -l --full -q --quiet --no-pager --no-legend --plain --failed --system --user --value -t= --type= "
    "--state= -p= --property= -P= -n= --lines= -o= --output= -r --recursive --reverse --after --before "
    "--show-types --with-dependencies --no-ask-password -h --help --version";

bool systemctl_reads(const Words& w) {
  auto operands = operands_of(w, kSystemctlOptions);
  return operands && !operands->empty() &&
         in(operands->front(), {"cat", "show", "status", "is-active", "is-failed", "is-enabled", "list-units",
                                "list-timers", "get-default", "list-sockets", "list-unit-files"});
}

// journalctl without its vacuum, sync, flush, rotate, relinquish, setup-keys and
// update-catalog actions, --cursor-file (which writes that file), and without other journal
// sources (--directory, --file, --root, --image, --machine).
constexpr std::string_view kJournalctlOptions =
    "-h --help --version --no-pager -e --pager-end -f --follow -n# --lines# --no-tail -r --reverse -o= --output= "
    "--output-fields= -x --catalog -q --quiet -m --merge -b# --boot# -k --dmesg -u= --unit= --user-unit= -t= "
    "--identifier= -T= --exclude-identifier= -p= --priority= --facility= -g= --grep= --case-sensitive? -S= --since= "
    "-U= --until= -c= --cursor= --after-cursor= --show-cursor --system --user --utc --no-hostname -a --all -l "
    "--full --no-full --list-boots --disk-usage --header --fields -N -F= --field=";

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

bool no_operands(const Words& w) { return w.empty(); }
bool at_most_one_operand(const Words& w) { return w.size() <= 1; }
// date: every operand a "+FORMAT" (an operand without "+" sets the clock).
bool formats_only(const Words& w) {
  return std::all_of(w.begin(), w.end(), [](std::string_view word) { return starts_with(word, "+"); });
}
bool any_operands(const Words&) { return true; }

using Condition = bool (*)(const Words&);

struct Program {
  std::string_view name;
  std::string_view options;
  // On the operands left once the options are taken out (with `whole_words`, on the words
  // themselves: the condition reads the options itself).
  Condition operands_read = any_operands;
  bool whole_words = false;
  // The condition must also hold for the words as written, quote characters included.
  bool also_as_written = false;
  // No option of the program changes anything, so an unquoted pattern may stand among its
  // words (it may expand to a name that reads as an option).
  bool pattern_safe = false;
};

constexpr std::array<Program, 29> kAllowlist = {{
    {"df",
     "-a -B= -h -H -i -k -l -P -t= -T -x= -v --all --block-size= --human-readable --si --inodes --local --no-sync "
     "--sync --output? --portability --total --type= --print-type --exclude-type= --help --version",
     any_operands, false, false, true},
    {"du",
     "-0 -a -A -B= -b -c -D -d= -H -h -k -L -l -m -P -S -s -t= -x -X= --null --all --apparent-size --block-size= "
     "--bytes --total --dereference-args --max-depth= --files0-from= --human-readable --inodes --dereference "
     "--count-links --no-dereference --separate-dirs --si --summarize --threshold= --time? --time-style= "
     "--exclude-from= --exclude= --one-file-system --help --version",
     any_operands, false, false, true},
    {"id", "-a -Z -g -G -n -r -u -z --context --group --groups --name --real --user --zero --help --version",
     any_operands, false, false, true},
    // BSD-style options ("aux") are operands to this reading.
    {"ps",
     "-A -a -d -e -N -T -r -x -C= -G= -g= -p= -q= -s= -t= -u= -U= -c -f -F -j -l -M -O= -o= -y -Z -H -L -m -V -w "
     "-n= --pid= --ppid= --sid= --tty= --user= --User= --group= --Group= --quick-pid= --format= --context --cols= "
     "--columns= --width= --cumulative --forest --headers --no-headers --lines= --rows= --sort= --signames --help? "
     "--version --deselect",
     any_operands, false, false, true},
    {"ss",
     "-h -V -H -O -n -r -a -l -o -e -m -p -T -i -s -E -Z -z -b -4 -6 -0 -t -S -u -d -w -x -M -A= -f= --help "
     "--version --no-header --oneline --numeric --resolve --all --listening --options --extended --memory "
     "--processes --threads --info --tos --cgroup --tipcinfo --summary --events --context --contexts --bpf --ipv4 "
     "--ipv6 --packet --tcp --mptcp --sctp --udp --dccp --raw --unix --tipc --vsock --xdp --inet-sockets --query= "
     "--socket= --family="},
    {"ip", "", ip_reads, true},
    {"wc", "-c -m -l -L -w --bytes --chars --lines --max-line-length --words --files0-from= --total= --help --version",
     any_operands, false, false, true},
    {"ls",
     "-a -A -b -B -c -C -d -f -F -g -G -h -H -i -k -l -L -m -n -N -o -p -q -Q -r -R -s -S -t -u -U -v -x -X -Z -1 "
     "-I= -T= -w= --all --almost-all --author --escape --block-size= --ignore-backups --color? --directory --dired "
     "--classify? --file-type --format= --full-time --group-directories-first --no-group --human-readable --si "
     "--dereference-command-line --dereference-command-line-symlink-to-dir --hide= --hyperlink? --indicator-style= "
     "--inode --ignore= --kibibytes --dereference --literal --numeric-uid-gid --hide-control-chars "
     "--show-control-chars --quote-name --quoting-style= --reverse --recursive --size --sort= --time= --time-style= "
     "--tabsize= --width= --context --zero --help --version",
     any_operands, false, false, true},
    {"cat",
     "-A -b -e -E -n -s -t -T -u -v --show-all --number-nonblank --show-ends --number --squeeze-blank --show-tabs "
     "--show-nonprinting --help --version",
     any_operands, false, false, true},
    {"free",
     "-b -k -m -g -h -l -t -v -w -s= -c= --bytes --kilo --mega --giga --tera --peta --kibi --mebi --gibi --tebi "
     "--pebi --human --si --lohi --total --committed --seconds= --count= --wide --line --help --version",
     any_operands, false, false, true},
    {"date",
     "-d= -f= -I? -R -r= -u --date= --file= --iso-8601? --rfc-email --rfc-3339= --reference= --utc --universal "
     "--debug --resolution --help --version",
     formats_only},
    {"stat", "-L -f -c= -t --dereference --file-system --cached= --format= --printf= --terse --help --version",
     any_operands, false, false, true},
    {"tail",
     "-c= -f -F -n= -q -s= -v -z -0 -1 -2 -3 -4 -5 -6 -7 -8 -9 --bytes= --follow? --lines= --max-unchanged-stats= "
     "--pid= --quiet --silent --retry --sleep-interval= --verbose --zero-terminated --help --version",
     any_operands, false, false, true},
    {"head",
     "-c= -n= -q -v -z -0 -1 -2 -3 -4 -5 -6 -7 -8 -9 --bytes= --lines= --quiet --silent --verbose --zero-terminated "
     "--help --version",
     any_operands, false, false, true},
    {"grep",
     "-E -F -G -P -e= -f= -i -y -v -w -x -c -L -l -m= -o -q -s -b -H -h -n -T -Z -z -A= -B= -C= -a -I -d= -D= -r -R "
     "-U -0 -1 -2 -3 -4 -5 -6 -7 -8 -9 --extended-regexp --fixed-strings --basic-regexp --perl-regexp --regexp= "
     "--file= --ignore-case --no-ignore-case --invert-match --word-regexp --line-regexp --count --color? --colour? "
     "--files-without-match --files-with-matches --max-count= --only-matching --quiet --silent --no-messages "
     "--byte-offset --with-filename --no-filename --label= --line-number --initial-tab --null --null-data "
     "--after-context= --before-context= --context= --text --binary-files= --devices= --directories= --exclude= "
     "--exclude-from= --exclude-dir= --include= --recursive --dereference-recursive --line-buffered --binary --help "
     "--version",
     any_operands, false, false, true},
    {"uname",
     "-a -s -n -r -v -m -p -i -o --all --kernel-name --nodename --kernel-release --kernel-version --machine "
     "--processor --hardware-platform --operating-system --help --version",
     any_operands, false, false, true},
    {"mount", "-l", no_operands},
    {"uptime", "-p -s -h -V --pretty --since --help --version", any_operands, false, false, true},
    {"whoami", "--help --version", any_operands, false, false, true},
    {"vmstat",
     "-a -f -m -n -s -d -D -p= -S= -t -w -V -h -y --active --forks --slabs --one-header --stats --disk --disk-sum "
     "--partition= --unit= --timestamp --wide --no-first --help --version",
     any_operands, false, false, true},
    {"iostat", "-c -d -h -k -m -N -s -t -V -x -y -z -g= -H -j= -o= -p --dec= --human --pretty --compact --group=",
     any_operands, false, false, true},
    {"netstat",
     "-r -i -g -s -M -v -W -n -N -e -p -o -c -l -a -t -u -w -x -4 -6 -A= -F -C -Z --route --interfaces --groups "
     "--statistics --masquerade --verbose --wide --numeric --numeric-hosts --numeric-ports --numeric-users "
     "--symbolic --extend --programs --timers --continuous --listening --all --tcp --udp --udplite --sctp --raw "
     "--unix --inet --inet6 --protocol= --fib --cache --context --help --version",
     any_operands, false, false, true},
    {"hostname",
     "-a -A -d -f -i -I -s -y -V -h --alias --all-fqdns --domain --fqdn --long --ip-address --all-ip-addresses "
     "--short --yp --nis --version --help",
     no_operands},
    {"ifconfig", "-a -s -v", at_most_one_operand},
    {"docker", "", docker_reads, true, true},
    {"podman", "", docker_reads, true, true},
    {"kubectl", "", kubectl_reads, true, true},
    {"systemctl", "", systemctl_reads, true, true},
    {"journalctl", kJournalctlOptions, any_operands, false, true},
}};

bool program_reads(const Program& program, const Words& w) {
  if (program.whole_words) return program.operands_read(w);
  auto operands = operands_of(w, program.options);
  return operands && program.operands_read(*operands);
}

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
  return program_reads(*entry, unquoted) && (!entry->also_as_written || program_reads(*entry, later));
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

std::string normalise_lexically(std::string_view p);

// A redirection that neither writes a file nor reads the shell's own input, read alike by
// bash and a POSIX sh: output to /dev/null, copies and closes of descriptors 0 to 9, and
// input from a file outside /dev (bash opens a socket for "/dev/tcp/host/port" and
// "/dev/udp/..."; a device is no file to read either), /dev/null aside. A pattern as the
// file asks: bash expands it. bash's own forms ask: "&>" and "&>>" (a POSIX sh runs the
// command before in the background and the rest as a command of its own), ">&word" with a
// file name, and descriptor numbers above 9 (which a POSIX sh reads as a word).
bool harmless_redirection(std::string_view op, const Token& target) {
  if (target.kind != Token::Kind::Word) return false;
  if (op == "<") {
    if (target.glob) return false;
    const std::string file = normalise_lexically(target.text);
    return file == "/dev/null" || !(file == "/dev" || file.starts_with("/dev/"));
  }
  if (op == ">&" || op == "<&")
    return target.text == "-" || (target.text.size() == 1 && is_ascii_digit(target.text[0]));
  if (op == ">" || op == ">>" || op == ">|") return target.text == "/dev/null";
  return false;  // &>, &>>, <<, <<<, <<-, <>, |&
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
  if (glob && !entry->pattern_safe) return false;
  return program_reads(*entry, args);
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
    if (t->kind == Token::Kind::IoNumber) {
      if (t->text.size() > 1) return false;
      continue;
    }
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

namespace {

std::vector<std::string_view> path_parts(std::string_view p) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > start) parts.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

bool is_host_code_path(std::string_view path) {
  std::string lowered = lower_ascii(path);
  std::replace(lowered.begin(), lowered.end(), '\\', '/');
  // Judged on the path as it resolves, whatever folder a relative one is taken from: each
  // rule looks at the last parts only, or at a part anywhere.
  const std::string normal = normalise_lexically(lowered);
  const std::vector<std::string_view> parts = path_parts(normal);
  if (parts.empty()) return false;
  const std::string_view name = parts.back();
  const std::string_view parent = parts.size() >= 2 ? parts[parts.size() - 2] : std::string_view();
  // The folders on the way, the name left out.
  const auto any_part = [&](auto&& test) { return std::any_of(parts.begin(), parts.end() - 1, test); };

  // Shell start-up files, also through a folder that holds them (fish, profile.d).
  if (in(name,
         {".profile", ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases", ".zshrc", ".zshenv",
          ".zprofile", ".zlogin", ".zlogout", ".kshrc", ".mkshrc", ".cshrc", ".tcshrc", ".login", ".logout"}))
    return true;
  if (any_part([](std::string_view p) { return in(p, {"profile.d", "fish", "environment.d"}); })) return true;
  // SSH: keys that let a client in, and files ssh and sshd run or read as settings.
  if ((parent == ".ssh" || parent == "ssh") &&
      in(name, {"authorized_keys", "authorized_keys2", "config", "rc", "sshrc", "environment"}))
    return true;
  // Crontabs, and systemd units of the system or a user.
  if (in(name, {"crontab", "anacrontab"})) return true;
  if (any_part([](std::string_view p) {
        return in(p, {"cron", "crontabs", "anacron", "systemd"}) || starts_with(p, "cron.");
      }))
    return true;
  // git: hooks and the settings that name commands (core.fsmonitor, core.pager, sshCommand).
  if (in(name, {".gitconfig", ".gitmodules"}) || (parent == "git" && name == "config")) return true;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if ((parts[i] == ".git" || parts[i].ends_with(".git")) && in(parts[i + 1], {"hooks", "config"})) return true;
  if (in(parent, {"hooks", ".githooks"})) return true;
  // kubeconfigs (their exec plugins run on the next kubectl), and the docker and podman
  // settings (credential helpers, contexts on other hosts, hooks).
  if (contains(name, "kubeconfig") ||
      any_part([](std::string_view p) { return p == ".kube" || contains(p, "kubeconfig") || p == ".docker"; }))
    return true;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == ".config" && parts[i + 1] == "containers") return true;
  // Python start-up code: .pth files and the customize modules of a site folder.
  if (in(name, {"sitecustomize.py", "usercustomize.py"}) || (name.ends_with(".pth") && any_part([](std::string_view p) {
                                                               return p == "site-packages" || p == "dist-packages";
                                                             })))
    return true;
  return false;
}

bool is_guarded_write_path(std::string_view path) {
  if (is_sensitive_path(path) || is_host_code_path(path)) return true;
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::string normal = normalise_lexically(p);
  const std::vector<std::string_view> parts = path_parts(normal);
  if (parts.empty()) return true;
  // A leading "~" or "~user" is a home folder: the parts after it are judged.
  const bool from_home = parts.front().starts_with('~');
  for (std::size_t i = from_home ? 1 : 0; i < parts.size(); ++i)
    if (parts[i].starts_with('.')) return true;
  if (!normal.starts_with('/')) return false;
  // Absolute: only a file below a user's home folder or a scratch folder is no system path.
  const std::string_view top = parts.front();
  if (top == "home" || top == "Users") return parts.size() < 3;
  if (top == "tmp") return parts.size() < 2;
  if ((top == "var" && parts.size() >= 2 && parts[1] == "tmp") ||
      (top == "dev" && parts.size() >= 2 && parts[1] == "shm"))
    return parts.size() < 3;
  return true;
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
