/*
 * Prepares a PKCE sign-in and reads the callback that ends it. Generation makes a random state and
 * verifier and derives the challenge from the verifier; the sign-in URL carries the state and
 * challenge but leaves the verifier out. The callback parser accepts one exact route and either a
 * code or an error, together with the state. The caller must still compare that state with the
 * pending one.
 */
#include "ostrel/account/pkce.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <optional>
#include <vector>

namespace ostrel::account {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

AccountError bad_link(const char* reason) { return AccountError::invalid_deep_link(reason); }

}  // namespace

// Base64 with the URL alphabet and no padding: three bytes become four characters, and a rest of
// one or two bytes becomes two or three. Thus 32 bytes give 43 characters and 64 bytes give 86.
std::string encode_url_safe(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: for 32 bytes (128 + 2) / 3 is 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // The cast matters where char is signed: a byte from 0x80 up would otherwise become negative and
  // spill into the higher bits.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (bytes.size() - i == 1) {
    // The missing low bits are zero. The single byte 0xFF gives the indexes 63 and 48, which is
    // "_w".
    unsigned n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// The argument counts random bytes, not characters of the result. Zero bytes give an empty string
// without asking the random source.
AccountResult<std::string> random_url_safe(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (bytes > 0 && RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
    return std::unexpected(AccountError::of(AccountError::Kind::RandomUnavailable));
  return encode_url_safe(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

std::string PendingAuthorization::challenge_of(std::string_view code_verifier) {
  // Hashes the characters of the encoded verifier, as S256 demands, not the random bytes behind
  // them. The 32-byte digest encodes to 43 characters.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), digest.data());
  return encode_url_safe(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

AccountResult<PendingAuthorization> PendingAuthorization::generate() {
  PendingAuthorization p;
  // 32 bytes give exactly the 43 characters that is_url_safe_value requires when the state comes
  // back in the callback. Another size here would make parse refuse it.
  auto state = random_url_safe(32);
  if (!state) return std::unexpected(state.error());
  auto verifier = random_url_safe(64);
  if (!verifier) return std::unexpected(verifier.error());
  p.state = std::move(*state);
  p.code_verifier = std::move(*verifier);
  p.code_challenge = challenge_of(p.code_verifier);
  return p;
}

AccountResult<core::url::Url> sign_in_url(const core::url::Url& web_base, const PendingAuthorization& pending,
                                          std::string_view installation_id) {
  auto url = core::url::Url::parse("/login", &web_base);
  if (!url) return std::unexpected(AccountError::of(AccountError::Kind::InvalidConfiguration));
  url->replace_query_pairs({
      {"client", "desktop"},
      {"state", pending.state},
      {"codeChallenge", pending.code_challenge},
      {"codeChallengeMethod", "S256"},
      {"deviceName", "Ostrel Desktop"},
      {"devicePlatform", "linux"},
      {"installationId", std::string(installation_id)},
  });
  return *url;
}

// Both results carry the state, so a denial can be matched to its sign-in too. The reference
// points into this object and must not outlive it.
const std::string& AuthCallback::state() const {
  return std::visit([](const auto& r) -> const std::string& { return r.state; }, result);
}

AccountResult<AuthCallback> AuthCallback::parse(std::string_view deep_link) {
  auto url = core::url::Url::parse(deep_link);
  if (!url) return std::unexpected(bad_link("invalid URL"));
  if (url->scheme() != "ostrel" || !url->host() || url->hostname() != "auth" || url->pathname() != "/callback")
    return std::unexpected(bad_link("unexpected callback route"));
  if (!url->username().empty() || !url->password().empty() || url->port() || url->fragment())
    return std::unexpected(bad_link("callback contains forbidden URL components"));

  std::optional<std::string> state, error, code;
  // A missing query is read as an empty one and then fails on the absent state.
  for (auto& [key, value] : core::url::parse_urlencoded(url->query().value_or(""))) {
    std::optional<std::string>* slot = key == "state"               ? &state
                                       : key == "error"             ? &error
                                       : key == "authorizationCode" ? &code
                                                                    : nullptr;
    if (slot == nullptr) return std::unexpected(bad_link("callback contains an unknown query parameter"));
    // Refusing a repeated key avoids having to choose between two values, even when they are
    // equal.
    if (slot->has_value()) return std::unexpected(bad_link("callback contains a duplicate query parameter"));
    *slot = std::move(value);
  }
  if (!state || !is_url_safe_value(*state)) return std::unexpected(bad_link("invalid state"));
  // The conditions are tested before the values are moved. With both code and error present,
  // neither branch applies and the link is refused below; an ill-formed code ends there too.
  if (code && !error && is_url_safe_value(*code)) return AuthCallback{Authorized{std::move(*code), std::move(*state)}};
  // The error text is checked but not kept; a denial reports just its state.
  if (error && !code && is_bounded_value(*error)) return AuthCallback{Denied{std::move(*state)}};
  return std::unexpected(bad_link("callback must contain exactly one result"));
}

}  // namespace ostrel::account
