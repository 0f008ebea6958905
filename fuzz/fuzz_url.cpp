// Parses arbitrary text as a URL (alone and against a base), checks that the serialised
// form parses back to itself, and runs the form-urlencoded codec and the URL redactions.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostrel/core/redaction.hpp"
#include "ostrel/core/url.hpp"

namespace url = ostrel::core::url;
namespace redaction = ostrel::core::redaction;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const url::Url& parsed) {
  std::string href = parsed.serialize();
  auto again = url::Url::parse(href);
  check(again.has_value());
  check(again->serialize() == href);
  (void)parsed.origin();
  (void)parsed.host_port();
  (void)parsed.pathname();
  (void)parsed.search();
  (void)parsed.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto parsed = url::Url::parse(text)) round_trip(*parsed);
  static const auto base = url::Url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f");
  if (auto relative = url::Url::parse(text, &*base)) {
    round_trip(*relative);
    url::Url changed = *relative;
    (void)changed.set_username(text);
    (void)changed.set_password(text);
    changed.set_search(text);
    changed.set_hash(text);
    (void)changed.serialize();
  }

  // Decoded pairs are valid UTF-8, so encoding and decoding them again is lossless.
  url::QueryPairs pairs = url::parse_urlencoded(text);
  check(url::parse_urlencoded(url::serialize_urlencoded(pairs)) == pairs);
  (void)url::percent_decode(text);

  (void)redaction::redact_url_query(text);
  (void)redaction::redact_url_password_for_display(text);
  (void)redaction::redact_connection_string(text);
  return 0;
}
