/*
 * Reads tagged enum values out of JSON in two layouts: tag and content under two keys of their
 * own, or a tag sitting among the members of the body. Both layouts also come as an array with the
 * tag first. Object reads walk the keys in text order when the object still has it, because the
 * object holds a repeated key once and only that order shows the repeat. A variant is reported as
 * its index in the caller's table, and failures come back as error values.
 */
#include "ostrel/core/json_tagged.hpp"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrel::core::json::tagged {
namespace {

// The text order of an object's keys (repeats included) while it still describes the
// object: every key it names is present and no member is missing from it.
const std::vector<std::string>* usable_source_order(const Object& object) {
  // With order a, b, a and members a and b, two distinct keys equal the size, so the order is
  // usable. Adding member c makes the sizes differ, and removing b fails the lookup; either way
  // the order is dropped as stale.
  const auto* order = object.source_order();
  if (order == nullptr) return nullptr;
  std::unordered_set<std::string_view> distinct;
  for (const std::string& key : *order) {
    if (distinct.insert(key).second && !object.contains(key)) return nullptr;
  }
  return distinct.size() == object.size() ? order : nullptr;
}

// The keys of an object in visiting order: text order when known, else the object's own.
std::vector<std::string_view> visiting_order(const Object& object) {
  // The views point into the object's own strings, so the result must not outlive the object or a
  // change to it. In the fallback branch the object's members are the only source, so repeats in
  // the original text can't be noticed.
  std::vector<std::string_view> keys;
  if (const auto* order = usable_source_order(object)) {
    keys.reserve(order->size());
    for (const std::string& key : *order) keys.push_back(key);
  } else {
    keys.reserve(object.size());
    for (const Member& member : object) keys.push_back(member.key);
  }
  return keys;
}

// Gives the position of the tag in `names`, which callers use as the variant index. The names
// passed over are collected on the way, so by the time the search fails the list for the error
// message is complete.
template <class Names>
ReadResult<std::size_t> read_variant_identifier(const Value& tag, const Names& names) {
  if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
  std::vector<std::string_view> all;
  all.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == tag.as_string()) return i;
    all.push_back(names[i]);
  }
  return std::unexpected(unknown_variant(tag.as_string(), all));
}

// Builds the expectation for error messages, for example "unit variant
// ExternalVariableValue::Clear".
std::string unit_variant_expecting(const AdjacentlyTagged& spec, const AdjacentVariant& variant) {
  std::string text = "unit variant ";
  text += spec.enum_name;
  text += "::";
  text += variant.name;
  return text;
}

// Reads the content of a variant; `content` is null when the content key is absent.
ReadStatus read_adjacent_content(const AdjacentlyTagged& spec, std::size_t index, const Value* content,
                                 const std::function<ReadStatus(std::size_t, const Value&)>& read_content) {
  const AdjacentVariant& variant = spec.variants[index];
  if (!variant.has_content) {
    // For a variant without content, an absent content key and an explicit null mean the same.
    if (content == nullptr || content->is_null()) return {};
    return std::unexpected(invalid_type(*content, unit_variant_expecting(spec, variant)));
  }
  // Absent and null differ here: an absent key is an error at once, while a null goes to the
  // callback, which decides whether it accepts it.
  if (content == nullptr) return std::unexpected(missing_field(spec.content_key));
  return read_content(index, *content);
}

}  // namespace

std::string adjacently_tagged_expecting(std::string_view enum_name) {
  std::string text = "adjacently tagged enum ";
  text += enum_name;
  return text;
}

std::string internally_tagged_expecting(std::string_view enum_name) {
  std::string text = "internally tagged enum ";
  text += enum_name;
  return text;
}

