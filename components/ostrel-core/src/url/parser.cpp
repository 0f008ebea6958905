// The basic URL parser (no state override) and the URL serialiser.
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"

namespace ostrel::core::url {

// The parser's states. Outside the anonymous namespace: the parser's lambdas capture one, and
// the parser has external linkage.
enum class UrlParserState {
  SchemeStart,
  Scheme,
  // Entered when the text has no scheme of its own; without a base the parse fails here.
  NoScheme,
  SpecialRelativeOrAuthority,
  // A scheme that is not special was followed by one slash; a second slash starts an authority.
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  // For URLs such as mailto:x, whose path is one string and not a list of segments.
  OpaquePath,
  Query,
  Fragment,
};
using State = UrlParserState;

namespace {

// Lies above U+10FFFF, so it cannot equal a real code point.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_alpha(char32_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
char32_t to_lower(char32_t c) noexcept { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Gives one element per code point, which lets the parser step back by plain index arithmetic. The
// loop ends only because each decoded item has a length of at least one byte.
std::u32string decode(std::string_view input) {
  std::u32string out;
  out.reserve(input.size());
  while (!input.empty()) {
    text::Decoded d = text::decode_front(input);
    out.push_back(d.ch);
    input.remove_prefix(d.length);
  }
  return out;
}

// Goes through UTF-8 because the sets are defined on bytes: U+00E9 becomes %C3%A9.
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  std::string utf8;
  text::append_utf8(utf8, c);
  append_percent_encoded(out, utf8, set);
}

// Accepts "C|" as well as "C:"; the Path state rewrites the bar to a colon when it stores the
// segment.
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The Path set does not escape percent signs, so a dot written as %2e arrives here unchanged and
// has to count as a dot.
bool is_single_dot(std::string_view s) { return s == "." || text::ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
  // The four spellings are 2 to 6 characters long, so other segments are ruled out without making
  // a lower-case copy.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l = text::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Counts the bytes that are not UTF-8 continuation bytes. The parser's pointer counts code points
// while its buffer holds bytes, so the Authority state needs this to step back by the right
// distance.
std::size_t code_point_count(std::string_view utf8) noexcept {
  std::size_t n = 0;
  for (unsigned char b : utf8)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// The state of a single parse. Url::parse fills in with the trimmed code points and sets base,
// then run() steps through the states and builds up url. Pieces of text gather in a local buffer
// until a delimiter shows what they were, and are then moved into url. run() hands url out by
// move, so an instance serves for one call.
struct BasicUrlParser {
  std::u32string in;
  // Not owned; it has to stay alive until run() returns. Null when there is nothing to resolve
  // against.
  const Url* base = nullptr;
  Url url;
  bool special = false;  // url's scheme is special

  // The scheme is set through here so that special cannot get out of step with it; host, slash and
  // query rules all depend on that flag.
  void set_scheme(std::string scheme) {
    url.scheme_ = std::move(scheme);
    special = is_special_scheme(url.scheme_);
  }

  // Whether the code points from `from` start with a Windows drive letter.
  bool starts_with_windows_drive_letter(std::ptrdiff_t from) const {
    auto n = static_cast<std::ptrdiff_t>(in.size());
    if (from < 0 || n - from < 2) return false;
    if (!is_alpha(in[from]) || (in[from + 1] != ':' && in[from + 1] != '|')) return false;
    if (n - from == 2) return true;
    // A letter and colon count only when a separator or the end follows, so "C:/x" starts with a
    // drive letter and "C:x" does not.
    char32_t c = in[from + 2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
  }

  // A '?' or '#' opens the query or the fragment; the state that reads it.
  State open_query() {
    url.query_ = std::string();
    return State::Query;
  }
  State open_fragment() {
    url.fragment_ = std::string();
    return State::Fragment;
  }

  // The path is left out because callers differ: Relative copies it as well, while RelativeSlash
  // starts a new one.
  void copy_credentials_and_host(const Url& from) {
    url.username_ = from.username_;
    url.password_ = from.password_;
    url.host_ = from.host_;
    url.port_ = from.port_;
  }

  // Parses the buffer as the URL's host and empties it; false where it is no host.
  bool take_host(std::string& buffer) {
    // Only special schemes get domain and IPv4 handling; for the others the host is opaque.
    auto host = parse_host(buffer, !special);
    if (!host) return false;
    url.host_ = std::move(*host);
    buffer.clear();
    return true;
  }

  // Each turn handles one code point in the current state, then moves on. The end of the input is
  // handled as a code point of its own, which lets states finish what they have gathered. An empty
  // optional means the text is no valid URL.
  std::optional<Url> run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const auto size = static_cast<std::ptrdiff_t>(in.size());
    std::ptrdiff_t pointer = 0;

    auto code_at = [&](std::ptrdiff_t i) -> char32_t { return (i >= 0 && i < size) ? in[i] : kEof; };
    auto remaining_starts_with = [&](char32_t c) { return code_at(pointer + 1) == c && pointer + 1 < size; };
    // The code point is read again in the next state.
    auto reconsume_in = [&](State next) {
      state = next;
      // Cancels the increment at the end of the turn, so the next state sees this same code point.
      --pointer;
    };
    // What ends the authority, the host, the port and a path segment.
    auto ends_part = [&](char32_t c) {
      return c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    };
    // Moves to the query or the fragment where the code point opens one; whether it did.
    auto opens_query_or_fragment = [&](char32_t c) {
      if (c == '?') state = open_query();
      if (c == '#') state = open_fragment();
      return c == '?' || c == '#';
    };

    for (;;) {
      const char32_t c = code_at(pointer);
      switch (state) {
        case State::SchemeStart:
          if (is_alpha(c)) {
            // Lower-cased while it is gathered, so the later comparisons with "file" and the
            // base's scheme can be exact.
            buffer += static_cast<char>(to_lower(c));
            state = State::Scheme;
          } else {
            reconsume_in(State::NoScheme);
          }
          break;

        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += static_cast<char>(to_lower(c));
          } else if (c == ':') {
            set_scheme(std::move(buffer));
            // A moved-from string has no specified content, and the next state expects an empty
            // buffer.
            buffer.clear();
            // Tested before the special cases, because "file" is a special scheme too but has its
            // own states.
            if (url.scheme_ == "file") {
              state = State::File;
            } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
              state = State::SpecialRelativeOrAuthority;
            } else if (special) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining_starts_with('/')) {
              state = State::PathOrAuthority;
              // Steps over the slash just looked at, so PathOrAuthority starts on the code point
              // after it.
              ++pointer;
            } else {
              url.opaque_path_ = true;
              url.opaque_.clear();
              state = State::OpaquePath;
            }
          } else {
            buffer.clear();
            state = State::NoScheme;
            // There was no scheme after all, so reading starts over: the increment below makes
            // this 0. "foo/bar" gets here at its slash.
            pointer = -1;
          }
          break;

        case State::NoScheme:
          // An opaque path has no segments to resolve against, so with such a base only a bare
          // fragment works: "#f" against mailto:x gives mailto:x#f.
          if (base == nullptr || (base->opaque_path_ && c != '#')) return std::nullopt;
          if (base->opaque_path_ && c == '#') {
            set_scheme(base->scheme_);
            url.opaque_path_ = true;
            url.opaque_ = base->opaque_;
            url.query_ = base->query_;
            state = open_fragment();
          } else {
            reconsume_in(base->scheme_ != "file" ? State::Relative : State::File);
          }
          break;

        case State::SpecialRelativeOrAuthority:
          if (c == '/' && remaining_starts_with('/')) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++pointer;
          } else {
            reconsume_in(State::Relative);
          }
          break;

        case State::PathOrAuthority:
          if (c == '/')
            state = State::Authority;
          else
            reconsume_in(State::Path);
          break;

        case State::Relative:
          set_scheme(base->scheme_);
          if (c == '/' || (special && c == '\\')) {
            state = State::RelativeSlash;
          } else {
            copy_credentials_and_host(*base);
            url.path_ = base->path_;
            url.query_ = base->query_;
            // How much of the base survives depends on the first code point. The end of the input
            // keeps path and query, '#' keeps both and adds a fragment, and '?' replaces the
            // query. Anything else drops the query and the last segment: "c" against /a/b?q gives
            // /a/c.
            if (!opens_query_or_fragment(c) && c != kEof) {
              url.query_.reset();
              url.shorten_path();
              reconsume_in(State::Path);
            }
          }
          break;

        case State::RelativeSlash:
          if (special && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            // A single slash keeps the base's authority but none of its path.
            copy_credentials_and_host(*base);
            reconsume_in(State::Path);
          }
          break;

        case State::SpecialAuthoritySlashes:
          // Both slashes are skipped where they stand; a missing one is forgiven.
          state = State::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && remaining_starts_with('/'))
            ++pointer;
          else
            --pointer;
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          // Further slashes and backslashes are skipped, however many there are.
          if (c != '/' && c != '\\') reconsume_in(State::Authority);
          break;

        case State::Authority:
          if (c == '@') {
            // An earlier '@' turned out to be part of the credentials, so it is put back in
            // escaped form. For "a@b@c" the user name becomes a%40b and the host c. Userinfo does
            // not cover the percent sign, so the escape is not encoded twice.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // Only the first colon separates user name and password. Later ones belong to the
              // password and are written as %3A.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              std::string& target = password_token_seen ? url.password_ : url.username_;
              auto byte = static_cast<unsigned char>(b);
              if (in_encode_set(byte, EncodeSet::Userinfo)) {
                static constexpr char kHex[] = "0123456789ABCDEF";
                target += '%';
                target += kHex[byte >> 4];
                target += kHex[byte & 0x0F];
              } else {
                target += b;
              }
            }
            buffer.clear();
          } else if (ends_part(c)) {
            if (at_sign_seen && buffer.empty()) return std::nullopt;
            pointer -= static_cast<std::ptrdiff_t>(code_point_count(buffer)) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            text::append_utf8(buffer, c);
          }
          break;

