/*
 * Walks JSON values to fill in references from a run context, to compare predicate operands and to
 * mask secrets. Resolving goes from resolve through lookup to find, and the first reference that
 * fails ends the whole call with a coded error. Masking goes through redact_inner, which hands
 * strings and objects to redact_string and redact_object; these call it again for what is nested,
 * including JSON held as text. Nothing is kept between calls.
 */
#include "ostrel/flow/expression.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/secret_rules.hpp"
#include "reference_scan.hpp"

namespace ostrel::flow::expression {

namespace redaction = core::redaction;
using core::models::flow::FlowOperator;
using core::models::flow::FlowPredicate;

namespace {

constexpr std::string_view kMissingReference = "FLOW_MISSING_REFERENCE";

// An array index token: digits only, no leading zero except "0" itself.
std::optional<std::size_t> array_index(std::string_view token) {
  // "0" and "12" pass while "01" does not, so each element has one spelling. The check below
  // refuses trailing characters as in "1x" and numbers too large for size_t.
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return index;
}

// Follows the pointer one token at a time and returns the value inside root, or nullptr when a
// step fails. The pointer must begin with "/", which lookup checks first. For "/steps/a/0" it
// takes member "steps", then member "a", then element 0 if "a" is an array.
const json::Value* find(std::string_view pointer, const json::Value& root) {
  const json::Value* at = &root;
  std::size_t pos = 1;  // after the leading "/"
  while (true) {
    const std::size_t slash = pointer.find('/', pos);
    // The token is unescaped only after the split, so an escaped slash inside a member name does
    // not count as a separator.
    const std::string token =
        detail::unescape_token(pointer.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
    if (at->is_object()) {
      at = at->find(token);
    } else if (at->is_array()) {
      const auto index = array_index(token);
      at = index && *index < at->as_array().size() ? &at->as_array()[*index] : nullptr;
    } else {
      at = nullptr;
    }
    if (at == nullptr || slash == std::string_view::npos) return at;
    pos = slash + 1;
  }
}

// Copies plain text as it stands and puts the text of each named value in place of its
// interpolation. Only s is scanned, so a "${/x}" inside an inserted value stays text.
core::Result<std::string> interpolate(std::string_view s, const json::Value& context) {
  std::string out;
  OSTREL_TRY(detail::scan_interpolations(
      s, [&](std::string_view text) { out += text; },
      [&](std::string_view pointer) -> core::Status {
        OSTREL_TRY_ASSIGN(const json::Value found, lookup(pointer, context));
        out += text_value(found);
        return {};
      }));
  return out;
}

// The finite double of a number operand; "FLOW_EXPECTED_NUMBER" otherwise.
core::Result<double> finite_number(const json::Value& v) {
  // Text is not converted: the string "5" gives the error just as an object does.
  if (v.is_number()) {
    const auto d = v.as_f64();
    if (d && std::isfinite(*d)) return *d;
  }
  return core::fail(invalid("FLOW_EXPECTED_NUMBER"));
}

void mask(json::Value& value) { value = json::Value(std::string(redaction::kRedacted)); }

void redact_string(json::Value& value, bool keep_references) {
  const std::string& s = value.as_string();
  // Text that is itself JSON is judged by its structure, other text by the patterns of the
  // redaction rules.
  auto parsed = json::parse(s);
  if (!parsed) {
    // A line naming a credential goes whole, as in the log; in any other text the secret forms
    // of the one rule are blanked (a reference stays).
    if (redaction::is_sensitive_log_line(s)) {
      mask(value);
    } else if (std::string blanked = redaction::redact_text(s); blanked != s) {
      value = json::Value(std::move(blanked));
    }
    return;
  }
  // A string such as "12" or "true" parses to a scalar, which has no members to judge, so it stays
  // unchanged.
  if (!parsed->is_array() && !parsed->is_object()) return;
  json::Value redacted = *parsed;
  redact_inner(redacted, keep_references);
  // Written back only when something was masked, so a text without secrets keeps its own spacing
  // and is not turned into the canonical form.
  if (redacted != *parsed) value = json::Value(json::to_canonical_string(redacted));
}

void redact_object(json::Value& value, bool keep_references) {
  // Decided before the loop, because the loop changes the members this answer depends on. In
  // {"type":"api-key","key":"X-Id","value":"abc"} the value is masked and "X-Id" stays readable as
  // the name of what was masked.
  const bool entry = is_key_value_entry(value);
  for (json::Member& member : value.as_object()) {
    if (entry && member.key == "key") continue;
    const bool masked = (entry && member.key == "value") || is_secret_member(member.key, member.value);
    if (!masked) {
      redact_inner(member.value, keep_references);
    } else if (!(keep_references && is_reference(member.value))) {
      mask(member.value);
    }
  }
}

}  // namespace

bool names_secret(std::string_view name) { return redaction::name_strength(name) == redaction::NameStrength::Secret; }

bool is_secret_member(std::string_view name, const json::Value& value) {
  switch (redaction::name_strength(name)) {
    case redaction::NameStrength::Secret: {
      // A text holding a JSON object or array is judged inside ("authJson": its "value").
      if (!value.is_string()) return true;
      auto inner = json::parse(value.as_string());
      return !inner || !(inner->is_object() || inner->is_array());
    }
    case redaction::NameStrength::Weak:
      // A weak name is not enough by itself: the value counts as secret only if the named-value
      // rule would change it.
      return value.is_string() && redaction::redact_named_value(name, value.as_string()) != value.as_string();
    case redaction::NameStrength::Plain:
      break;
  }
  return false;
}

bool is_key_value_entry(const json::Value& object) {
  const json::Value* type = object.find("type");
  if (type != nullptr && type->is_string() && type->as_string() == "api-key") return true;
  const json::Value* key = object.find("key");
  const json::Value* value = object.find("value");
  static const json::Value kNone;
  // An entry without "value" is judged with a default json::Value, so its key name is still
  // tested.
  return key != nullptr && key->is_string() && is_secret_member(key->as_string(), value != nullptr ? *value : kNone);
}

core::Result<json::Value> lookup(std::string_view pointer, const json::Value& context) {
  // The empty pointer is refused too, so a reference cannot name the whole context. find also
  // depends on this check, since it starts reading after the first character.
  if (pointer.empty() || pointer.front() != '/') return core::fail(invalid(detail::kInvalidReference));
  const json::Value* found = find(pointer, context);
  if (found == nullptr) return core::fail(invalid(kMissingReference));
  return *found;
}

core::Result<json::Value> resolve(const json::Value& value, const json::Value& context) {
  switch (value.type()) {
    case json::Type::String: {
      OSTREL_TRY_ASSIGN(std::string text, interpolate(value.as_string(), context));
      return json::Value(std::move(text));
    }
    case json::Type::Array: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const json::Value& item : value.as_array()) {
        OSTREL_TRY_ASSIGN(json::Value resolved, resolve(item, context));
        out.push_back(std::move(resolved));
      }
      return json::Value(std::move(out));
    }
    case json::Type::Object: {
      OSTREL_TRY_ASSIGN(const std::string* pointer, detail::ref_pointer(value.as_object()));
      // What the pointer names is returned as it stands; references inside it are not resolved
      // again.
      if (pointer != nullptr) return lookup(*pointer, context);
      json::Value out = json::Value::object();
      for (const json::Member& member : value.as_object()) {
        OSTREL_TRY_ASSIGN(json::Value resolved, resolve(member.value, context));
        // Only member values are resolved. A key that contains "${" is copied unchanged.
        out.insert(member.key, std::move(resolved));
      }
      return out;
    }
    default:
      return value;
  }
}

