#include "ostrel/core/models/request_auth.hpp"

#include <algorithm>
#include <array>

#include "ostrel/core/json.hpp"
#include "ostrel/core/redaction.hpp"

namespace ostrel::core::models {

bool known_auth_type(std::string_view type) {
  static constexpr std::array<std::string_view, 4> kKnown{"none", "basic", "bearer", "api-key"};
  return std::find(kKnown.begin(), kKnown.end(), type) != kKnown.end();
}

std::optional<std::string> request_auth_problem(std::string_view auth_json) {
  if (auth_json == redaction::kRedacted) return std::nullopt;
  auto parsed = json::parse(auth_json);
  if (!parsed || !parsed->is_object()) return std::string("request auth must be a JSON object");
  const json::Value* type = parsed->find("type");
  if (type == nullptr) return std::nullopt;
  if (!type->is_string()) return std::string("request auth type must be a string");
  if (known_auth_type(type->as_string())) return std::nullopt;
  return "unsupported request auth type: " + type->as_string();
}

}  // namespace ostrel::core::models
