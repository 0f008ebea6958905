#include "ostrel/core/models/multipart.hpp"

#include <unordered_set>
#include <utility>

#include "ostrel/core/json_tagged.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::models {

namespace {

using json::Value;

bool is_basename(std::string_view name) { return name.find_first_of("\n\r/:\\") == std::string_view::npos; }

// The part's "type" first, then the variant's own keys.
template <class Variant>
Value tagged_part(std::string_view type, const Variant& variant) {
  Value o = Value::ordered_object();
  o.insert("type", type);
  Value fields = record::write_json(variant);
  for (json::Member& m : fields.as_object()) o.insert(std::move(m.key), std::move(m.value));
  return o;
}

}  // namespace

const std::string& ApiMultipartPart::id() const noexcept {
  return std::visit([](const auto& p) -> const std::string& { return p.id; }, part);
}

bool ApiMultipartPart::enabled() const noexcept {
  return std::visit([](const auto& p) { return p.enabled; }, part);
}

const std::string& ApiMultipartPart::key() const noexcept {
  return std::visit([](const auto& p) -> const std::string& { return p.key; }, part);
}

Value to_json(const ApiMultipartPart& p) {
  if (const auto* t = p.text()) return tagged_part("text", *t);
  if (const auto* f = p.file()) return tagged_part("file", *f);
  return Value::ordered_object();
}

// The object is taken whole: the "type" tag may stand anywhere, exactly once; the other
// members are then read as the chosen variant, which refuses any key not its own. Unlike
// other tagged records a part has no array form.
json::ReadStatus from_json(const Value& v, ApiMultipartPart& out) {
  static constexpr std::string_view kTags[] = {"text", "file"};
  static constexpr json::tagged::InternallyTagged kSpec{"ApiMultipartPart", "type", kTags};
  if (!v.is_object())
    return std::unexpected(json::invalid_type(v, json::tagged::internally_tagged_expecting("ApiMultipartPart")));
  auto tagged = json::tagged::read_internally_tagged(v, kSpec);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const bool is_text = tagged->variant == 0;
  const Value& fields = tagged->body;

  if (is_text) {
    ApiMultipartPart::Text t;
    if (auto s = record::read_json(fields, t); !s) return s;
    out.part = std::move(t);
    return {};
  }
  ApiMultipartPart::File f;
  if (auto s = record::read_json(fields, f); !s) return s;
  out.part = std::move(f);
  return {};
}

Value picked_file_reply(const std::optional<ApiPickedFile>& f) { return json_or_null(f); }

Result<std::vector<ApiMultipartPart>> parse_multipart_definition(std::optional<std::string_view> definition) {
  auto parts = from_json_text<std::vector<ApiMultipartPart>>(definition.value_or("[]"));
  if (!parts) return fail(AppError::validation("Invalid multipart definition"));

  std::unordered_set<std::string_view> seen;
  for (const ApiMultipartPart& p : *parts) {
    // Blank is judged on the trimmed id, repeats on the id as written.
    if (text::is_blank(p.id()) || !seen.insert(p.id()).second)
      return fail(AppError::validation("Multipart part ids must be unique and non-empty"));
    if (const auto* f = p.file(); f != nullptr && f->file_name && !is_basename(*f->file_name))
      return fail(AppError::validation("Multipart filename must be a basename"));
  }
  return std::move(*parts);
}

std::string multipart_definition_text(const std::vector<ApiMultipartPart>& parts) { return to_json_text(parts); }

}  // namespace ostrel::core::models
