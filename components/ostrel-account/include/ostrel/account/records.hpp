// The account library's records, their JSON forms and the value rules the checks use.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/account/error.hpp"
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
  std::string id;
  std::string name;
  std::string platform;
  std::optional<Timestamp> last_seen_at;
  bool revoked = false;

  friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
};
constexpr auto record_description(std::type_identity<DeviceSummary>) {
  using R = DeviceSummary;
  using core::record::field;
  return core::record::describe<R>("DeviceSummary", core::record::Forms::Json, field("id", &R::id),
                                   field("name", &R::name), field("platform", &R::platform),
                                   field("lastSeenAt", &R::last_seen_at).page("string | null"),
                                   field("revoked", &R::revoked))
      .with_read_options(kRecordOptions);
}

struct AccountSummary {
  std::string id;
  std::string email;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::vector<DeviceSummary> devices;

  AccountResult<void> validate() const;
  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};
constexpr auto record_description(std::type_identity<AccountSummary>) {
  using R = AccountSummary;
  using core::record::field;
  return core::record::describe<R>("AccountSummary", core::record::Forms::Json, field("id", &R::id),
                                   field("email", &R::email), field("username", &R::username),
                                   field("displayName", &R::display_name), field("avatarUrl", &R::avatar_url),
                                   field("devices", &R::devices))
      .with_read_options(kRecordOptions)
      .page_as("AccountProfile");
}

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
  std::string session_token;
  Timestamp expires_at;

  AccountResult<void> validate() const;
  // No margin: a session whose expiry is now has expired.
  bool is_expired() const;
  bool is_expired_at(core::time::Instant now) const { return !(expires_at.instant > now); }
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};
constexpr auto record_description(std::type_identity<StoredSession>) {
  using R = StoredSession;
  using core::record::field;
  return core::record::describe<R>("StoredSession", core::record::Forms::Json, field("sessionToken", &R::session_token),
                                   field("expiresAt", &R::expires_at))
      .with_read_options(kRecordOptions);
}

// The answer of an authorization-code exchange; only ever read.
struct DesktopSession {
  std::string session_token;
  AccountSummary account;
  Timestamp expires_at;

  AccountResult<void> validate() const;
  AccountResult<void> validate_at(core::time::Instant now) const;
  StoredSession stored_session() const { return {session_token, expires_at}; }
};
constexpr auto record_description(std::type_identity<DesktopSession>) {
  using R = DesktopSession;
  using core::record::field;
  return core::record::describe<R>("DesktopSession", core::record::Forms::Read,
                                   field("sessionToken", &R::session_token), field("account", &R::account),
                                   field("expiresAt", &R::expires_at))
      .with_read_options(kRecordOptions);
}

// Readers ignore keys they do not know; a wrong type, a missing required key or a timestamp
// that is not RFC 3339 makes the whole record unreadable.
json::ReadStatus from_json(const json::Value& v, Timestamp& out);
json::ReadStatus from_json(const json::Value& v, DeviceSummary& out);
json::ReadStatus from_json(const json::Value& v, AccountSummary& out);
json::ReadStatus from_json(const json::Value& v, DesktopSession& out);
json::ReadStatus from_json(const json::Value& v, StoredSession& out);

// Writers give the keys in their documented order; absent optional values are null.
// A timestamp is written as the text it came as.
json::Value to_json(const Timestamp& t);
json::Value to_json(const DeviceSummary& d);
json::Value to_json(const AccountSummary& a);
json::Value to_json(const AccountState& s);
json::Value to_json(const StoredSession& s);

}  // namespace ostrel::account
