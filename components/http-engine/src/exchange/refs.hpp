// References ("$ref") inside one OpenAPI document.
//
// Only same-document references ("#" followed by a JSON pointer, percent-encoded as a URI
// fragment) are followed, and only at the places the OpenAPI reader asks for. Nothing is
// copied: a reference resolves to the value it points at inside the document, so a document
// full of references costs no more memory than its text. Chains are followed to their end and
// each reference object is resolved at most once per document.
//
// A reference that is not resolved leaves the reference object itself in place (the reader
// then reads it like any other object):
// - a reference to another file or a URL is never fetched and adds "externalReference";
// - a chain that comes back to a reference already on it adds "referenceCycle";
// - a pointer that names nothing in the document adds nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ostrel/core/json.hpp"

namespace ostrel::http::openapi_import {

class References {
 public:
  explicit References(const core::json::Value& document) : document_(document) {}

  // `value` itself unless it is an object whose "$ref" member is a string; then the value at
  // the end of its chain of references, or `value` when the chain does not resolve.
  const core::json::Value& resolve(const core::json::Value& value);
  const core::json::Value* resolve(const core::json::Value* value) {
    return value == nullptr ? nullptr : &resolve(*value);
  }

  // For a value that resolve() left as an unresolved reference object: the refusal of a
  // reader that needs what it names, the value being `what` ("parameter", "request body").
  // nullopt for any other value.
  std::optional<std::string> unresolved(const core::json::Value& value, std::string_view what) const;

  // Warning codes met so far, each once.
  const std::set<std::string, std::less<>>& warnings() const { return warnings_; }

 private:
  enum class Failure : std::uint8_t { External, Cycle, Missing };

  // The target of one reference text, or nullptr with the failure set (and its warning added)
  // when it has none.
  const core::json::Value* target(std::string_view reference, Failure& failure);

  const core::json::Value& document_;
  std::unordered_map<const core::json::Value*, const core::json::Value*> resolved_;
  // The reference objects of chains that did not resolve, with the reason.
  std::unordered_map<const core::json::Value*, Failure> failures_;
  std::set<std::string, std::less<>> warnings_;
};

// The value a JSON pointer ("" or "/a/b~1c/0") names inside `root`; nullptr when it names
// nothing or is malformed.
const core::json::Value* evaluate_pointer(const core::json::Value& root, std::string_view pointer);

}  // namespace ostrel::http::openapi_import
