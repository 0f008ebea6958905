// Secret markers of saved requests. Whenever a request leaves the store as data (sync
// snapshot, bundle record, export, history row) its secret values are replaced by
// "<redacted>" ("%3Credacted%3E" inside query strings and form-urlencoded pair text);
// when it comes back through an incoming page, each marker takes the value that the stored
// request with the same id holds in the same place, and every other value in a secret
// place is cleared. Pure text processing: no I/O, no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/api.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/secret_rules.hpp"

namespace ostrel::http::domain {

namespace secrets {

using core::models::KeyValue;

inline constexpr std::string_view kMarker = "<redacted>";
inline constexpr std::string_view kEncodedMarker = "%3Credacted%3E";

// Which values are secret is the one rule of secret_rules.hpp (the names of
// is_sensitive_key; a weak name and a secret form by the value), as in every export; a
// reference to a variable ("{{token}}") and an empty value travel as they stand.
// Snapshot writes markers. Restore swaps each marker in a secret place for the stored value
// and clears every other secret value (incoming pages). Merge swaps markers the same way but
// keeps every other value as given (an update that echoes a snapshot back).
enum class Mode { Snapshot, Restore, Merge };

// ---------------------------------------------------------------- text functions

struct UrlParts {
  std::string_view base;
  std::string_view query;
  std::string_view fragment;  // with its '#', empty when none
};
// The query between the first '?' before the first '#' and that '#'; none without such '?'.
std::optional<UrlParts> split_url_query(std::string_view url);
// Byte range [first, second) of the userinfo password: after the first ':' of the userinfo up
// to the last '@' of the authority.
std::optional<std::pair<std::size_t, std::size_t>> userinfo_password_span(std::string_view url);
// The first pair the component yields when it is the whole query of an absolute https URL
// ('+' as space, escapes decoded, tab/CR/LF and trailing controls dropped, '#' ends it).
std::optional<std::pair<std::string, std::string>> decode_query_component(std::string_view component);
// Exactly "form-urlencoded", ASCII case ignored.
bool is_form_urlencoded(std::string_view body_kind);
// Any of the form words a saved request may carry as its body kind: "form-urlencoded",
// "urlencoded" and "x-www-form-urlencoded", ASCII case ignored. The secret rules (snapshot,
// restore, merge, the runtime values of history) read pair text for all three.
bool is_form_body_kind(std::string_view body_kind);
// key, type, addTo and username, ASCII case ignored.
bool is_auth_plain_field(std::string_view name);

// ---------------------------------------------------------------- pair text and URLs

// The beginnings of the places a take-back names for a header, a query row or a pair of the
// URL's query (a body's own places have none).
inline constexpr std::string_view kHeaderPlace = "headers \u203a ";
inline constexpr std::string_view kQueryPlace = "query \u203a ";
inline constexpr std::string_view kUrlPlace = "url \u203a ";

// A restore or merge takes each marker of a secret pair back from the stored pair it is: the
// one with the same text before '=' (the k-th of it for the k-th when both sides hold as
// many), or the only pair of its name on both sides; else it is left empty, and where a
// stored pair of that name that nothing took holds a secret, `place_prefix` and the name are
// appended to `unmatched` (when given).
std::string transform_pair_components(std::string_view text, std::optional<std::string_view> stored_text, Mode mode,
                                      std::optional<std::string_view> target,
                                      std::vector<std::string>* unmatched = nullptr,
                                      std::string_view place_prefix = {});
std::string transform_url(std::string_view url, std::optional<std::string_view> stored_url, Mode mode,
                          std::optional<std::string_view> target, std::vector<std::string>* unmatched = nullptr);
std::string snapshot_request_url(std::string_view url, std::string_view auth_json);
std::string restore_request_url(std::string_view url, std::optional<std::string_view> stored_url,
                                std::string_view auth_json, std::vector<std::string>* unmatched = nullptr);
// "<redacted>" for a URL holding a secret reference; else the snapshot without a target.
std::string snapshot_url(std::string_view url);
// Merge mode with the query target of the auth JSON.
std::string merge_request_url(std::string_view url, std::optional<std::string_view> stored_url,
                              std::string_view auth_json);

// ---------------------------------------------------------------- auth JSON

// The header (for_query false) or query parameter (true) name that an "api-key" auth sends
// its key in.
std::optional<std::string> auth_target_key(std::string_view auth_json, bool for_query);
// Every string member but the plain auth fields becomes "<redacted>", an empty one too.
std::string snapshot_auth_json(std::string_view auth_json);
// Each secret member holding "<redacted>" or empty text (what an earlier release sends for a
// secret it does not hold) takes the stored member's text, empty without one; any other value
// there is emptied.
std::string restore_auth_json(std::string_view incoming, std::optional<std::string_view> stored);
void redact_auth_json_value(core::json::Value& value);
void restore_auth_json_value(core::json::Value& value, const core::json::Value* stored);
// The auth JSON with each "<redacted>" secret member taking the stored member's text (empty
// without a stored string there); every other member stays. The whole marker gives the
// stored text (or {"type":"none"}); a text without markers, and a text that is not a JSON
// object or array, comes back unchanged; a result equal to the stored JSON gives the stored
// text; otherwise it is written back compactly.
std::string merge_auth_json(std::string_view incoming, std::optional<std::string_view> stored);

// ---------------------------------------------------------------- header and query lists

// Every entry with a sensitive key gets "<redacted>" (a reference stays); a weak name's value
// the rule blanks too; another value keeps its text with its secret forms blanked.
std::vector<KeyValue> snapshot_key_values(std::vector<KeyValue> entries);
// Config "stored API key-value configuration is invalid" when the text is not a list.
core::Result<std::vector<KeyValue>> snapshot_request_key_values(std::string_view list_json, std::string_view auth_json,
                                                                bool for_query);
// Each secret entry (a sensitive key, or the api-key auth's key there) holding exactly
// "<redacted>" takes the value of the stored entry it is: the one with the same key and
// enabled flag (the k-th of those for the k-th when both sides hold as many), or the only
// entry of its key (ASCII case ignored, trimmed) on both sides; any other secret value is
// left empty. Where a marker is left empty beside a stored entry of its key that nothing took
// and that holds a secret, "headers › KEY" or "query › KEY" is appended to `unmatched`.
std::vector<KeyValue> restore_request_key_values(std::vector<KeyValue> incoming,
                                                 std::optional<std::string_view> stored_json,
                                                 std::string_view auth_json, bool for_query,
                                                 std::vector<std::string>* unmatched = nullptr);
// Secret entries holding exactly "<redacted>" take the value of the stored entry they are, as
// restore_request_key_values pairs them, or empty text; every other entry stays.
std::vector<KeyValue> merge_request_key_values(std::vector<KeyValue> incoming,
                                               std::optional<std::string_view> stored_json, std::string_view auth_json,
                                               bool for_query);

// ---------------------------------------------------------------- bodies

std::string snapshot_form_body(std::string_view body);
// A body that is neither a form nor multipart as its snapshot writes it, by the one rule of
// secret_rules.hpp: JSON with each secret member's value the marker and the secret forms of
// its other strings blanked (written compact; byte for byte when nothing is blanked); other
// text with its JSON-like secret members and secret forms blanked, each line kept.
std::string snapshot_text_body(std::string_view body);
// A script as its snapshot writes it: the secret literals and forms of the code blanked.
std::string snapshot_script(std::string_view script);
// A script whose snapshot came in: the stored script where it is its snapshot; else each line
// with a marker takes the stored line whose snapshot it is, and loses its markers without one.
std::optional<std::string> restore_script(const std::optional<std::string>& incoming,
                                          const std::optional<std::string>& stored);
std::optional<std::string> snapshot_body(const std::optional<std::string>& body, std::string_view body_kind);
// The incoming body with its redacted parts taken back from the stored one, by body kind; a
// JSON body without a sensitive member name, or one that is not JSON, comes back byte for byte.
std::optional<std::string> restore_body(const std::optional<std::string>& incoming,
                                        const std::optional<std::string>& stored, std::string_view body_kind);
// restore_body of a present body, or none when that gives back `incoming` unchanged, so a
// large body is kept where it stands rather than copied. Where given, `unmatched` gets the
// place (member names from the outside, joined by " › "; a form row's or pair's name) of each
// secret left empty because this computer cannot tell which of its entries or rows the
// incoming one is: entries or rows of one name added, removed or changed elsewhere beside one
// that held a secret here. A secret that is empty or absent on this computer is not listed.
std::optional<std::string> restored_body_text(const std::string& incoming, const std::optional<std::string>& stored,
                                              std::string_view body_kind,
                                              std::vector<std::string>* unmatched = nullptr);
void restore_redacted_value(core::json::Value& value, const core::json::Value* stored);
// restore_body in merge mode: only markers are replaced, a body without markers comes back
// byte for byte, and a rewritten JSON, list or multipart body equal to the stored one gives
// the stored text.
std::optional<std::string> merge_body(const std::optional<std::string>& incoming,
                                      const std::optional<std::string>& stored, std::string_view body_kind);

// A collection's description as a snapshot writes it: each secret form blanked, each line
// kept. Taken back: the stored description where the incoming one is its snapshot, else each
// mark by the text around it (one none matches stays).
std::optional<std::string> snapshot_description(const std::optional<std::string>& description);
std::optional<std::string> restore_description(const std::optional<std::string>& incoming,
                                               const std::optional<std::string>& stored);
// A request's settings JSON as a snapshot writes it (as a JSON body: byte for byte when nothing
// is blanked), and taken back as a JSON body is.
std::string snapshot_settings_json(std::string_view settings_json);
std::string restore_settings_json(const std::string& incoming, const std::optional<std::string>& stored);

// ---------------------------------------------------------------- an earlier release

// Whether a computer running the release before the one rule (its secret names: exactly the 14
// key words authorization, cookie, proxy-authorization, x-api-key, x-auth-token, password,
// passwd, token, access_token, refresh_token, secret, private_key, api_key and license_key,
// trimmed, ASCII case ignored) takes back every blank of a request as sent and keeps every
// reference in it. That release takes a marker back only where it stands whole under one of
// those words (a header, query, form or pair row, a JSON member, a multipart text part), under
// the api-key auth's own name, as the URL's password or in the auth; it clears any other
// value of such a row, pair or part (a reference too), and keeps a marker anywhere else as its
// value. `request` is the JSON form of a request snapshot or of its sync payload (the same
// keys); false where it holds a mark or a value that release would so lose (its settings JSON
// aside: see the text form below), or where it cannot be read.
bool earlier_release_takes_back(const core::json::Value& request);
// The same for a text that release takes back nothing of (a description, settings): no mark.
bool earlier_release_takes_back_text(std::string_view text);

// ---------------------------------------------------------------- runtime secret values

// A key whose value counts as secret in a request about to be sent: is_sensitive_key, or,
// trimmed and ASCII lower-cased, one of apikey, privatekey, licensekey, passphrase,
// accesstoken and refreshtoken.
bool sensitive(std::string_view key);
// Appends the secret texts of a JSON value. Strings count when `sensitive` is on; numbers and
// booleans (as their JSON text) only when it is on outside auth mode. Below an object member
// sensitive stays on once on; else in auth mode every member but the plain auth fields is
// sensitive, in body mode members with a sensitive key are.
void collect_json(const core::json::Value& value, bool sensitive, bool auth_mode, std::vector<std::string>& out);
// For every '&'-separated piece that decodes to a pair with a sensitive key (or the extra
// key exactly): the decoded value, and the raw text after the first '=' when there is one.
void collect_pairs(std::string_view text, std::optional<std::string_view> extra_key, std::vector<std::string>& out);
// Every text that the request's own settings mark as secret: auth values, the API-key row,
// sensitive header and query values (plus the credential after the scheme word of
// Authorization and Proxy-Authorization), the URL password (as written and decoded),
// sensitive pairs of the URL query, and sensitive form or JSON body values. Non-empty,
// without duplicates, longest first (bytes), then ascending bytes. Serialization when the
// auth JSON is not JSON.
core::Result<std::vector<std::string>> runtime_request_secret_values(const core::models::ApiRequestInput& request);

// Drops empty texts, sorts longest first (bytes) then ascending bytes, drops duplicates.
void sort_secret_values(std::vector<std::string>& values);

}  // namespace secrets

namespace multipart_secrets {

// Text parts with a sensitive key get "<redacted>", and so do those whose value the one rule
// blanks (a weak name's, a secret form); a reference stays. An invalid definition becomes
// "<redacted>".
std::string snapshot(std::string_view definition);
// Marked text parts take the value of the stored text part with the same id and key; other
// values with a sensitive key become empty, but a reference. An invalid incoming text stays
// unchanged.
std::string restore(std::string_view incoming, std::optional<std::string_view> stored);
// Marked text parts with a sensitive key take the stored value as in restore (empty without
// one); every other part stays, and a definition without markers comes back unchanged.
std::string merge(std::string_view incoming, std::optional<std::string_view> stored);

}  // namespace multipart_secrets

// What a file that leaves the machine blanks beyond the shared rules of scrub.hpp, which the
// caller applies: the value an api-key auth sends under its own header or query name (a name
// the rules may not know), each blank appended to `blanks`; empty values and references stay.
// The lists must read as key-value rows.
core::Result<core::models::ApiSavedRequest> sanitize_saved_request(core::models::ApiSavedRequest request,
                                                                   core::redaction::Blanks* blanks = nullptr);
// The same for a request snapshot of a bundle record, whose auth is also snapshot (each of its
// secret members blanked); the body is left to the shared rules.
core::Status sanitize_portable_api_request(core::domain::ApiRequestSnapshot& snapshot,
                                           core::redaction::Blanks* blanks = nullptr);

}  // namespace ostrel::http::domain
