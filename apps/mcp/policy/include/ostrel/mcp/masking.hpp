// Masking of secrets in MCP tool output. A secret is replaced by a descriptor that keeps its
// kind, its length in characters and a 24-bit fingerprint, never the value:
//   "[mask empty]" or "[mask kind=<kind>[ scheme=<word>] len=<n> fp=<6 hex>]".
// This is the MCP server's own masking, beside the kernel's "<redacted>" rules. Pure
// functions: no I/O, no state, safe from any thread; none of them fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/core/secret_rules.hpp"

namespace ostrel::mcp::sanitize {

// The descriptor of the value. The value is trimmed (Unicode white space); a first word of
// ASCII letters followed by white space and more text is a scheme ("Bearer abc"), kept as
// written in the descriptor, and the fingerprint and length are those of the rest. Kinds,
// first match wins: basic (scheme Basic, any case), jwt, uuid, prefixed:<letters/digits
// before the first "-" or "_" within the first 8 characters>, hex (16+ hex digits), opaque.
std::string mask_secret(std::string_view value);

// Stored or recorded free text (a log, a command line, a description, an error sentence) by
// the kernel's one rule (secret_rules.hpp redact_text): each blank becomes the descriptor of
// the text it stood for; a "<redacted>" already there stays; a text with nothing to blank
// comes back byte for byte.
std::string mask_text(std::string_view text, core::redaction::TextKind kind = core::redaction::TextKind::Plain);

// `given` when it differs from mask_text(stored), else `stored`: a text given back as an
// answer showed it keeps what the masks stood for.
const std::string& unmasked_text(const std::string& given, const std::string& stored);

// The key, ASCII lower-cased with every "-" and "_" removed (nothing trimmed), is one of the
// 19 key words: pwd, token, passwd, apikey, secret, cookie, xapikey, password, setcookie,
// xauthtoken, privatekey, accesstoken, databaseurl, refreshtoken, clientsecret,
// authorization, credentialref, connectionstring, proxyauthorization.
bool is_sensitive_key(std::string_view key);

// What the masking walks hide: is_sensitive_key, or a secret name by the kernel's one name
// rule (secret_rules.hpp: SSH_PASSPHRASE, client_secret_prod; not max_tokens or token_type).
bool is_sensitive_name(std::string_view key);

// The rule for variables, headers and other key/value records: is_sensitive_name(key), a
// value marked secret, or a value holding a stored-secret reference (the kernel's rule).
bool is_sensitive_variable(std::string_view key, std::string_view value, bool is_secret);

// At any depth, by the kernel's one rule (secret_rules.hpp): a string member the rule blanks
// under a secret name (a weak name by its value) becomes the descriptor of its text, and any
// other string with secret forms in it has them blanked as "<redacted>"; a value the rule
// keeps (a reference, an enum word) stays. A non-string member whose key is_sensitive_key
// flags becomes the descriptor of its compact JSON text unless the rule keeps it (a short
// number, an object that only describes the secret), which is walked. Top-level strings and
// array items are never masked themselves.
void redact_json_value(core::json::Value& value);

// A body of kind exactly "json" that parses: masked and written compact with keys sorted.
// Any other kind, and text that does not parse, comes back unchanged.
std::string redact_body(std::string_view body, std::string_view body_kind);

struct TruncatedBody {
  std::string text;
  bool truncated = false;
};
// The body when it is at most max_bytes long; else its longest prefix of at most max_bytes
// that ends on a UTF-8 character boundary, with truncated set.
TruncatedBody truncate_body(std::string_view body, std::size_t max_bytes);

}  // namespace ostrel::mcp::sanitize
