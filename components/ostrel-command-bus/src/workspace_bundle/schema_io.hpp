// Texts and value trees of the bundle records.
//
// Layouts: compact (no white space) and pretty (two-space indentation, ": " after keys,
// "[]" and "{}" for empty containers, no final newline). Strings escape '"', '\\',
// \b \f \n \r \t and other characters below U+0020 as lower-case \u00xx; '/', DEL and
// non-ASCII characters are written raw.
//
// Readers of text or bytes take exactly one JSON value followed by white space only, with
// valid UTF-8, arrays and objects nested at most 127 levels (the root counted), and every
// key checked for repeats. A fault of the JSON text carries " at line L column C"; a fault
// of a record names the field ("missing field `id`"). The bundle module's callers show
// neither: they report WORKSPACE_BUNDLE_INVALID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/json.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::schema {

enum class Layout : std::uint8_t { Compact, Pretty };

// Appends a value in a layout; `depth` is the nesting level at which it stands (pretty only).
void write_value(std::string& out, const json::Value& v, Layout layout, std::size_t depth = 0);

template <class R>
void write_record(std::string& out, const R& record, Layout layout, std::size_t depth = 0) {
  write_value(out, to_json(record), layout, depth);
}

// Appends the bundle: keys 1 to 14 always, localPaths, credentialRequirements and
// apiTemplates only when their list is not empty. Does not fail.
void write_bundle(std::string& out, const WorkspaceBundle& bundle, Layout layout, std::size_t depth = 0);
// The plain bundle file's text.
std::string to_pretty_text(const WorkspaceBundle& bundle);
std::string to_compact_text(const WorkspaceBundle& bundle);

// Options of every bundle document read: repeated keys kept for the readers, 127 levels.
json::ParseOptions document_options();

// Parses a whole document (text or UTF-8 bytes); faults of the JSON text come with their
// position.
json::ReadResult<json::Value> parse_document(std::string_view text);

// Reads one record (or list of records) that is the whole document.
template <class R>
json::ReadResult<R> read_text(std::string_view text) {
  auto parsed = parse_document(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return json::read_as<R>(*parsed);
}

// The value-tree form: the written object with its members in ascending byte order of the
// keys, optional values present as null, configJson as the value it holds and authJson /
// settingsJson as strings.
template <class R>
json::Value to_value(const R& record) {
  return to_json(record).sorted();
}

// Reads a record back from a value (object or array form). A value tree cannot repeat a key.
template <class R>
json::ReadResult<R> read_value(const json::Value& v) {
  return json::read_as<R>(v);
}

// The compact text of a flow record, keys in table order.
void write_flow_compact(std::string& out, const FlowRecord& record);

}  // namespace ostrel::bus::workspace_bundle::schema
