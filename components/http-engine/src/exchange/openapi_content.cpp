// Request side of an exported operation: parameters, request body, typed examples and the
// schemas inferred from them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core_names.hpp"
#include "exchange/openapi_values.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/openapi_export.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::openapi_export {

using core::redaction::kRedacted;

namespace {

// Takes an optional sign and then digits only, so spaces, points and empty text give no value.
// "+5" gives 5, and text beyond 64 bits is refused instead of wrapping.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // The lowest value is returned on its own, since its magnitude does not fit in a signed integer
  // and could not be negated after the cast.
  if (negative)
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Decimal text with a point or an exponent, or inf / infinity / nan (any case), each with an
// optional sign.
std::optional<double> parse_f64(std::string_view s) {
  std::string_view u = s;
  bool negative = false;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) {
    negative = u[0] == '-';
    u.remove_prefix(1);
  }
  if (text::ascii_iequals(u, "inf") || text::ascii_iequals(u, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (text::ascii_iequals(u, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The shape is checked by hand before from_chars runs. "5." and ".5" pass with one digit on
  // either side, while "." and "1e" do not.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++mantissa_digits;
  if (i < u.size() && u[i] == '.') {
    ++i;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '+' || u[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != u.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(u.data(), u.data() + u.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range: infinite (or zero for tiny values, which from_chars also reports).
    const bool tiny = u.find_first_of("eE") != std::string_view::npos && u[u.find_first_of("eE") + 1] == '-';
    // "1e400" becomes infinite and "1e-400" becomes zero. Neither counts as a failed read.
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != u.data() + u.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool header_is(const core::models::KeyValue& kv, std::string_view name) { return text::ascii_iequals(kv.key, name); }

}  // namespace

bool export_sensitive_key(std::string_view key) { return core::redaction::is_secret_name(key); }

// Either `pairs` is filled or `raw` holds the input as it came. Callers tell the two apart by
// whether `raw` is set.
ParsedKeyValues parse_key_values(std::string_view input) {
  ParsedKeyValues out;
  auto parsed = json::parse(input);
  if (parsed) {
    if (auto pairs = json::read_as<std::vector<KeyValue>>(*parsed)) {
      out.pairs = std::move(*pairs);
      return out;
    }
  }
  out.raw = std::string(input);
  return out;
}

// Adds the URL's query parameters to the rows, which win over the URL when names match in any
// case. Names and values are copied as written, without percent-decoding.
void append_url_query(std::string_view url, std::vector<KeyValue>& query) {
  // The fragment goes first, so a "?" after the "#" does not start a query.
  url = url.substr(0, url.find('#'));
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return;
  // Filled from the rows only and not extended below, so "?a=1&a=2" adds both when no row is named
  // "a".
  std::set<std::string, std::less<>> present;
  for (const KeyValue& kv : query) present.insert(text::ascii_lower(kv.key));
  std::string_view rest = url.substr(q + 1);
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // A piece without "=" gives an empty value, and only the first "=" splits, so "a=b=c" gives
    // "b=c".
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!name.empty() && !present.contains(text::ascii_lower(name))) {
      query.push_back(KeyValue{std::string(name), std::string(value), true});
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

void push_parameter(std::vector<OpenApiParameter>& parameters, SeenParameters& seen, std::string_view name,
                    std::string_view location, bool required, std::string_view value) {
  if (name.empty()) return;
  // The first parameter with a given location and name, ignoring case, is kept. The same name in
  // another location is a separate parameter.
  if (!seen.emplace(std::string(location), text::ascii_lower(name)).second) return;
  OpenApiParameter p;
  p.name = std::string(name);
  p.in = std::string(location);
  p.required = required;
  // For a secret name the value itself is not used: the placeholder takes its place and the
  // extension marks the change.
  if (export_sensitive_key(name)) {
    p.example = json::Value(kRedacted);
    p.extensions.emplace("x-ostrel-redacted", true);
  } else {
    p.example = value_to_example(value);
  }
  // Derived from the example just chosen, so type and example agree, also for a redacted one.
  p.schema = schema_for_value(*p.example);
  parameters.push_back(std::move(p));
}

// Builds path, query, then header and cookie parameters in that order. Rows that are off or have a
// blank key are left out.
std::vector<OpenApiParameter> build_parameters(const PreparedRequest& prepared, const std::vector<KeyValue>& headers,
                                               const std::vector<KeyValue>& query) {
  std::vector<OpenApiParameter> out;
  SeenParameters seen;
  for (const std::string& name : prepared.path_parameters) {
    // A path parameter has no value here, so its example is the template itself: "id" gives
    // "{{id}}".
    push_parameter(out, seen, name, "path", true, "{{" + name + "}}");
  }
  for (const KeyValue& kv : query) {
    std::string_view key = text::trim(kv.key);
    if (!kv.enabled || key.empty()) continue;
    push_parameter(out, seen, key, "query", false, kv.value);
  }
  for (const KeyValue& kv : headers) {
    std::string_view key = text::trim(kv.key);
    if (!kv.enabled || key.empty()) continue;
    // One Cookie header becomes one parameter per cookie: "a=1; b=2" gives "a" and "b". A piece
    // without "=" is dropped.
    if (header_is(kv, "cookie")) {
      std::string_view rest = kv.value;
      while (true) {
        std::size_t semi = rest.find(';');
        std::string_view piece = text::trim(rest.substr(0, semi));
        if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
          push_parameter(out, seen, text::trim(piece.substr(0, eq)), "cookie", false, text::trim(piece.substr(eq + 1)));
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
      continue;
    }
    // The media type of the request body carries this header instead, see build_request_body.
    if (header_is(kv, "content-type")) continue;
    push_parameter(out, seen, key, "header", false, kv.value);
  }
  return out;
}

// A value is typed only when the import writes the typed example back as the same text, so
// that '01234', '+1', '1e3', '1.50', 'True', ' 7' and 'nan' stay strings; and only when a
// reader that holds numbers as doubles gets the same text back too: integers beyond 2^53
// ('9007199254740993') and integral or exponent forms of other numbers ('1.0', '1e-7') stay
// strings.
json::Value value_to_example(std::string_view input) {
  constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;
  std::optional<json::Value> typed;
  if (input == "true" || input == "false") {
    // Integers are tried before decimals. Digits too long for parse_i64 do reach parse_f64, but
    // their value is integral, so they stay text.
    typed = json::Value(input == "true");
  } else if (auto i = parse_i64(input)) {
    if (*i >= -kExactInDouble && *i <= kExactInDouble) typed = json::Value(static_cast<long long>(*i));
  } else if (auto f = parse_f64(input);
             f && std::isfinite(*f) && *f != std::trunc(*f) && input.find_first_of("eE") == std::string_view::npos) {
    typed = json::Value(*f);
  }
  // The final test for all types: "-0" reads as 0, which prints as "0", so it stays a string.
  if (typed && json::to_string(*typed) == input) return std::move(*typed);
  return json::Value(std::string(input));
}

OpenApiSchema schema_for_value(const json::Value& value) {
  OpenApiSchema s;
  switch (value.type()) {
    case json::Type::Null:
      s.type = "null";
      break;
    case json::Type::Bool:
      s.type = "boolean";
      break;
    case json::Type::Number:
      // Integer means that the number fits a signed or an unsigned 64-bit value.
      s.type = value.as_i64() || value.as_u64() ? "integer" : "number";
      break;
    case json::Type::String:
      s.type = "string";
      break;
    case json::Type::Array:
      s.type = "array";
      // Only the first element is looked at, so [1, "a"] gives integer items. An empty array gets
      // no item schema.
      if (!value.as_array().empty()) s.items = std::make_unique<OpenApiSchema>(schema_for_value(value.as_array()[0]));
      break;
    case json::Type::Object:
      s.type = "object";
      for (const json::Member& m : value.as_object()) s.properties.insert_or_assign(m.key, schema_for_value(m.value));
      break;
  }
  return s;
}

void redact_export_value(json::Value& value) { core::redaction::redact_value(value); }

namespace {

// Searches every level of arrays and objects, and the member's value does not matter.
bool holds_ref_member(const json::Value& value) {
  if (value.is_array()) return std::ranges::any_of(value.as_array(), holds_ref_member);
  if (!value.is_object()) return false;
  return std::ranges::any_of(value.as_object(),
                             [](const json::Member& m) { return m.key == "$ref" || holds_ref_member(m.value); });
}

}  // namespace

// Tries the JSON form, then the form fields, and ends with plain text. JSON that does not parse,
// or a form that is no list of pairs, falls through to the text.
std::pair<json::Value, OpenApiSchema> request_body_example(std::string_view body, std::string_view media_type,
                                                           std::string_view kind) {
  // The structured forms are read from the trimmed text; a body kept as text keeps every byte,
  // its line breaks at the end included.
  std::string_view structured = text::trim(body);
  // A multipart definition keeps its parts, read by the shared rules as a value (a part's
  // value under a secret name blanked); the text rules below then apply to it as a whole,
  // never line by line.
  bool multipart = false;
  std::string multipart_snapshot;
  if (kind == "multipart-form-data") {
    if (core::models::parse_multipart_definition(structured)) {
      multipart = true;
      multipart_snapshot = core::redaction::scrub_stored_text(structured);
      // From here `body` and `structured` are views into the snapshot, which is why it is declared
      // outside this block.
      body = multipart_snapshot;
      structured = body;
    }
  }
  // The search for "json" inside the media type also takes in types such as
  // "application/problem+json".
  if (media_type.find("json") != std::string_view::npos || text::ascii_iequals(kind, "json")) {
    if (auto parsed = json::parse(structured)) {
      // Redacted before the "$ref" test, so the text form below is made from the redacted value
      // too.
      redact_export_value(*parsed);
      if (holds_ref_member(*parsed)) {
        // OpenAPI readers take any object with a "$ref" member for a reference, examples
        // included, and fail on it or fetch what it names: such a body goes as its JSON text.
        OpenApiSchema schema;
        schema.type = "string";
        return {json::Value(json::to_string(*parsed)), std::move(schema)};
      }
      // The schema must be taken before the next line moves the value away.
      OpenApiSchema schema = schema_for_value(*parsed);
      return {std::move(*parsed), std::move(schema)};
    }
  }
  if (media_type == "application/x-www-form-urlencoded") {
    ParsedKeyValues form = parse_key_values(structured);
    if (!form.raw) {
      json::Value example = json::Value::object();
      for (const KeyValue& kv : form.pairs) {
        if (!kv.enabled || text::is_blank(kv.key)) continue;
        example.insert(kv.key, export_sensitive_key(kv.key) ? json::Value(kRedacted) : value_to_example(kv.value));
      }
      // Runs over the finished object, after the check by key above, and before the schema so that
      // the schema describes what is exported.
      core::redaction::scrub(example);
      OpenApiSchema schema = schema_for_value(example);
      return {std::move(example), std::move(schema)};
    }
  }
  OpenApiSchema schema;
  schema.type = "string";
  if (multipart) return {json::Value(core::redaction::scrub_stored_text(body)), std::move(schema)};
  return {json::Value(core::redaction::scrub_text(body)), std::move(schema)};
}

std::optional<OpenApiRequestBody> build_request_body(const core::models::ApiSavedRequest& request,
                                                     const std::vector<KeyValue>& headers) {
  // A missing body, an empty one or the kind "none" gives no request body at all.
  if (!request.body || request.body->empty() || text::ascii_iequals(request.body_kind, "none")) {
    return std::nullopt;
  }
  std::string media_type;
  for (const KeyValue& kv : headers) {
    if (!kv.enabled || !header_is(kv, "content-type")) continue;
    std::string_view v = kv.value;
    // Parameters are cut off: "text/plain; charset=utf-8" gives "text/plain". The first enabled
    // header decides, and if its value is blank the body kind is used below.
    media_type = std::string(text::trim(v.substr(0, v.find(';'))));
    break;
  }
  if (media_type.empty()) {
    const std::string kind = text::ascii_lower(request.body_kind);
    if (kind == "text" || kind == "raw:text") {
      media_type = "text/plain";
    } else if (kind == "urlencoded" || kind == "form-urlencoded" || kind == "x-www-form-urlencoded") {
      media_type = "application/x-www-form-urlencoded";
    } else {
      media_type = "application/json";
    }
  }
  auto [example, schema] = request_body_example(*request.body, media_type, request.body_kind);
  OpenApiRequestBody body;
  body.content.emplace(media_type, OpenApiMediaType{.schema = std::move(schema), .example = std::move(example)});
  // The kind is kept beside the media type because several kinds share one type: "text" and
  // "raw:text" both give "text/plain".
  body.extensions.emplace("x-ostrel-body-kind", request.body_kind);
  return body;
}

}  // namespace ostrel::http::openapi_export
