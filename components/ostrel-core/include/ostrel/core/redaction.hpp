// The shared rules that decide what is secret and how a secret is masked before it reaches
// histories, logs, snapshots, bundles or tool output. Pure functions: no I/O, no state, safe
// from any thread; none of them fails.
//
// Keys (JSON members, query names, key-value lists, connection-string pairs, the fields of
// log events and diagnostics) are judged by the one name rule of secret_rules.hpp, which the
// exports, bundles, sync, history and the agent's answers share. Log lines and shell commands
// are judged by words they contain anywhere; user-chosen flow names by words they contain
// once spaces, hyphens and underscores are removed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/json.hpp"

namespace ostrel::core::redaction {

// The only text that ever stands in for a hidden value, line or command.
inline constexpr std::string_view kRedacted = "<redacted>";
// A value containing this (case-sensitive) holds a reference to a stored secret.
inline constexpr std::string_view kSecretReferenceMarker = "@ostrel-secret:";

// The key is a secret name by name_strength of secret_rules.hpp (Secret; a weak "key" or
// "pass" is not, as its value decides). A text with white space or the punctuation of URLs,
// JSON and pairs inside is no key.
bool is_sensitive_key(std::string_view key);
// The field of the keychain's log events that names the kind of credential handled.
inline constexpr std::string_view kCredentialKindField = "credential_kind";
// The field of the SSH engine's connect events that names the kind of authentication.
inline constexpr std::string_view kAuthMethodField = "auth_method";
// A key of a log event's or the diagnostics' fields whose value is hidden: a sensitive key,
// also where its words are joined by spaces ("API Key"); never kCredentialKindField or
// kAuthMethodField.
bool is_sensitive_log_field(std::string_view key);
// The lower-cased line contains one of the 7 log-line words.
bool is_sensitive_log_line(std::string_view line);
// The lower-cased name, without spaces, hyphens and underscores, contains a name word.
bool is_sensitive_flow_name(std::string_view name);
// Marked secret, a secret name by is_secret_rule_name of secret_rules.hpp (whatever its value),
// a stored-secret reference or a value of a secret form (is_secret_variable).
bool is_sensitive_workspace_variable(std::string_view key, std::string_view value, bool is_secret);

// Replaces, at any depth, the value of every member with a sensitive name by the string
// "<redacted>" (a value that already is that string counts as no change; a string that is
// only a reference to a variable, "{{token}}", stays). Returns whether anything changed.
bool redact_json_value(json::Value& value);

// A member with a sensitive name in JSON-like text, which the JSON parser may refuse (cut
// short, trailing commas, unquoted placeholders, JSON inside other text). Its name is a string
// token followed, after any white space, by a colon, read with its escapes (as written where
// they do not read). Its value starts after the colon and any white space, and ends past a
// string token, past the bracket matching an opening one (an unquoted {{placeholder}} is
// bracketed), or else at the next ",", "}", "]" or white space; at the end of the text when
// it is cut short. The value is empty where nothing follows the colon.
struct SensitiveMember {
  std::string name;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// The sensitive members of a text in order, one by one; the text's masking and the taking
// back of what it masked both read the text by this walk. After a member with a value the
// walk goes on past the value; after any other member name, past its colon. The text must
// outlive the walk.
class SensitiveMembers {
 public:
  explicit SensitiveMembers(std::string_view text) : text_(text) {}
  // The next member, or none at the end of the text.
  std::optional<SensitiveMember> next();

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Whether the text holds a member name (a string token followed by a colon, read with its
// escapes) that is sensitive. A JSON text without one has nothing to hide or take back at
// any depth, so it need not be parsed.
bool has_sensitive_member_name(std::string_view text);

// JSON white space: space, tab, line feed, carriage return.
bool is_json_space(char c) noexcept;
// End of the string token starting at the quote at `i` (past its closing quote), or the end of
// the text when it is unterminated; the walk above reads string tokens so.
std::size_t string_token_end(std::string_view text, std::size_t i);

// Writes to `out` the text with the value of each SensitiveMembers member (one with a value)
// as the string "<redacted>" (quoted), every other byte kept, parsed or not; returns whether a
// value was not that already.
// A value that is only a reference to a variable stays.
bool redact_json_like_text(std::string_view text, std::string& out);

// A JSON value's text (a string token or a bare {{placeholder}}) that is only a reference to a
// variable ("{{token}}", "Bearer {{token}}").
bool is_reference_value(std::string_view value);

// Parses the trimmed body as one JSON value and redacts it. The result is the body exactly
// as given with false when it is blank or holds nothing to redact; otherwise the compact
// form (keys sorted, number text kept) with true. In a body that is not JSON each value of
// a SensitiveMembers member becomes the string "<redacted>" (quoted) and every other byte is
// kept (true where a value was not that already).
std::pair<std::string, bool> redact_json_body(std::string_view body);

// Sets the value of every record whose key is sensitive to "<redacted>". `key_of(record)`
// yields the key text; `value_of(record)` gives write access to the value text.
template <class Records, class KeyOf, class ValueOf>
Records redact_key_values(Records records, KeyOf key_of, ValueOf value_of) {
  for (auto& record : records) {
    if (is_sensitive_key(std::string_view(key_of(std::as_const(record))))) value_of(record) = std::string(kRedacted);
  }
  return records;
}

// Replaces the values of sensitive query names of an absolute URL; the result is the URL
// re-serialised with the query written back form-urlencoded (the replacement reads
// %3Credacted%3E). Text that is not a URL, or a URL without a query, comes back unchanged.
std::string redact_url_query(std::string_view url);

// Hides the password of "scheme://user:password@host..." on the raw text, without parsing.
// The password runs from the first colon after "://" to the last "@" before the end of
// the authority, so a password holding "@" is hidden whole.
std::string redact_url_password_for_display(std::string_view text);

// URL form (query values, password, then semicolon pairs); else, after the query values
// of a text with "?" are masked (each value up to the next "&" or ";"), "://" text with an
// "@" (the password), else semicolon-separated key=value pairs with sensitive values hidden.
std::string redact_connection_string(std::string_view text);

// Hides secrets written into free text, by their form: the credential after "Bearer " or
// "Basic " (the scheme in any case), the password of every "scheme://user:password@host",
// the value of "name=value" whose name is_sensitive_log_field accepts (a quoted value to its
// closing quote, another up to white space, a quote, "&", ";", ",", or a closing bracket), and the rest of the line
// after "Name: " for a sensitive key (header lines). Each hidden value becomes "<redacted>"; the rest is kept.
std::string redact_secrets_in_text(std::string_view text);

// "<redacted>" with true when the lower-cased command contains a command word; else the
// command unchanged with false.
std::pair<std::string, bool> redact_shell_command(std::string_view command);

// Replaces every sensitive line by "<redacted>". Lines end at LF (a CR right before it goes
// with it); the result joins lines with LF and keeps a final LF.
std::pair<std::string, bool> redact_sensitive_lines(std::string_view text);

}  // namespace ostrel::core::redaction
