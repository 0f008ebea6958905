// Shorthands for the account sources' failures.
#pragma once

#include <expected>

#include "ostrel/account/error.hpp"

namespace ostrel::account::failures {

inline std::unexpected<AccountError> fail(AccountError::Kind kind) { return std::unexpected(AccountError::of(kind)); }

// Whether the service refused the session itself (it is then of no further use).
inline bool rejects_session(const AccountError& e) {
  return e.kind() == AccountError::Kind::Api &&
         (e.api_code() == ApiErrorCode::Unauthorized || e.api_code() == ApiErrorCode::DesktopSessionExpired);
}

}  // namespace ostrel::account::failures
