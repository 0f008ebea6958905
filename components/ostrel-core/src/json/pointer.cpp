#include "ostrel/core/json_pointer.hpp"

#include <cstddef>
#include <optional>

namespace ostrel::core::json {

namespace {

// The unescaped token, or nullopt for a "~" that is not "~0" or "~1".
std::optional<std::string> unescape(std::string_view raw) {
  std::string token;
  token.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      token += raw[i];
      continue;
    }
    if (i + 1 >= raw.size()) return std::nullopt;
    if (raw[i + 1] == '0') {
      token += '~';
    } else if (raw[i + 1] == '1') {
      token += '/';
    } else {
      return std::nullopt;
    }
    ++i;
  }
  return token;
}

std::optional<std::size_t> array_index(std::string_view token) {
  if (token.empty() || token.size() > 18 || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

}  // namespace

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

Value* resolve_pointer(Value& document, std::string_view pointer) {
  Value* current = &document;
  if (pointer.empty()) return current;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  while (true) {
    const std::size_t slash = pointer.find('/');
    auto token = unescape(pointer.substr(0, slash));
    if (!token) return nullptr;
    if (current->is_object()) {
      current = current->as_object().find(*token);
    } else if (current->is_array()) {
      auto index = array_index(*token);
      auto& items = current->as_array();
      current = index && *index < items.size() ? &items[*index] : nullptr;
    } else {
      return nullptr;
    }
    if (current == nullptr || slash == std::string_view::npos) return current;
    pointer.remove_prefix(slash + 1);
  }
}

const Value* resolve_pointer(const Value& document, std::string_view pointer) {
  return resolve_pointer(const_cast<Value&>(document), pointer);
}

}  // namespace ostrel::core::json
