// Small builders of the tools' JSON Schema objects.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "ostrel/core/json.hpp"

namespace ostrel::mcp::schema {

namespace json = core::json;

inline json::Value typed(std::string_view type) {
  json::Value v = json::Value::object();
  v.insert("type", type);
  return v;
}

inline json::Value string_enum(std::initializer_list<std::string_view> values) {
  json::Value v = typed("string");
  json::Value list = json::Value::array();
  for (auto s : values) list.push_back(s);
  v.insert("enum", std::move(list));
  return v;
}

inline json::Value string_const(std::string_view value) {
  json::Value v = typed("string");
  v.insert("const", value);
  return v;
}

inline json::Value nullable_string() {
  json::Value v = json::Value::object();
  v.insert("type", json::Array{"string", "null"});
  return v;
}

inline json::Value count() {
  json::Value v = typed("integer");
  v.insert("minimum", 0);
  return v;
}

inline json::Value array_of(json::Value items) {
  json::Value v = typed("array");
  v.insert("items", std::move(items));
  return v;
}

// {"type":"object","properties":{...},"additionalProperties":false[,"required":[...]]};
// `required` is written only when given.
inline json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> properties,
                          std::initializer_list<std::string_view> required = {}, bool closed = true) {
  json::Value props = json::Value::object();
  for (const auto& [k, v] : properties) props.insert(std::string(k), v);
  json::Value v = typed("object");
  v.insert("properties", std::move(props));
  if (closed) v.insert("additionalProperties", false);
  if (required.size() > 0) {
    json::Value list = json::Value::array();
    for (auto r : required) list.push_back(r);
    v.insert("required", std::move(list));
  }
  return v;
}

inline json::Value with(json::Value v, std::string_view key, json::Value value) {
  v.insert(std::string(key), std::move(value));
  return v;
}

}  // namespace ostrel::mcp::schema
