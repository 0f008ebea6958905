// The host parser and serialiser: domains (UTS #46 through ICU), IPv4, IPv6, opaque hosts.
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"
#include "url/hex.hpp"

namespace ostrel::core::url {

namespace {

// Turns the host part of a URL into one of the Host kinds and back into text. parse_host tries a
// bracketed IPv6 address first, then an opaque host, and otherwise percent-decodes the text and
// maps it through domain_to_ascii. A mapped name whose last label is a number must then parse as
// IPv4, or the whole host fails. Parsing failures are reported as an empty optional. The only
// state shared between calls is the pair of ICU handles kept by uts46.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The percent sign is not in this list, so an opaque host may carry escapes; the domain check
// below adds it.
bool is_forbidden_host_code_point(unsigned char c) noexcept {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) noexcept {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The result has at least one part, even for empty input, so callers may use back() directly. A
// trailing dot gives an empty last part: "a." splits into "a" and "". The parts are views into s
// and last only as long as its text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser. Values saturate above 2^40, which is past every limit checked.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// A leading 0x selects hexadecimal and any other leading zero octal, so "010" is 8 and "09" is no
// number. A lone "0" is too short for either prefix and stays decimal, while a bare "0x" counts as
// zero.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = -1;
    if (radix == 16) {
      digit = hex_value(c);
    } else if (is_digit(c)) {
      digit = c - '0';
      if (digit >= radix) digit = -1;
    }
    if (digit < 0) return std::nullopt;
    // Clamping at each step keeps the product far below 64 bits however many digits follow, so a
    // huge number cannot wrap round to a small valid one.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                    kSaturated);
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Both handles are opened on the first call, whichever one is asked for. A failed open is
// remembered as null, and domain_to_ascii then fails for that mode on each call that needs the
// handle.
const UIDNA* uts46(bool be_strict) {
  auto open = [](std::uint32_t options) -> const UIDNA* {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(options, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  };
  constexpr std::uint32_t kBase =
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  // Immutable once opened and safe to share between threads; kept for the process.
  static const UIDNA* lenient = open(kBase);
  static const UIDNA* strict = open(kBase | UIDNA_USE_STD3_RULES);
  return be_strict ? strict : lenient;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string result;
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool has_ace_label = false;
  if (ascii) {
    for (std::string_view label : split_dots(domain)) {
      if (label.size() >= 4 && text::ascii_lower(label.substr(0, 4)) == "xn--") has_ace_label = true;
    }
  }
  // Plain ASCII names only need lower-casing and skip ICU. A label that starts with xn-- does not
  // qualify, because its Punycode has to be checked, and strict mode adds rules that only ICU
  // applies here.
  if (ascii && !has_ace_label && !be_strict) {
    result = text::ascii_lower(domain);
  } else {
    const UIDNA* idna = uts46(be_strict);
    if (idna == nullptr) return std::nullopt;
    std::string input = text::to_utf8_lossy(domain);
    if (input.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    result.resize(input.size() * 4 + 64);
    // On overflow ICU reports the length it needs, so the second attempt runs with a buffer of
    // that size. A second overflow falls through to the failure test.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t length = uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()), result.data(),
                                              static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length) + 1);
        continue;
      }
      if (U_FAILURE(status)) return std::nullopt;
      // ICU reports problems with the name in info.errors while status still shows success, so
      // both have to be tested. Hyphen placement is forgiven in either mode; empty labels and
      // excess length only when not strict.
      std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      if (!be_strict)
        ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
      if ((info.errors & ~ignored) != 0) return std::nullopt;
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  if (result.empty()) return std::nullopt;
  // Runs on the result of both branches, since the input may hold characters that came from
  // escapes: parse_host turns "a%2Fb" into "a/b", which is refused here.
  for (unsigned char c : result)
    if (is_forbidden_domain_code_point(c) || c >= 0x80) return std::nullopt;
  return result;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    // An empty part in the middle, as in "1..2", is no number and fails the address.
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave. For "127.1" there are two numbers,
  // so the limit is 2^24 and the result is 127 * 2^24 + 1, which is 127.0.0.1. A single number may
  // use all 32 bits.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Pieces are stored from the left as they are read, and compress remembers the index just after
// the double colon. Once the input ends, the pieces read after that point are moved to the right
// end. The brackets must already be gone.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The double colon itself stands for one zero piece, so the index moves past it.
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    // The colon that ends a piece has been consumed already, so one found here is the second of a
    // pair. Only one such pair is allowed.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read were the start of a dotted IPv4 tail, so they are read again as
      // decimal. The tail fills two pieces, hence the index limit of 6.
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          // A further digit after a leading zero is refused, so "01" fails while "0" is accepted.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 1 then 2 gives 0x0102. The index moves on after the
        // second and the fourth.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the very end, as in "1:", has no piece after it.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // For "1::2", compress is 2 and piece_index 3, so one swap exchanges pieces 2 and 7 and gives
    // 1,0,0,0,0,0,0,2. The swaps go from the right so that no piece is overwritten before it has
    // moved.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
  // lets the earlier of two equal runs win.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress && *compress == i) {
      // After the first piece, the colon that follows the preceding piece is already written, so
      // one more completes the pair: 1,0,0,0,0,0,0,2 becomes "1::2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written in any case: 0x00a0 gives "a0"
      // and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::Ipv4:
      return serialize_ipv4(ipv4);
    case HostKind::Ipv6:
      // The brackets keep the address's colons apart from the one before a port, and parse_host
      // requires them to read it back.
      return "[" + serialize_ipv6(ipv6) + "]";
    case HostKind::Domain:
    case HostKind::Opaque:
      return text;
    case HostKind::Empty:
      break;
  }
  return {};
}

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    // Once a bracket opens, the text is IPv6 or a failure; it is never retried as a domain. "[]"
    // gets through this test but fails in parse_ipv6.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    host.kind = HostKind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (is_opaque) {
    if (input.empty()) return host;  // the empty host
    // The raw text is checked without decoding, so an escape such as %2F stays in an opaque host
    // as written.
    for (unsigned char c : input)
      if (is_forbidden_host_code_point(c)) return std::nullopt;
    host.kind = HostKind::Opaque;
    host.text = percent_encode(input, EncodeSet::C0Control);
    return host;
  }
  if (input.empty()) return std::nullopt;
  // Decoding comes before the mapping so that "ex%41mple" and "example" give the same host. The
  // decoded bytes may not be valid UTF-8, hence the lossy conversion.
  std::string domain = text::to_utf8_lossy(percent_decode(input));
  auto ascii_domain = domain_to_ascii(domain, false);
  if (!ascii_domain) return std::nullopt;
  // Tested on the mapped name, where fullwidth digits have already become ASCII ones.
  if (ends_in_a_number(*ascii_domain)) {
    auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    host.kind = HostKind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(*ascii_domain);
  return host;
}

}  // namespace ostrel::core::url