core::Result<bool> predicate(const FlowPredicate& predicate, const json::Value& context) {
  // Both operands are resolved before the operator is looked at, so a missing reference on either
  // side is an error and never a plain false.
  OSTREL_TRY_ASSIGN(const json::Value left, resolve(predicate.left, context));
  OSTREL_TRY_ASSIGN(const json::Value right, resolve(predicate.right, context));
  switch (predicate.op) {
    case FlowOperator::Eq:
      return left == right;
    case FlowOperator::Ne:
      return left != right;
    case FlowOperator::In: {
      if (!right.is_array()) return core::fail(invalid("FLOW_EXPECTED_ARRAY"));
      for (const json::Value& item : right.as_array())
        if (item == left) return true;
      return false;
    }
    default:
      // Eq, Ne and In have returned by now. What remains is an ordering, which needs two finite
      // numbers.
      break;
  }
  OSTREL_TRY_ASSIGN(const double l, finite_number(left));
  OSTREL_TRY_ASSIGN(const double r, finite_number(right));
  switch (predicate.op) {
    case FlowOperator::Gt:
      return l > r;
    case FlowOperator::Ge:
      return l >= r;
    case FlowOperator::Lt:
      return l < r;
    // Takes whatever operator has no case above, so one added to FlowOperator without its own case
    // would compare as "<=".
    default:
      return l <= r;
  }
}

std::string text_value(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  return json::to_canonical_string(value);
}

bool is_reference(const json::Value& value) {
  if (value.is_string()) {
    std::string_view s = value.as_string();
    constexpr std::string_view kBearer = "Bearer ";
    // A header value such as "Bearer ${/inputs/t}" counts as a reference too: the prefix is cut
    // off and the rest is tested.
    if (s.size() > 6 && s.starts_with(kBearer)) s.remove_prefix(kBearer.size());
    if (s.size() < 3 || !s.starts_with("${/") || !s.ends_with('}')) return false;
    // Refuses a string with more than one interpolation, such as "${/a}x${/b}", which begins and
    // ends like a single one.
    return s.find("${", 1) == std::string_view::npos;
  }
  if (value.is_object() && value.size() == 1) {
    const json::Value* ref = value.find("$ref");
    return ref != nullptr && ref->is_string() && ref->as_string().starts_with('/');
  }
  return false;
}

void redact_inner(json::Value& value, bool keep_references) {
  // Comes before the switch so that it covers both forms, the string and the "$ref" object.
  // Without keep_references both are treated like other values.
  if (keep_references && is_reference(value)) return;
  switch (value.type()) {
    case json::Type::String:
      redact_string(value, keep_references);
      break;
    case json::Type::Array:
      for (json::Value& item : value.as_array()) redact_inner(item, keep_references);
      break;
    case json::Type::Object:
      redact_object(value, keep_references);
      break;
    default:
      break;
  }
}

void redact(json::Value& value) { redact_inner(value, false); }

void redact_definition(json::Value& definition) {
  if (!definition.is_object()) {
    redact_inner(definition, true);
    return;
  }
  // The input declarations are taken out before the walk, so the member name rules are not applied
  // to them. Only their defaults are masked, and then they are put back.
  std::optional<json::Value> inputs;
  if (json::Value* found = definition.find("inputs")) {
    inputs = std::move(*found);
    definition.as_object().erase("inputs");
  }
  redact_inner(definition, true);
  // Returning here keeps a definition without "inputs" from gaining that member.
  if (!inputs) return;
  if (inputs->is_array()) {
    for (json::Value& input : inputs->as_array()) {
      if (json::Value* default_value = input.find("default")) redact_inner(*default_value, true);
    }
  }
  definition.insert("inputs", std::move(*inputs));
}

core::AppError invalid(std::string_view code) { return core::AppError::validation(std::string(code)); }

}  // namespace ostrel::flow::expression
