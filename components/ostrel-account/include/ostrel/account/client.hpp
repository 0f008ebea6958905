// The account service's HTTP client: the code exchange, the profile and the session
// revocation, each answer turned into a checked record or an AccountError. Immutable once
// built; calls may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/account/pkce.hpp"
#include "ostrel/account/records.hpp"
#include "ostrel/core/url.hpp"

namespace ostrel::account {

// An https URL with a host and no credentials, query or fragment; http too when
// `allow_loopback_http` is set and the host is a loopback one. Else invalid_configuration.
AccountResult<core::url::Url> parse_https_base_url(std::string_view text, bool allow_loopback_http);

// The rejection an error body describes: its code with the status, or invalid_api_response
// when the body is not such an envelope.
AccountError parse_api_rejection(std::uint16_t status, std::string_view body);

struct AccountClientOptions {
  // Only for tests on loopback: the shipped program keeps it off.
  bool allow_loopback_http = false;
  // A CA bundle to trust instead of the system's (tests).
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // The wait between attempts; false when the caller has given up, which ends the retries.
  std::function<bool(std::chrono::seconds)> sleep;
};

class AccountClient {
 public:
  static AccountResult<AccountClient> create(std::string_view api_base, std::string_view web_base,
                                             AccountClientOptions options = {});

  const core::url::Url& api_base() const noexcept { return api_base_; }
  const core::url::Url& web_base() const noexcept { return web_base_; }

  AccountResult<core::url::Url> api_endpoint(std::string_view path) const;
  AccountResult<core::url::Url> authorization_url(const PendingAuthorization& pending,
                                                  std::string_view installation_id) const;

  AccountResult<DesktopSession> exchange_code(std::string_view authorization_code, std::string_view state,
                                              std::string_view code_verifier) const;
  AccountResult<AccountSummary> get_account(std::string_view session_token) const;
  AccountResult<void> revoke_session(std::string_view session_token) const;

  struct Transport;

 private:
  AccountClient(core::url::Url api, core::url::Url web, std::shared_ptr<const Transport> transport)
      : api_base_(std::move(api)), web_base_(std::move(web)), transport_(std::move(transport)) {}

  core::url::Url api_base_;
  core::url::Url web_base_;
  std::shared_ptr<const Transport> transport_;
};

}  // namespace ostrel::account
