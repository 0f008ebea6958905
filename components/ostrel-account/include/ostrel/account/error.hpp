// AccountError: every failure of the account library, with its stable code and message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::account {

// The "code" of an error body of the account API.
enum class ApiErrorCode : std::uint8_t {
  InvalidRequest,
  Unauthorized,
  Forbidden,
  NotFound,
  MethodNotAllowed,
  RequestError,
  RateLimited,
  InternalError,
  NotReady,
  InvalidState,
  PkceMismatch,
  AuthorizationCodeExpired,
  AuthorizationCodeUsed,
  DesktopSessionExpired,
};

std::string_view to_string(ApiErrorCode code) noexcept;
// Only the texts of the account API; anything else is nullopt.
std::optional<ApiErrorCode> parse_api_error_code(std::string_view text) noexcept;

class AccountError {
 public:
  enum class Kind : std::uint8_t {
    InvalidConfiguration,
    InvalidDeepLink,
    NoPendingAuthorization,
    StateMismatch,
    AuthorizationDenied,
    ApiUnavailable,
    Api,
    InvalidApiResponse,
    KeychainUnavailable,
    InstallationIdUnavailable,
    CorruptInstallationId,
    CorruptStoredSession,
    StateUnavailable,
    SignedOut,
    // The system's secure random source failed; no sign-in starts.
    RandomUnavailable,
  };

  static AccountError invalid_deep_link(std::string reason);
  static AccountError api(ApiErrorCode code, std::uint16_t status);
  static AccountError of(Kind kind);

  Kind kind() const noexcept { return kind_; }
  // The stable code: the snake_case name, or the API's own code text.
  std::string_view code() const noexcept;
  std::string message() const;
  // For Api: the rejection's code and HTTP status.
  std::optional<ApiErrorCode> api_code() const noexcept { return api_code_; }
  std::uint16_t status() const noexcept { return status_; }

  friend bool operator==(const AccountError&, const AccountError&) = default;

 private:
  explicit AccountError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string reason_;
  std::optional<ApiErrorCode> api_code_;
  std::uint16_t status_ = 0;
};

}  // namespace ostrel::account
