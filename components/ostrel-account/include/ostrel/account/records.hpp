// The account library's records, their JSON forms and the value rules the checks use.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/account/error.hpp"
#include "ostrel/core/entity.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"
#include "ostrel/core/time.hpp"

namespace ostrel::account {

namespace json = core::json;

template <class T>
using AccountResult = std::expected<T, AccountError>;

// The records come as objects; keys they do not know are ignored.
inline constexpr json::RecordOptions kRecordOptions{.allow_array = false, .deny_unknown = false};

// 1 to 128 bytes of UTF-8 without control or white-space characters.
bool is_bounded_value(std::string_view text) noexcept;
// Exactly 43 characters of the URL-safe base64 alphabet: 32 bytes encoded without padding.
bool is_url_safe_value(std::string_view text) noexcept;

// An RFC 3339 timestamp: the text as it came (its offset kept) and the instant it denotes.
struct Timestamp {
  std::string text;
  core::time::Instant instant;

  static std::optional<Timestamp> parse(std::string_view text);
  static Timestamp from(core::time::Instant instant);
  // The same instant, whatever offset either text carries.
  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.instant == b.instant; }
};

struct DeviceSummary {
#define OSTREL_ENTITY_MEMBERS device
#include "ostrel/core/entities/account.def"

  friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kRecordOptions)
#define OSTREL_ENTITY_DESCRIPTION device, DeviceSummary, "DeviceSummary", core::record::Forms::Json
#include "ostrel/core/entities/account.def"

struct AccountSummary {
#define OSTREL_ENTITY_MEMBERS account_summary
#include "ostrel/core/entities/account.def"

  AccountResult<void> validate() const;
  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kRecordOptions).page_as("AccountProfile")
#define OSTREL_ENTITY_DESCRIPTION account_summary, AccountSummary, "AccountSummary", core::record::Forms::Json
#include "ostrel/core/entities/account.def"

// What the interface is told about the account.
struct SignedOut {
  friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
struct SigningIn {
  friend bool operator==(const SigningIn&, const SigningIn&) = default;
};
struct SignedIn {
  AccountSummary profile;
  friend bool operator==(const SignedIn&, const SignedIn&) = default;
};
using AccountState = std::variant<SignedOut, SigningIn, SignedIn>;

// The part of the desktop session that the keychain holds. The token is a secret.
struct StoredSession {
#define OSTREL_ENTITY_MEMBERS stored_session
#include "ostrel/core/entities/account.def"

  AccountResult<void> validate() const;
  // No margin: a session whose expiry is now has expired.
  bool is_expired() const;
  bool is_expired_at(core::time::Instant now) const { return !(expires_at.instant > now); }
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};
#define OSTREL_ENTITY_THEN .with_read_options(kRecordOptions)
#define OSTREL_ENTITY_DESCRIPTION stored_session, StoredSession, "StoredSession", core::record::Forms::Json
#include "ostrel/core/entities/account.def"

// The answer of an authorization-code exchange; only ever read.
struct DesktopSession {
#define OSTREL_ENTITY_MEMBERS desktop_session
#include "ostrel/core/entities/account.def"

  AccountResult<void> validate() const;
  AccountResult<void> validate_at(core::time::Instant now) const;
  StoredSession stored_session() const { return {session_token, expires_at}; }
};
#define OSTREL_ENTITY_THEN .with_read_options(kRecordOptions)
#define OSTREL_ENTITY_DESCRIPTION desktop_session, DesktopSession, "DesktopSession", core::record::Forms::Read
#include "ostrel/core/entities/account.def"

// Readers ignore keys they do not know; a wrong type, a missing required key or a timestamp
// that is not RFC 3339 makes the whole record unreadable.
OSTREL_ENTITY_READERS((Timestamp)(DeviceSummary)(AccountSummary)(DesktopSession)(StoredSession))

// Writers give the keys in their documented order; absent optional values are null.
// A timestamp is written as the text it came as.
OSTREL_ENTITY_WRITERS((Timestamp)(DeviceSummary)(AccountSummary)(AccountState)(StoredSession))

}  // namespace ostrel::account