        case State::Host:
          // Inside brackets a colon belongs to an IPv6 address and does not start a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty() || !take_host(buffer)) return std::nullopt;
            state = State::Port;
          } else if (ends_part(c)) {
            // Special schemes need a host. Others may have an empty one, which parse_host accepts
            // as the empty host.
            if ((special && buffer.empty()) || !take_host(buffer)) return std::nullopt;
            reconsume_in(State::PathStart);
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            text::append_utf8(buffer, c);
          }
          break;

        case State::Port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (ends_part(c)) {
            if (!buffer.empty()) {
              // Leading zeros are dropped first, so "00080" is 80 and "000" is 0. Anything still
              // longer than five digits exceeds 65535, and refusing it here keeps stoul from
              // throwing on a very long number.
              std::size_t first = buffer.find_first_not_of('0');
              std::string_view digits =
                  first == std::string::npos ? std::string_view("0") : std::string_view(buffer).substr(first);
              if (digits.size() > 5) return std::nullopt;
              unsigned long port = std::stoul(std::string(digits));
              if (port > 65535) return std::nullopt;
              auto def = default_port(url.scheme_);
              if (def && *def == port)
                url.port_.reset();
              else
                url.port_ = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            reconsume_in(State::PathStart);
          } else {
            return std::nullopt;
          }
          break;

        case State::File:
          // NoScheme can lead here for text that has no scheme, so it has to be set again.
          set_scheme("file");
          url.host_ = Host{};
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (!opens_query_or_fragment(c) && c != kEof) {
              url.query_.reset();
              if (!starts_with_windows_drive_letter(pointer))
                url.shorten_path();
              else
                url.path_.clear();
              reconsume_in(State::Path);
            }
          } else {
            reconsume_in(State::Path);
          }
          break;

        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base != nullptr && base->scheme_ == "file") {
              url.host_ = base->host_;
              if (!starts_with_windows_drive_letter(pointer) && !base->path_.empty() &&
                  is_normalized_windows_drive_letter(base->path_.front()))
                url.path_.push_back(base->path_.front());
            }
            reconsume_in(State::Path);
          }
          break;

        case State::FileHost:
          // A file URL is special, so a backslash ends the host too.
          if (ends_part(c)) {
            if (is_windows_drive_letter(buffer)) {
              // The buffer is kept: it becomes the first path segment.
              reconsume_in(State::Path);
            } else if (buffer.empty()) {
              url.host_ = Host{};
              reconsume_in(State::PathStart);
            } else {
              if (!take_host(buffer)) return std::nullopt;
              // For file URLs localhost means the same as no host, so both are stored as the empty
              // host.
              if (url.host_->kind == HostKind::Domain && url.host_->text == "localhost") url.host_ = Host{};
              reconsume_in(State::PathStart);
            }
          } else {
            text::append_utf8(buffer, c);
          }
          break;

        case State::PathStart:
          if (special) {
            state = State::Path;
            if (c != '/' && c != '\\') --pointer;
          } else if (!opens_query_or_fragment(c) && c != kEof) {
            state = State::Path;
            if (c != '/') --pointer;
          }
          break;

        case State::Path:
          if (ends_part(c)) {
            bool slash = c == '/' || (special && c == '\\');
            if (is_double_dot(buffer)) {
              // At the end of the path an empty segment is added to keep the trailing slash:
              // "/a/b/.." gives "/a/", while "/a/b/../c" gives "/a/c". A single dot followed by a
              // slash adds nothing.
              url.shorten_path();
              if (!slash) url.path_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url.path_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              // Only the first segment of a file path can be a drive; storing it with a colon is
              // what lets shorten_path recognise it later.
              if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              url.path_.push_back(buffer);
            }
            buffer.clear();
            opens_query_or_fragment(c);
          } else {
            append_encoded(buffer, c, EncodeSet::Path);
          }
          break;

        case State::OpaquePath:
          if (!opens_query_or_fragment(c) && c != kEof) append_encoded(url.opaque_, c, EncodeSet::C0Control);
          break;

        case State::Query:
          if (c == '#' || c == kEof) {
            // Special schemes also escape the apostrophe in queries.
            append_percent_encoded(*url.query_, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer.clear();
            if (c == '#') state = open_fragment();
          } else {
            text::append_utf8(buffer, c);
          }
          break;

        case State::Fragment:
          if (c != kEof) append_encoded(*url.fragment_, c, EncodeSet::Fragment);
          break;
      }
      // Tested after the state has run, so a state that steps back at the end of the input gives
      // the next state a turn on that same end.
      if (pointer >= size) break;
      ++pointer;
    }
    return std::move(url);
  }
};

