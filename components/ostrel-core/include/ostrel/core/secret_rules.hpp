// What is secret in a text or value that leaves the machine (exports, bundles, the
// diagnostics bundle, the log): decided by a value's place (the name it stands under) and by
// its form (what it looks like wherever it stands), never by words found anywhere in a line.
// Only a value is blanked: never its name, a number, a boolean or a whole object.
//
// Names are split into words (camelCase, snake_case, kebab-case, dots, spaces; NFKC first,
// then each word case-folded, so "ＰＡＳＳＷＯＲＤ" and "Paßwort" read as "password" and
// "passwort"; words that spell one secret word together are read as one: "API_Key",
// "SECRET_KEY_BASE", "mot_de_passe"). A name holding a secret word is secret ("client_secret",
// "apiKey", "X-Vault-Token", "DB_PASS", "jwt", "PASSWORD_DB", "client_secret_prod",
// "token_github"), unless a word after the last one names a property of the secret
// ("password_hint", "passwordPolicy", "token_type", "token_count", "token_expiry",
// "token_url", "cookie_consent") or a word before it counts or limits ("max_token"); "key"
// after a word that names a kind of lookup key ("sort_key", "publicKey") is plain. A number or
// version last ("API_KEY_2", "token_v2") names which one; a plural of a secret word
// ("passwords", "apiKeys", "refresh_tokens"; not "tokens": "max_tokens", "tokens_used") and a
// run ending in a long secret word ("PGPASSWORD", "githubtoken", "appsecret") are secret too.
// A name starting with a bare "key" or "pass" is weak: its value decides ("Enter",
// "photos/a.jpg" and "weekend" stay). Password words of other languages count ("wachtwoord",
// "пароль", "密码").
//
// Pure functions; none fails; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"

namespace ostrel::core::redaction {

// One blanked value: the part of the record it was in ("header", "body", "script", ...; set
// by the caller) and its name (the member, field or row name, or the form, such as
// "private key" or "url userinfo").
struct Blank {
  std::string part;
  std::string name;

  friend bool operator==(const Blank&, const Blank&) = default;
};
using Blanks = std::vector<Blank>;

// The words of a name as the rule reads them (see above).
std::vector<std::string> name_words(std::string_view name);

enum class NameStrength { Plain, Weak, Secret };
NameStrength name_strength(std::string_view name);

// The secret-name rule: name_strength is not Plain.
bool is_secret_name(std::string_view name);

// The rule for names a person chose (variables, flow inputs): the word rule above, so that
// "max_tokens" and "token_expiry" stay plain there too.
bool is_secret_rule_name(std::string_view name);

// How the assignments of a text are read. Code (scripts): only a string literal written to a
// secret name is blanked, so code that reads a secret stays. Plain (bodies, .env files, shell
// steps, SQL, log lines): an unquoted value is blanked too.
enum class TextKind { Plain, Code };

// The text with every secret blanked: key blocks (PEM, PGP, PuTTY; each line of a block
// becomes "<redacted>", so the line count stays), the userinfo of "scheme://userinfo@",
// "Bearer"/"Basic" credentials (the word kept), JWTs, well-known key prefixes, values assigned
// to secret names ("NAME=value", "NAME: value", `NAME = "literal"`, `set("name", "literal")`,
// XML elements, "--name value" and the common shell password flags, SQL "IDENTIFIED BY" and
// "PASSWORD '…'"). A text with nothing to blank comes back byte for byte. Each blank is
// appended to `blanks` (when given) with `part`.
std::string redact_text(std::string_view text, TextKind kind = TextKind::Plain, Blanks* blanks = nullptr,
                        std::string_view part = {});

// As redact_text, each blank written as `stand_in` makes it from the text it blanks (each line
// of a block on its own, without its line ending) in place of "<redacted>".
std::string redact_text_with(std::string_view text, TextKind kind,
                             const std::function<std::string(std::string_view)>& stand_in);

// A URL's text with the userinfo blanked and the values of query parameters with a secret name
// blanked (written "<redacted>"); the rest byte for byte.
std::string redact_url_text(std::string_view url, Blanks* blanks = nullptr, std::string_view part = {});

// The value of a place named `name` (a header, query, form or multipart field, variable,
// assignment): for a secret name, "<redacted>" (a leading "Bearer "/"Basic "-like scheme word
// kept; each cookie's value for a cookie header, attributes kept); kept when the value is
// empty, a reference ("{{x}}", "${/...}"; not "$X", "${X}" or "$(…)"), already "<redacted>", or an enum word
// such as "include" or "omit". Otherwise the value through redact_text.
std::string redact_named_value(std::string_view name, std::string_view value, Blanks* blanks = nullptr,
                               std::string_view part = {});

// A variable whose value a file that leaves the machine leaves out: marked secret, under a
// name is_secret_rule_name flags, holding a reference to a stored secret, or of a secret form (redact_text
// changes it). Else an empty value and a "{{x}}" reference are kept.
bool is_secret_variable(std::string_view key, std::string_view value, bool is_secret);

// A value in place. Object members with a secret name have their string values blanked (by
// redact_named_value; strings holding JSON are redacted inside), other values walked; a row
// ({"name"|"key": N, "value": V, ...}) blanks V when N is a secret name, and its name is
// checked by form only. Other strings holding a JSON object or array are redacted inside and
// written back compact (their text kept when nothing changed); other strings pass redact_text.
void redact_value(json::Value& value, Blanks* blanks = nullptr, std::string_view part = {});

}  // namespace ostrel::core::redaction
