/*
 * Gives account errors their stable codes and readable messages. API error codes are translated in
 * both directions through one table, while the other kinds take their text from a switch. An Api
 * error combines the two: its code comes from the table and its message adds the HTTP status and
 * that code.
 */
#include "ostrel/account/error.hpp"

#include <array>
#include <utility>

namespace ostrel::account {
namespace {

// One table serves both to_string and parse_api_error_code, so the directions cannot drift apart.
// The size is written out: an extra entry without raising it does not compile, while too large a
// size would add default-filled entries that the lookups also scan.
constexpr std::array<std::pair<ApiErrorCode, std::string_view>, 14> kApiCodes{{
    {ApiErrorCode::InvalidRequest, "invalid_request"},
    {ApiErrorCode::Unauthorized, "unauthorized"},
    {ApiErrorCode::Forbidden, "forbidden"},
    {ApiErrorCode::NotFound, "not_found"},
    {ApiErrorCode::MethodNotAllowed, "method_not_allowed"},
    {ApiErrorCode::RequestError, "request_error"},
    {ApiErrorCode::RateLimited, "rate_limited"},
    {ApiErrorCode::InternalError, "internal_error"},
    {ApiErrorCode::NotReady, "not_ready"},
    {ApiErrorCode::InvalidState, "invalid_state"},
    {ApiErrorCode::PkceMismatch, "pkce_mismatch"},
    {ApiErrorCode::AuthorizationCodeExpired, "authorization_code_expired"},
    {ApiErrorCode::AuthorizationCodeUsed, "authorization_code_used"},
    {ApiErrorCode::DesktopSessionExpired, "desktop_session_expired"},
}};

// Both views point at string literals, so they stay valid for the whole run and code() can return
// one without copying.
struct KindText {
  std::string_view code;
  std::string_view message;
};

// The switch has no default, which lets a compiler warn when a new kind is not handled. The final
// return covers a value outside the enumeration.
KindText text_of(AccountError::Kind kind) noexcept {
  using K = AccountError::Kind;
  switch (kind) {
    case K::InvalidConfiguration:
      return {"invalid_configuration", "invalid account service configuration"};
    case K::InvalidDeepLink:
      // This text is a prefix: message() appends the reason, as in "invalid account callback:
      // invalid state".
      return {"invalid_deep_link", "invalid account callback: "};
    case K::NoPendingAuthorization:
      return {"no_pending_authorization", "there is no pending account authorization"};
    case K::StateMismatch:
      return {"state_mismatch", "the account callback state does not match"};
    case K::AuthorizationDenied:
      return {"authorization_denied", "account authorization was denied"};
    case K::ApiUnavailable:
      return {"api_unavailable", "the account API is unavailable"};
    case K::Api:
      // The code is left empty because code() takes it from api_code_. The message ends in a space
      // for the status that message() adds.
      return {"", "the account API rejected the request with status "};
    case K::InvalidApiResponse:
      return {"invalid_api_response", "the account API returned an invalid response"};
    case K::KeychainUnavailable:
      return {"keychain_unavailable", "the operating system keychain is unavailable"};
    case K::InstallationIdUnavailable:
      return {"installation_id_unavailable", "the installation identifier is unavailable"};
    case K::CorruptInstallationId:
      return {"corrupt_installation_id", "the stored installation identifier is invalid"};
    case K::CorruptStoredSession:
      return {"corrupt_stored_session", "the stored account session is invalid"};
    case K::StateUnavailable:
      return {"state_unavailable", "the account state lock is unavailable"};
    case K::SignedOut:
      return {"signed_out", "an account sign-in is required"};
    case K::RandomUnavailable:
      return {"random_unavailable", "the system random source is unavailable"};
  }
  return {"", ""};
}

}  // namespace

std::string_view to_string(ApiErrorCode code) noexcept {
  for (const auto& [c, text] : kApiCodes)
    if (c == code) return text;
  // Reached when an enumerator has no entry in the table.
  return "";
}

// The match is exact and case-sensitive, and unknown text gives no value instead of a fallback
// code.
std::optional<ApiErrorCode> parse_api_error_code(std::string_view text) noexcept {
  for (const auto& [c, name] : kApiCodes)
    if (name == text) return c;
  return std::nullopt;
}

AccountError AccountError::invalid_deep_link(std::string reason) {
  AccountError e(Kind::InvalidDeepLink);
  e.reason_ = std::move(reason);
  return e;
}

AccountError AccountError::api(ApiErrorCode code, std::uint16_t status) {
  AccountError e(Kind::Api);
  e.api_code_ = code;
  e.status_ = status;
  return e;
}

// Sets the kind alone. Errors that carry a reason or a status need the two factories above, or
// those details are absent from the message.
AccountError AccountError::of(Kind kind) { return AccountError(kind); }

std::string_view AccountError::code() const noexcept {
  // An Api error made through of() has no API code and falls through to the empty text of its
  // kind.
  if (kind_ == Kind::Api && api_code_) return to_string(*api_code_);
  return text_of(kind_).code;
}

std::string AccountError::message() const {
  std::string out(text_of(kind_).message);
  if (kind_ == Kind::InvalidDeepLink) out += reason_;
  // For status 401 and Unauthorized the result is "the account API rejected the request with
  // status 401 (unauthorized)".
  if (kind_ == Kind::Api) {
    out += std::to_string(status_);
    out += " (";
    out += code();
    out += ')';
  }
  return out;
}

}  // namespace ostrel::account
