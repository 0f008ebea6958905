#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::domain::multipart_secrets {

using core::models::ApiMultipartPart;
using core::redaction::is_sensitive_key;

std::string snapshot(std::string_view definition) {
  auto parts = core::models::parse_multipart_definition(definition);
  if (!parts) return std::string(secrets::kMarker);
  for (ApiMultipartPart& part : *parts) {
    if (auto* t = part.text(); t != nullptr && is_sensitive_key(t->key)) t->value = std::string(secrets::kMarker);
  }
  return core::models::multipart_definition_text(*parts);
}

std::string restore(std::string_view incoming, std::optional<std::string_view> stored) {
  auto parts = core::models::parse_multipart_definition(incoming);
  if (!parts) return std::string(incoming);
  std::vector<ApiMultipartPart> stored_parts;
  if (stored) {
    if (auto parsed = core::models::parse_multipart_definition(*stored)) stored_parts = std::move(*parsed);
  }
  for (ApiMultipartPart& part : *parts) {
    auto* t = part.text();
    if (t == nullptr || !is_sensitive_key(t->key)) continue;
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
  }
  return core::models::multipart_definition_text(*parts);
}

}  // namespace ostrel::http::domain::multipart_secrets
