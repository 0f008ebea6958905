// The format readers behind exchange::decode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/http/exchange.hpp"

namespace ostrel::http::exchange {

// Parses JSON (nesting up to kMaxYamlDepth), else YAML; nullopt when neither reads.
std::optional<core::json::Value> parse_document(std::string_view text);

}  // namespace ostrel::http::exchange

namespace ostrel::http::postman {

// The Postman Collection v2.1 schema identifier.
inline constexpr std::string_view kSchemaV21 = "https://schema.getpostman.com/json/collection/v2.1.0/collection.json";

// Reads a Postman v2.1 document into a tree, adding warning codes and variable names.
core::Result<exchange::NormalizedCollection> decode(const core::json::Value& document,
                                                    std::vector<std::string>& warnings,
                                                    std::vector<std::string>& variables);

}  // namespace ostrel::http::postman

namespace ostrel::http::openapi_import {

// Reads an OpenAPI 3 description (JSON or YAML text) into a tree.
core::Result<exchange::NormalizedCollection> parse_import(std::string_view text);

}  // namespace ostrel::http::openapi_import
