// URLs as the WHATWG URL Standard defines them: the basic URL parser (without state
// override), the URL serialiser, the host parser (domains through UTS #46 IDNA, IPv4, IPv6,
// opaque hosts), the percent-encode sets and application/x-www-form-urlencoded.
//
// Texts are UTF-8. Ill-formed input is decoded lossily first (each maximal ill-formed
// subpart becomes U+FFFD), the way a scalar-value string is made from bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core::url {

// ---------------------------------------------------------------- percent-encoding

enum class EncodeSet : std::uint8_t {
  C0Control,  // C0 controls and everything above U+007E
  Fragment,  // + space " < > `
  Query,  // C0 + space " # < >
  SpecialQuery,  // Query + '
  Path,  // Query + ? ` { }
  Userinfo,  // Path + / : ; = @ [ \ ] ^ |
  Component,  // Userinfo + $ % & + ,
  FormUrlencoded,  // Component + ! ' ( ) ~
};

// Whether the byte is percent-encoded in the set (every byte >= 0x80 is).
bool in_encode_set(unsigned char byte, EncodeSet set) noexcept;

// UTF-8 percent-encodes `text` (decoded lossily first); with space_as_plus, U+0020 becomes
// "+" instead of "%20". Escapes use upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus = false);

// Percent-decodes bytes: "%" followed by two hexadecimal digits becomes that byte; anything
// else, a lone "%" included, is copied. The result may be ill-formed UTF-8.
std::string percent_decode(std::string_view input);

// ---------------------------------------------------------------- application/x-www-form-urlencoded

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Pieces between "&" (empty ones skipped), each split at its first "="; "+" reads as a
// space, escapes are decoded, ill-formed UTF-8 becomes U+FFFD.
QueryPairs parse_urlencoded(std::string_view input);

// name=value pairs joined by "&": ASCII alphanumerics and * - . _ stay, space becomes "+",
// every other byte "%XX".
std::string serialize_urlencoded(const QueryPairs& pairs);
void append_urlencoded(std::string& out, std::string_view text);

// ---------------------------------------------------------------- hosts

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
  HostKind kind = HostKind::Empty;
  std::string text;  // Domain: ASCII form; Opaque: percent-encoded text; else empty
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // "example.com", "127.0.0.1", "[::1]", the opaque text, or "" for the empty host.
  std::string serialize() const;
  friend bool operator==(const Host&, const Host&) = default;
};

// The host parser. `is_opaque` is true for hosts of non-special URLs.
std::optional<Host> parse_host(std::string_view input, bool is_opaque);
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);  // without brackets

// Domain to ASCII (UTS #46 non-transitional, CheckBidi and CheckJoiners on, CheckHyphens
// off; be_strict turns on the STD3 rules and the DNS length checks).
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// ---------------------------------------------------------------- URLs

// "ftp", "file", "http", "https", "ws", "wss".
bool is_special_scheme(std::string_view scheme) noexcept;
// 21, 80, 443, 80, 443 for the special schemes with a default port; nullopt otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

class Url {
 public:
  // The basic URL parser; nullopt on failure.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> parse(std::string_view input, std::string_view base);
  static bool can_parse(std::string_view input, const Url* base = nullptr) { return parse(input, base).has_value(); }

  // The URL record.
  const std::string& scheme() const noexcept { return scheme_; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  const std::optional<Host>& host() const noexcept { return host_; }
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Segments of a hierarchical path (empty for an opaque path).
  const std::vector<std::string>& path_segments() const noexcept { return path_; }
  // The text of an opaque path (empty for a hierarchical one).
  const std::string& opaque_path() const noexcept { return opaque_; }
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  bool is_special() const noexcept { return is_special_scheme(scheme_); }
  bool includes_credentials() const noexcept { return !username_.empty() || !password_.empty(); }
  // False without a host, with the empty host, and for file URLs.
  bool can_have_credentials_or_port() const noexcept;

  // The URL serialiser.
  std::string serialize(bool exclude_fragment = false) const;

  // The views of the URL API: href, origin, protocol ("https:"), host ("host:port"),
  // hostname, port ("" when none), pathname, search ("" or "?..."), hash ("" or "#...").
  std::string href() const { return serialize(); }
  std::string origin() const;
  std::string protocol() const { return scheme_ + ":"; }
  std::string host_port() const;
  std::string hostname() const;
  std::string port_string() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  // The URL API setters that need no re-parse. set_username and set_password do nothing
  // (and return false) when the URL cannot have credentials.
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  // "" removes the query; otherwise one leading "?" is dropped and the rest encoded.
  void set_search(std::string_view value);
  // "" removes the fragment; otherwise one leading "#" is dropped and the rest encoded.
  void set_hash(std::string_view value);
  // Stores an already percent-encoded query (nullopt removes it); no checks.
  void set_query(std::optional<std::string> query) { query_ = std::move(query); }
  // Replaces the query by the form-urlencoded pairs. An empty list leaves an empty query,
  // so the "?" stays.
  void replace_query_pairs(const QueryPairs& pairs) { query_ = serialize_urlencoded(pairs); }

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend struct BasicUrlParser;
  void shorten_path();
  void strip_trailing_spaces_from_opaque_path();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace ostrel::core::url
