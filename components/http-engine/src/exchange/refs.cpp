/*
 * Follows "$ref" chains inside one parsed JSON document and hands back references into it.
 * resolve() steps from one reference object to the next, target() turns each reference text into a
 * lookup, and evaluate_pointer() descends from the root token by token. Outcomes are stored under
 * the address of each reference object, so the document must stay alive and in place while a
 * References is in use. unresolved() reads only these stored failures, so it has an answer only
 * after resolve() has met the object.
 */
#include "exchange/refs.hpp"

#include <unordered_set>
#include <vector>

#include "core_names.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/url.hpp"

namespace ostrel::http::openapi_import {

namespace {

const std::string* reference_text(const json::Value& v) {
  if (!v.is_object()) return nullptr;
  const json::Value* ref = v.find("$ref");
  return ref != nullptr && ref->is_string() ? &ref->as_string() : nullptr;
}

// "~1" is '/', "~0" is '~'; any other '~' makes the token malformed.
std::optional<std::string> unescape_token(std::string_view token) {
  // A single pass from left to right, so the result of one escape is not read again: "~01" gives
  // "~1", not "/".
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 == token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return std::nullopt;
    out += token[i + 1] == '0' ? '~' : '/';
    ++i;
  }
  return out;
}

std::optional<std::size_t> array_index(std::string_view token) {
  // Nine digits at most keep the index at or below 999999999, so the sum below cannot overflow
  // even a 32-bit size_t. "0" is an index; "01", "-" and "" are not.
  if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

const json::Value* evaluate_pointer(const json::Value& root, std::string_view pointer) {
  const json::Value* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  while (true) {
    // "/a/0" gives "a", then "0", which has no slash after it and so ends the walk. A trailing
    // slash leaves one more token, an empty one, which on an object looks up the member with the
    // empty name.
    const std::size_t slash = pointer.find('/');
    std::optional<std::string> token = unescape_token(pointer.substr(0, slash));
    if (!token) return nullptr;
    if (at->is_object()) {
      at = at->find(*token);
    } else if (at->is_array()) {
      std::optional<std::size_t> i = array_index(*token);
      at = i && *i < at->as_array().size() ? &at->as_array()[*i] : nullptr;
    } else {
      at = nullptr;
    }
    if (at == nullptr) return nullptr;
    if (slash == std::string_view::npos) return at;
    pointer.remove_prefix(slash + 1);
  }
}

const json::Value* References::target(std::string_view reference, Failure& failure) {
  if (!reference.starts_with('#')) {
    warnings_.emplace("externalReference");
    failure = Failure::External;
    return nullptr;
  }
  // Decoding runs before the split into tokens, so "%2F" separates tokens just as "/" does; a
  // slash inside a key has to be written "~1".
  const json::Value* at = evaluate_pointer(document_, core::url::percent_decode(reference.substr(1)));
  if (at == nullptr) failure = Failure::Missing;
  return at;
}

std::optional<std::string> References::unresolved(const json::Value& value, std::string_view what) const {
  const std::string* ref = reference_text(value);
  if (ref == nullptr) return std::nullopt;
  auto it = failures_.find(&value);
  if (it == failures_.end()) return std::nullopt;
  const std::string shown = "\"" + std::string(core::text::truncate_chars(*ref, 80)) + "\"";
  const std::string head = "collection import " + std::string(what) + " reference " + shown;
  switch (it->second) {
    case Failure::External:
      return head + " points outside the document; only references inside the document (\"#/...\") are read";
    case Failure::Cycle:
      return head + " leads back to itself";
    case Failure::Missing:
      return head + " names nothing in the document";
  }
  return std::nullopt;
}

const json::Value& References::resolve(const json::Value& value) {
  if (reference_text(value) == nullptr) return value;
  if (auto it = resolved_.find(&value); it != resolved_.end()) return *it->second;
  // Walk the chain, remembering its reference objects; every one of them resolves to where
  // the chain ends (or to itself when it does not end in a value).
  std::vector<const json::Value*> chain;
  std::unordered_set<const json::Value*> on_chain;
  const json::Value* at = &value;
  const json::Value* end = nullptr;
  Failure failure = Failure::Missing;
  while (const std::string* ref = reference_text(*at)) {
    if (auto it = resolved_.find(at); it != resolved_.end()) {
      // An entry that maps to itself marks a reference that did not resolve; the new chain then
      // fails too and takes over the stored reason.
      end = it->second == at ? nullptr : it->second;
      if (auto f = failures_.find(at); f != failures_.end()) failure = f->second;
      break;
    }
    // For A → B → A the third round meets A again: the chain holds A and B, and both end up mapped
    // to themselves with Cycle.
    if (!on_chain.insert(at).second) {
      warnings_.emplace("referenceCycle");
      failure = Failure::Cycle;
      break;
    }
    chain.push_back(at);
    const json::Value* next = target(*ref, failure);
    if (next == nullptr) break;
    at = next;
    if (reference_text(*at) == nullptr) end = at;
  }
  for (const json::Value* link : chain) {
    resolved_[link] = end != nullptr ? end : link;
    if (end == nullptr) failures_[link] = failure;
  }
  return *resolved_[&value];
}

}  // namespace ostrel::http::openapi_import
