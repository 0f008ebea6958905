// Percent-encode sets, percent-decoding and application/x-www-form-urlencoded.
#include <string>
#include <string_view>

#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"
#include "url/hex.hpp"

namespace ostrel::core::url {

namespace {

// Converts between raw text and the percent-encoded forms used in URLs. Encoding first repairs
// text that is not valid UTF-8, then goes byte by byte and decides whether a byte may stand as it
// is, so a multi-byte character becomes several escapes. Form encoding uses its own short list of
// plain bytes instead of an EncodeSet and writes a space as a plus. Decoding is lenient: a
// malformed escape stays in the output as literal text.
constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_alnum(unsigned char b) noexcept {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

void append_escape(std::string& out, unsigned char b) {
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

}  // namespace

// From Query on, the sets build on each other, so the tests run from narrow to wide and each early
// return ends the search for one set. The apostrophe of SpecialQuery is not passed on to Path,
// Userinfo or Component. A percent sign is first covered by Component, so the narrower sets leave
// existing escapes alone.
bool in_encode_set(unsigned char b, EncodeSet set) noexcept {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    default:
      break;
  }
  // Query and the sets built on it.
  if (b == ' ' || b == '"' || b == '#' || b == '<' || b == '>') return true;
  if (set == EncodeSet::Query) return false;
  if (set == EncodeSet::SpecialQuery) return b == '\'';
  if (b == '?' || b == '`' || b == '{' || b == '}') return true;
  if (set == EncodeSet::Path) return false;
  if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|') return true;
  if (set == EncodeSet::Userinfo) return false;
  if ((b >= '$' && b <= '&') || b == '+' || b == ',') return true;
  if (set == EncodeSet::Component) return false;
  return b == '!' || (b >= '\'' && b <= ')') || b == '~';
}

void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus) {
  // Holds the repaired copy that text may point into, so it has to live until the loop is done.
  std::string owned;
  if (!text::is_valid_utf8(text)) {
    owned = text::to_utf8_lossy(text);
    text = owned;
  }
  for (unsigned char b : text) {
    if (space_as_plus && b == ' ') {
      out += '+';
    } else if (in_encode_set(b, set)) {
      append_escape(out, b);
    } else {
      out += static_cast<char>(b);
    }
  }
}

std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  append_percent_encoded(out, text, set, space_as_plus);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A percent sign without two hexadecimal digits after it is copied as it is. Decoded bytes are
    // not scanned again, so %2541 gives %41.
    if (input[i] == '%' && i + 2 < input.size()) {
      int hi = hex_value(input[i + 1]);
      int lo = hex_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += input[i];
  }
  return out;
}

QueryPairs parse_urlencoded(std::string_view input) {
  QueryPairs pairs;
  std::size_t start = 0;
  // After the last piece start is size + 1, which ends the loop. Empty pieces are skipped, so
  // a=1&&b gives (a, 1) and (b, empty).
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view piece = input.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    std::string_view name = piece;
    std::string_view value;
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    auto decode = [](std::string_view s) {
      // Plus signs become spaces before the escapes are decoded; in the other order the literal
      // plus in a%2Bb would turn into a space.
      std::string plus_free(s);
      for (char& c : plus_free)
        if (c == '+') c = ' ';
      return text::to_utf8_lossy(percent_decode(plus_free));
    };
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

void append_urlencoded(std::string& out, std::string_view value) {
  std::string owned;
  if (!text::is_valid_utf8(value)) {
    owned = text::to_utf8_lossy(value);
    value = owned;
  }
  for (unsigned char b : value) {
    if (b == ' ') {
      out += '+';
    } else if (is_ascii_alnum(b) || b == '*' || b == '-' || b == '.' || b == '_') {
      out += static_cast<char>(b);
    } else {
      append_escape(out, b);
    }
  }
}

std::string serialize_urlencoded(const QueryPairs& pairs) {
  std::string out;
  bool first = true;
  // The pair (a b, c&d) is written as a+b=c%26d, so the separators added here stay distinct from
  // the data.
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    append_urlencoded(out, name);
    out += '=';
    append_urlencoded(out, value);
  }
  return out;
}

}  // namespace ostrel::core::url
