// The format readers behind exchange::decode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exchange/postman.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/http/exchange.hpp"

namespace ostrel::http::exchange {

// Parses JSON (nesting up to kMaxImportDepth), else YAML; nullopt when neither reads. With
// keep_source_order the JSON objects keep their source order (YAML objects always do), which
// the record readers need to refuse repeated members.
std::optional<core::json::Value> parse_document(std::string_view text, bool keep_source_order = true);

// ' (folder "A / B")': the kind and the path of names of the item that a refusal is about,
// for the end of its message; long names are cut, and only the last levels of a deep path
// are shown.
std::string naming(std::string_view kind, const std::vector<std::string>& path);

// The error with the naming appended to its message (validation and serialization errors;
// others are returned unchanged).
core::AppError about_item(const core::AppError& error, std::string_view naming);

}  // namespace ostrel::http::exchange

namespace ostrel::http::openapi_import {

// Reads an OpenAPI 3 description (JSON or YAML text) into a tree. Same-document references
// are followed where the description may use them (path items, parameters, schemas, request
// bodies, examples, security schemes); the codes of references left unresolved are appended
// to `warnings` on success.
core::Result<exchange::NormalizedCollection> parse_import(std::string_view text, std::vector<std::string>& warnings);
// The same over the parsed document.
core::Result<exchange::NormalizedCollection> parse_import_document(const core::json::Value& document,
                                                                   std::vector<std::string>& warnings);

}  // namespace ostrel::http::openapi_import
