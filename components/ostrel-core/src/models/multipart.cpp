#include "ostrel/core/models/multipart.hpp"

#include <unordered_set>
#include <utility>

#include "ostrel/core/json_tagged.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::models {

namespace {

using json::RecordReader;
using json::Value;

bool is_basename(std::string_view name) { return name.find_first_of("\n\r/:\\") == std::string_view::npos; }

constexpr json::RecordOptions kVariantOptions{.allow_array = false, .deny_unknown = true};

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
  Value o = Value::ordered_object();
  if (const auto* t = p.text()) {
    o.insert("type", "text");
    o.insert("id", t->id);
    o.insert("enabled", t->enabled);
    o.insert("key", t->key);
    o.insert("value", t->value);
  } else if (const auto* f = p.file()) {
    o.insert("type", "file");
    o.insert("id", f->id);
    o.insert("enabled", f->enabled);
    o.insert("key", f->key);
    o.insert("fileName", json_or_null(f->file_name));
  }
  return o;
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
    RecordReader r(fields, "variant ApiMultipartPart::Text", {"id", "enabled", "key", "value"}, kVariantOptions);
    ApiMultipartPart::Text t;
    r.required("id", t.id);
    r.required("enabled", t.enabled);
    r.required("key", t.key);
    r.required("value", t.value);
    if (auto s = r.finish(); !s) return s;
    out.part = std::move(t);
    return {};
  }
  RecordReader r(fields, "variant ApiMultipartPart::File", {"id", "enabled", "key", "fileName"}, kVariantOptions);
  ApiMultipartPart::File f;
  r.required("id", f.id);
  r.required("enabled", f.enabled);
  r.required("key", f.key);
  r.optional("fileName", f.file_name);
  if (auto s = r.finish(); !s) return s;
  out.part = std::move(f);
  return {};
}

json::ReadStatus from_json(const Value& v, ApiMultipartRuntimePart& out) {
  RecordReader r(v, "ApiMultipartRuntimePart", {"id", "filePath"}, json::RecordOptions{.deny_unknown = true});
  ApiMultipartRuntimePart p;
  r.required("id", p.id);
  r.required("filePath", p.file_path);
  return finish_record(r, p, out);
}

Value to_json(const ApiPickedFile& f) {
  Value o = Value::ordered_object();
  o.insert("path", f.path);
  o.insert("name", f.name);
  return o;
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
