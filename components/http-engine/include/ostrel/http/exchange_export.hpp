// Collection export to the native document and to Postman Collection v2.1: the stored
// collection becomes a normalised tree with every secret value removed, then one of the two
// documents. Also the file-name stem shared by every collection export.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/http/exchange.hpp"

namespace ostrel::http {
class ApiClientService;
}

namespace ostrel::http::exchange {

// A value an export left out: the request it belongs to (its name), the part of the request
// ("url", "header", "query", "body", "auth", "settings", "pre-request script",
// "post-response script", "response", "environment") and the name or form it stood under.
struct BlankedPlace {
  std::string request;
  std::string part;
  std::string name;

  friend bool operator==(const BlankedPlace&, const BlankedPlace&) = default;
};

// The text of an export file with the name and media type offered for it, and every value
// the export left out, in request order.
struct ExportedDocument {
  std::string content;
  std::string file_name;
  std::string media_type;
  // Sentences about what the file holds in another form than the collection, one per place.
  std::vector<std::string> warnings;
  std::vector<BlankedPlace> blanked = {};

  friend bool operator==(const ExportedDocument&, const ExportedDocument&) = default;
};

// A value survives only when it is exactly "{{" + one or more of [A-Za-z0-9_.-] + "}}";
// anything else becomes "".
std::string redact(std::string_view value);
// In place: strings through redact(); object members named exactly "key", "type", "addTo" or
// "username" stay; other string members through redact(); other values recurse; null,
// booleans and numbers stay.
void redact_auth(core::json::Value& value);
// A header or query key whose value is removed from an exchange file: a secret name by the
// one rule of ostrel/core/secret_rules.hpp (a weak "key" is left to its value).
bool exchange_sensitive_pair(std::string_view key);

// A saved request's columns with the secrets that every export leaves out blanked by the
// rules of ostrel/core/secret_rules.hpp: the URL's userinfo and secret query values; header
// and query rows, the body (JSON, rows and text), the settings members by place and form; the
// scripts as code. Each blank is appended to `blanked` under the request's name; the string
// members of the auth that the formats leave out are counted there too (part "auth"). A
// column with nothing to blank keeps its text.
void redact_saved_request(core::models::ApiSavedRequest& request, std::vector<BlankedPlace>* blanked);

// One saved request as it leaves in an exchange file: the store's export sanitiser, then the
// pair rule on headers and query, the auth rule (written back compact, keys sorted), the URL
// and body snapshots, after redact_saved_request (a text without a secret stays byte for byte). Serialization when the
// header, query or auth JSON does not read; the multipart check's Validation for a bad multipart definition.
core::Result<NormalizedRequest> safe_request(const core::models::ApiSavedRequest& request,
                                             std::vector<BlankedPlace>* blanked = nullptr);

// The stem of an export file name, never empty: trimmed; each run of control characters,
// white space and " * / : < > ? \ | becomes one "-" (none at the start); at most 100
// characters; then " ", "." and "-" trimmed from both ends; "collection" for an empty result
// or a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, ASCII case ignored).
std::string sanitize_file_name(std::string_view name);

// The collection's tree for an exchange file: live folders in the store's order, the live
// requests of the collection through safe_request in the store's order. Validation "workspace
// id cannot be empty"; NotFound "api collection"; the store's and safe_request's failures.
core::Result<NormalizedCollection> export_tree(const ApiClientService& service, std::string_view workspace_id,
                                               std::string_view collection_id,
                                               std::vector<BlankedPlace>* blanked = nullptr);

// The native ("ostrel") or Postman ("postman") document as two-space indented JSON, named
// "<stem>.ostrel.json" or "<stem>.postman_collection.json", media type "application/json".
// Validation "invalid exchange export format" for the OpenAPI formats.
core::Result<ExportedDocument> export_collection_exchange(const ApiClientService& service,
                                                          std::string_view workspace_id, std::string_view collection_id,
                                                          core::models::ApiCollectionExportFormat format);

}  // namespace ostrel::http::exchange

namespace ostrel::http::postman {

// The tree as a Postman Collection v2.1 document (objects in key order). Items of one parent
// are sorted stably by sortOrder, folders before requests on ties; items whose parent names no
// folder, and folders met again on a parent cycle, are left out. A form-urlencoded body that
// is not a list of fields is written as raw text with a sentence naming the request in
// `warnings`. Serialization when a request's auth JSON, settings JSON or multipart body does
// not read.
core::Result<core::json::Value> encode(const exchange::NormalizedCollection& collection,
                                       std::vector<std::string>* warnings = nullptr);

}  // namespace ostrel::http::postman
