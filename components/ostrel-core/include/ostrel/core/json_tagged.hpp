// Readers of tagged enums on top of the JSON module.
//
// Adjacently tagged: {"<tag>":"<variant>","<content>":...}, the two keys in either order,
// other keys skipped; or the array ["<variant>", <content>].
// Internally tagged: {"<tag>":"<variant>", ...the variant's own keys...}; or the array
// ["<variant>", ...the variant's field values...].
//
// Members are visited in text order when the object was parsed with
// ParseOptions::keep_source_order (a repeated tag or content key is then a duplicate field),
// else in the object's own order.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::core::json::tagged {

struct AdjacentVariant {
  std::string_view wire;  // the tag text
  std::string_view name;  // the variant's type name, used in "unit variant <Enum>::<name>"
  bool has_content = false;
};

struct AdjacentlyTagged {
  std::string_view enum_name;
  std::string_view tag_key;
  std::string_view content_key;
  std::span<const AdjacentVariant> variants;
};

// "adjacently tagged enum <name>"
std::string adjacently_tagged_expecting(std::string_view enum_name);

// Reads the tag and returns the variant's index. For a variant with content,
// `read_content(index, content)` is called exactly once with its content value; a missing
// content is "missing field `<content>`". A variant without content accepts a missing or
// null content; anything else is "invalid type: ..., expected unit variant <Enum>::<name>".
// Errors: a non-object, non-array input is an invalid type expecting
// "adjacently tagged enum <Enum>"; a non-string tag expects "variant identifier"; an unknown
// tag is "unknown variant"; no tag is "missing field `<tag>`"; an array of fewer than two
// elements is "invalid length N, expected adjacently tagged enum <Enum>" and one of more is
// "invalid length N, expected fewer elements in array".
ReadResult<std::size_t> read_adjacently_tagged(
    const Value& v, const AdjacentlyTagged& spec,
    const std::function<ReadStatus(std::size_t, const Value&)>& read_content);

struct InternallyTagged {
  std::string_view enum_name;
  std::string_view tag_key;
  std::span<const std::string_view> variants;  // tag texts
};

struct InternalBody {
  std::size_t variant = 0;
  // An object holding the members other than the tag (text order kept when known), or an
  // array of the elements after the tag.
  Value body;
};

// "internally tagged enum <name>"
std::string internally_tagged_expecting(std::string_view enum_name);

// Finds the tag (anywhere among the members, or the first element of an array) and returns
// the variant with the rest of the input, which the caller reads as the variant's fields.
// Errors: a non-object, non-array input is an invalid type expecting
// "internally tagged enum <Enum>"; a repeated tag is "duplicate field `<tag>`"; a
// non-string tag expects "variant identifier"; an unknown tag is "unknown variant"; a
// missing tag (an empty array included) is "missing field `<tag>`".
ReadResult<InternalBody> read_internally_tagged(const Value& v, const InternallyTagged& spec);

// Parses JSON text keeping each object's key order, so record readers can report
// duplicate fields; a malformed text fails with the parser's message and position.
ReadResult<Value> parse_for_record(std::string_view text);

}  // namespace ostrel::core::json::tagged
