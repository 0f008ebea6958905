/*
 * Checks the account records and converts them to and from JSON. Reading a record and validating
 * it are separate steps: the from_json functions fill the fields, and validate then applies the
 * limits, so a caller that takes outside data needs both. The validate methods here report
 * failures as InvalidApiResponse. Timestamps keep their original text beside the parsed instant.
 */
#include "ostrel/account/records.hpp"

#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"

namespace ostrel::account {
namespace {

using json::Value;

// Covers the ASCII controls, DEL and the range U+0080 to U+009F.
bool is_control(char32_t ch) noexcept { return ch <= 0x1F || (ch >= 0x7F && ch <= 0x9F); }

// Not blank and at most `max` scalar values, counted on the untrimmed text.
bool bounded_name(const std::optional<std::string>& s, std::size_t max) {
  // An absent name passes; one that is present but blank does not.
  return !s || (!core::text::is_blank(*s) && core::text::char_count(*s) <= max);
}

bool valid_avatar_url(const std::string& s) {
  // The limit counts bytes. Trimming must change nothing, so an address with surrounding white
  // space is refused and not repaired.
  if (s.size() > 2048 || core::text::trim(s).size() != s.size()) return false;
  auto url = core::url::Url::parse(s);
  return url && url->scheme() == "https" && url->host() && url->username().empty() && url->password().empty();
}

AccountError invalid_response() { return AccountError::of(AccountError::Kind::InvalidApiResponse); }

}  // namespace

// Takes 1 to 128 bytes of UTF-8 without white space or control characters: "access_denied" passes,
// "access denied" does not. The limit is in bytes, so 65 two-byte characters are already too many.
bool is_bounded_value(std::string_view text) noexcept {
  // The encoding is checked first because the loop below decodes from the front and advances by
  // the decoded length.
  if (text.empty() || text.size() > 128 || !core::text::is_valid_utf8(text)) return false;
  while (!text.empty()) {
    auto d = core::text::decode_front(text);
    if (is_control(d.ch) || core::text::is_white_space(d.ch)) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

// 43 characters is what encode_url_safe produces for 32 bytes. States, authorization codes and
// session tokens all have to meet this form, and a padding "=" fails it.
bool is_url_safe_value(std::string_view text) noexcept {
  if (text.size() != 43) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<Timestamp> Timestamp::parse(std::string_view text) {
  auto instant = core::time::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  // The given text is kept as written, so to_json returns the same spelling, including its offset.
  return Timestamp{std::string(text), *instant};
}

Timestamp Timestamp::from(core::time::Instant instant) {
  return Timestamp{core::time::format_rfc3339_utc(instant), instant};
}

// The id and email must not be blank, the optional fields are checked when present, and an empty
// device list is accepted.
AccountResult<void> AccountSummary::validate() const {
  if (core::text::is_blank(id) || core::text::is_blank(email)) return std::unexpected(invalid_response());
  if (!bounded_name(username, 100) || !bounded_name(display_name, 200)) return std::unexpected(invalid_response());
  if (avatar_url && !valid_avatar_url(*avatar_url)) return std::unexpected(invalid_response());
  for (const auto& d : devices) {
    if (core::text::is_blank(d.id) || core::text::is_blank(d.name) || core::text::is_blank(d.platform))
      return std::unexpected(invalid_response());
  }
  return {};
}

// Looks at the form of the token alone. Expiry is a separate question, which callers ask through
// is_expired.
AccountResult<void> StoredSession::validate() const {
  if (!is_url_safe_value(session_token)) return std::unexpected(invalid_response());
  return {};
}

bool StoredSession::is_expired() const { return is_expired_at(core::time::now()); }

AccountResult<void> DesktopSession::validate() const { return validate_at(core::time::now()); }

AccountResult<void> DesktopSession::validate_at(core::time::Instant now) const {
  // The expiry must lie strictly after now: a session that ends at this very instant is refused.
  if (!is_url_safe_value(session_token) || !(expires_at.instant > now)) return std::unexpected(invalid_response());
  return account.validate();
}

json::ReadStatus from_json(const Value& v, Timestamp& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "an RFC 3339 timestamp"));
  // out is assigned after a successful parse, so a failure leaves it as it was.
  auto parsed = Timestamp::parse(v.as_string());
  if (!parsed) return std::unexpected(json::invalid_value(v, "an RFC 3339 timestamp"));
  out = std::move(*parsed);
  return {};
}

json::ReadStatus from_json(const Value& v, DeviceSummary& out) { return core::record::read_json(v, out); }
json::ReadStatus from_json(const Value& v, AccountSummary& out) { return core::record::read_json(v, out); }
json::ReadStatus from_json(const Value& v, DesktopSession& out) { return core::record::read_json(v, out); }
json::ReadStatus from_json(const Value& v, StoredSession& out) { return core::record::read_json(v, out); }

Value to_json(const Timestamp& t) { return Value(t.text); }
Value to_json(const DeviceSummary& d) { return core::record::write_json(d); }
Value to_json(const AccountSummary& a) { return core::record::write_json(a); }

// Gives {"kind":"signedOut"}, {"kind":"signingIn"} or {"kind":"signedIn","profile":{...}}.
Value to_json(const AccountState& s) {
  Value o = Value::ordered_object();
  if (std::holds_alternative<SignedOut>(s)) {
    o.insert("kind", "signedOut");
  } else if (std::holds_alternative<SigningIn>(s)) {
    o.insert("kind", "signingIn");
  } else {
    o.insert("kind", "signedIn");
    // Relies on the two tests above having ruled out the other states. With a further alternative
    // in the variant, std::get would throw here.
    o.insert("profile", to_json(std::get<SignedIn>(s).profile));
  }
  return o;
}

Value to_json(const StoredSession& s) { return core::record::write_json(s); }

}  // namespace ostrel::account
