#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/secret_rules.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::domain::multipart_secrets {

using core::models::ApiMultipartPart;
using core::redaction::is_sensitive_key;

std::string snapshot(std::string_view definition) {
  auto parts = core::models::parse_multipart_definition(definition);
  if (!parts) return std::string(secrets::kMarker);
  for (ApiMultipartPart& part : *parts) {
    auto* t = part.text();
    if (t == nullptr || core::redaction::is_reference_text(t->value)) continue;
    // By the one rule: a secret name's value (an empty one too), a weak name's secret-looking
    // one, a secret form.
    if (is_sensitive_key(t->key) || core::redaction::redact_named_value(t->key, t->value) != t->value)
      t->value = std::string(secrets::kMarker);
  }
  return core::models::multipart_definition_text(*parts);
}

namespace {

// Restore (merge false) or merge of the sensitive text parts; none when the incoming text is
// not a definition, or in merge mode when it holds no marker.
std::optional<std::string> restore_parts(std::string_view incoming, std::optional<std::string_view> stored,
                                         bool merge) {
  auto parts = core::models::parse_multipart_definition(incoming);
  if (!parts) return std::nullopt;
  std::vector<ApiMultipartPart> stored_parts;
  if (stored) {
    if (auto parsed = core::models::parse_multipart_definition(*stored)) stored_parts = std::move(*parsed);
  }
  bool changed = false;
  for (ApiMultipartPart& part : *parts) {
    auto* t = part.text();
    if (t == nullptr || (!is_sensitive_key(t->key) && t->value != secrets::kMarker)) continue;
    if (merge && t->value != secrets::kMarker) continue;
    // A reference came as it stands.
    if (core::redaction::is_reference_text(t->value)) continue;
    const core::models::ApiMultipartTextPart* source = nullptr;
    if (t->value == secrets::kMarker) {
      for (const ApiMultipartPart& candidate : stored_parts) {
        const auto* c = candidate.text();
        if (c != nullptr && c->id == t->id && core::text::ascii_iequals(c->key, t->key)) {
          source = c;
          break;
        }
      }
    }
    t->value = source != nullptr ? source->value : std::string();
    changed = true;
  }
  if (merge && !changed) return std::nullopt;
  // A merged echo of the stored definition keeps the stored text as it was written.
  if (merge && stored && *parts == stored_parts) return std::string(*stored);
  return core::models::multipart_definition_text(*parts);
}

}  // namespace

std::string restore(std::string_view incoming, std::optional<std::string_view> stored) {
  auto restored = restore_parts(incoming, stored, false);
  return restored ? std::move(*restored) : std::string(incoming);
}

std::string merge(std::string_view incoming, std::optional<std::string_view> stored) {
  auto merged = restore_parts(incoming, stored, true);
  return merged ? std::move(*merged) : std::string(incoming);
}

}  // namespace ostrel::http::domain::multipart_secrets
