// Postman Collection v2.1 import. Pure functions: no files, no database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/http/exchange.hpp"

namespace ostrel::http::postman {

using core::Result;
using core::Status;

// The Postman Collection v2.1 schema identifier.
inline constexpr std::string_view kSchemaV21 = "https://schema.getpostman.com/json/collection/v2.1.0/collection.json";

// Reads the document into a tree: folders "folder:N" numbered depth-first, requests with the
// auth and scripts in force copied in; names over kMaxNameChars are cut ("namesTruncated").
// Appends warning codes and the root variable keys. Validation "Postman collection exceeds
// limits" (a level entered deeper than 64, or more than 10000 items already read on entering
// a level), "Postman item must be an array", "invalid Postman request", "missing Postman
// request URL", each followed by the folder or request it is about.
Result<exchange::NormalizedCollection> decode(const core::json::Value& document, std::vector<std::string>& warnings,
                                              std::vector<std::string>& variables);

// A string unchanged; the string elements of an array joined with the separator; else "".
std::string structured_url(const core::json::Value& v, std::string_view separator);
// The script texts of the node's enabled `event` entries whose listen is exactly `phase`.
std::vector<std::string> events(const core::json::Value& node, std::string_view phase);
// Pair entries: key and value when strings (else ""), enabled unless disabled is true.
std::vector<core::models::KeyValue> pairs(const core::json::Value& v);
// The multipart part objects of a formdata list; "reselectFiles" per file entry.
core::json::Value body(const core::json::Value& formdata, std::vector<std::string>& warnings);
// The request auth JSON text of a Postman auth; "unsupportedAuth" for an unknown type.
std::string auth_json(const core::json::Value& auth, std::vector<std::string>& warnings);

}  // namespace ostrel::http::postman
