// Sign-in through the browser: the PKCE authorization, the sign-in page's URL and the
// callback deep link (ostrel://auth/callback?...).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "ostrel/account/records.hpp"
#include "ostrel/core/url.hpp"

namespace ostrel::account {

// `bytes` bytes of the system's secure random source, URL-safe base64 without padding.
AccountResult<std::string> random_url_safe(std::size_t bytes);
// URL-safe base64 without padding.
std::string encode_url_safe(std::string_view bytes);

struct PendingAuthorization {
  std::string state;  // 43 characters: 32 random bytes
  std::string code_verifier;  // 86 characters: 64 random bytes
  std::string code_challenge;  // 43 characters: SHA-256 of the verifier (S256)

  static AccountResult<PendingAuthorization> generate();
  static std::string challenge_of(std::string_view code_verifier);
};

// The sign-in page: "/login" on the web base with the pending state and challenge.
AccountResult<core::url::Url> sign_in_url(const core::url::Url& web_base, const PendingAuthorization& pending,
                                          std::string_view installation_id);

struct AuthCallback {
  struct Authorized {
    std::string authorization_code;
    std::string state;
    friend bool operator==(const Authorized&, const Authorized&) = default;
  };
  // The error text of a denial is checked but not kept.
  struct Denied {
    std::string state;
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  std::variant<Authorized, Denied> result;

  const std::string& state() const;
  static AccountResult<AuthCallback> parse(std::string_view deep_link);
};

}  // namespace ostrel::account