// ---------------------------------------------------------------- scheme helpers

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The "file" scheme is special but has no default port, so it gets an empty result like an unknown
// scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---------------------------------------------------------------- Url

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  // Without a base, only text with a scheme (and so a colon) can parse.
  if (base == nullptr && input.find(':') == std::string_view::npos) return std::nullopt;
  std::u32string code_points = decode(input);
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::size_t first = 0;
  std::size_t last = code_points.size();
  while (first < last && code_points[first] <= 0x20) ++first;
  while (last > first && code_points[last - 1] <= 0x20) --last;
  BasicUrlParser parser;
  parser.in.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    char32_t c = code_points[i];
    if (c != '\t' && c != '\n' && c != '\r') parser.in.push_back(c);
  }
  // Only borrowed for the run() call below; the finished Url holds copies of what it took from the
  // base.
  parser.base = base;
  return parser.run();
}

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  // The base is parsed without a base of its own, so it has to be absolute. It lives in this local
  // until the second parse has returned.
  auto base_url = parse(base);
  if (!base_url) return std::nullopt;
  return parse(input, &*base_url);
}

void Url::shorten_path() {
  if (opaque_path_) return;
  // A drive letter that is the only segment stays, so ".." cannot climb above "C:".
  if (scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_.front())) return;
  if (!path_.empty()) path_.pop_back();
}