// Returns the index into `spec.variants`. The callback runs before the checks for surplus elements
// or repeated keys, so it may have stored content when the read still fails:
// {"kind":"plain","value":"x","kind":"plain"} reads "x" and then reports a duplicate field.
// Callers should commit what the callback stored only on success.
ReadResult<std::size_t> read_adjacently_tagged(
    const Value& v, const AdjacentlyTagged& spec,
    const std::function<ReadStatus(std::size_t, const Value&)>& read_content) {
  // Same order as `spec.variants`, so a position found here also selects the variant there.
  std::vector<std::string_view> wires;
  wires.reserve(spec.variants.size());
  for (const auto& variant : spec.variants) wires.push_back(variant.wire);

  if (v.is_array()) {
    const Array& items = v.as_array();
    if (items.empty()) return std::unexpected(invalid_length(0, adjacently_tagged_expecting(spec.enum_name)));
    // The tag is read before the length is checked, so a one-element array with an unknown tag
    // reports the tag, not the length.
    auto index = read_variant_identifier(items[0], wires);
    if (!index) return index;
    // The array form needs its second element even for a variant without content: ["clear"] fails
    // with length 1, whereas the object {"operation":"clear"} is accepted.
    if (items.size() < 2) return std::unexpected(invalid_length(1, adjacently_tagged_expecting(spec.enum_name)));
    if (auto r = read_adjacent_content(spec, *index, &items[1], read_content); !r)
      return std::unexpected(std::move(r.error()));
    if (items.size() > 2) return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    return *index;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, adjacently_tagged_expecting(spec.enum_name)));

  const Object& object = v.as_object();
  const std::vector<std::string_view> keys = visiting_order(object);
  std::size_t at = 0;
  // The next key that is the tag or the content; other keys are skipped.
  auto next_relevant = [&]() -> std::optional<std::string_view> {
    // `at` lives outside the lambda, so each call resumes after the key last returned; the first,
    // second and rest checks depend on that.
    while (at < keys.size()) {
      std::string_view key = keys[at++];
      if (key == spec.tag_key || key == spec.content_key) return key;
    }
    return std::nullopt;
  };
  // After the tag and the content: any further tag or content key is a repeat.
  auto check_rest = [&]() -> ReadStatus {
    if (auto key = next_relevant()) return std::unexpected(duplicate_field(*key));
    return {};
  };

  auto first = next_relevant();
  if (!first) return std::unexpected(missing_field(spec.tag_key));
  if (*first == spec.tag_key) {
    // The dereference holds because the visiting order names only keys present in the object.
    auto index = read_variant_identifier(*object.find(spec.tag_key), wires);
    if (!index) return index;
    auto second = next_relevant();
    // Only the tag is there. The null pointer tells the content reader that the key is absent,
    // which a variant with content refuses.
    if (!second) {
      if (auto r = read_adjacent_content(spec, *index, nullptr, read_content); !r)
        return std::unexpected(std::move(r.error()));
      return *index;
    }
    if (*second == spec.tag_key) return std::unexpected(duplicate_field(spec.tag_key));
    if (auto r = read_adjacent_content(spec, *index, object.find(spec.content_key), read_content); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = check_rest(); !r) return std::unexpected(std::move(r.error()));
    return *index;
  }
  // The content came first; it is interpreted once the tag is known.
  auto second = next_relevant();
  if (!second) return std::unexpected(missing_field(spec.tag_key));
  // A repeated content key is reported before the tag is even looked at.
  if (*second == spec.content_key) return std::unexpected(duplicate_field(spec.content_key));
  auto index = read_variant_identifier(*object.find(spec.tag_key), wires);
  if (!index) return index;
  if (auto r = read_adjacent_content(spec, *index, object.find(spec.content_key), read_content); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = check_rest(); !r) return std::unexpected(std::move(r.error()));
  return *index;
}

// Splits the value into the variant index and a body without the tag; the body is a copy, and `v`
// stays unchanged. The array ["t", 1, 2] gives the index of "t" and the body [1, 2].
ReadResult<InternalBody> read_internally_tagged(const Value& v, const InternallyTagged& spec) {
  if (v.is_array()) {
    const Array& items = v.as_array();
    if (items.empty()) return std::unexpected(missing_field(spec.tag_key));
    auto index = read_variant_identifier(items[0], spec.variants);
    if (!index) return std::unexpected(std::move(index.error()));
    InternalBody out{*index, Value::array()};
    // The subtraction can't wrap, since an empty array has already returned.
    out.body.as_array().reserve(items.size() - 1);
    for (std::size_t i = 1; i < items.size(); ++i) out.body.push_back(items[i]);
    return out;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, internally_tagged_expecting(spec.enum_name)));

  const Object& object = v.as_object();
  std::optional<std::size_t> index;
  for (std::string_view key : visiting_order(object)) {
    if (key != spec.tag_key) continue;
    // The loop runs on after the tag is found, so that a second one is caught.
    if (index) return std::unexpected(duplicate_field(spec.tag_key));
    auto found = read_variant_identifier(*object.find(spec.tag_key), spec.variants);
    if (!found) return std::unexpected(std::move(found.error()));
    index = *found;
  }
  if (!index) return std::unexpected(missing_field(spec.tag_key));

  // The body gets the same kind of object as the source, so members inserted in iteration order
  // keep their arrangement.
  InternalBody out{*index, object.ordered() ? Value::ordered_object() : Value::object()};
  Object& body = out.body.as_object();
  for (const Member& member : object) {
    if (member.key != spec.tag_key) body.insert(member.key, member.value);
  }
  // The text order moves along without the tag, repeats included: t, a, a becomes a, a. A later
  // reader of the body can thus still detect that `a` was repeated.
  if (const auto* order = usable_source_order(object)) {
    std::vector<std::string> keys;
    keys.reserve(order->size());
    for (const std::string& key : *order)
      if (key != spec.tag_key) keys.push_back(key);
    body.set_source_order(std::move(keys));
  }
  return out;
}

// Parses with the source order kept, which the duplicate checks above rely on. A syntax error is
// turned into an `Error` whose text carries the line and column.
ReadResult<Value> parse_for_record(std::string_view text) {
  ParseOptions options;
  options.keep_source_order = true;
  auto parsed = parse(text, options);
  if (!parsed) return std::unexpected(Error{parsed.error().to_string()});
  return std::move(*parsed);
}

}  // namespace ostrel::core::json::tagged