void Url::strip_trailing_spaces_from_opaque_path() {
  // Spaces matter only when they would end the serialised URL, where parsing it again would trim
  // them. A query or fragment after the path protects them.
  if (!opaque_path_ || fragment_ || query_) return;
  while (!opaque_.empty() && opaque_.back() == ' ') opaque_.pop_back();
}

bool Url::can_have_credentials_or_port() const noexcept {
  return host_.has_value() && host_->kind != HostKind::Empty && scheme_ != "file";
}

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  // Each segment brings its own slash, so one empty segment gives "/" and an empty list gives "".
  for (const std::string& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_->serialize();
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  }
  // Without this, a path starting with an empty segment would print as "//x" after the scheme and
  // be read back as a host. The dot segment disappears again when parsed: a:/.//x has the segments
  // "" and "x".
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_.front().empty()) out += "/.";
  out += pathname();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (!exclude_fragment && fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + (host_ ? host_->serialize() : std::string());
    // The parser drops default ports, so an explicit :443 on an https URL does not give a
    // different origin.
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

std::string Url::host_port() const {
  if (!host_) return {};
  std::string out = host_->serialize();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

std::string Url::port_string() const { return port_ ? std::to_string(*port_) : std::string(); }

// An empty query gives "" here, without a mark, although serialize() still writes the '?'. hash()
// treats an empty fragment the same way.
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string(); }

namespace {

// The setters do not go through Url::parse, which removes these characters from a whole URL, so
// they have to do it themselves.
std::string without_tabs_and_newlines(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// The query or fragment a setter gives: none for an empty value, else the value without its
// leading mark, encoded.
std::optional<std::string> setter_part(std::string_view value, char mark, EncodeSet set) {
  if (value.empty()) return std::nullopt;
  if (value.front() == mark) value.remove_prefix(1);
  return percent_encode(without_tabs_and_newlines(value), set);
}

}  // namespace

bool Url::set_username(std::string_view value) {
  if (!can_have_credentials_or_port()) return false;
  // Escapes '@', ':' and '/', so the value cannot end the user name early when the URL is parsed
  // again. Percent signs stay, so text that is already encoded is not encoded twice.
  username_ = percent_encode(value, EncodeSet::Userinfo);
  return true;
}

bool Url::set_password(std::string_view value) {
  if (!can_have_credentials_or_port()) return false;
  password_ = percent_encode(value, EncodeSet::Userinfo);
  return true;
}

void Url::set_search(std::string_view value) {
  query_ = setter_part(value, '?', is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
  // With the query gone, an opaque path may now be the last thing in the URL, so its trailing
  // spaces have to go; the helper does nothing while a fragment remains.
  if (!query_) strip_trailing_spaces_from_opaque_path();
}

void Url::set_hash(std::string_view value) {
  // The fragment has one set for all schemes, unlike the query, whose set depends on whether the
  // scheme is special.
  fragment_ = setter_part(value, '#', EncodeSet::Fragment);
  if (!fragment_) strip_trailing_spaces_from_opaque_path();
}

}  // namespace ostrel::core::url
