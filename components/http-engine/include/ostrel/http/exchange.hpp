// Collection exchange: the normalised collection tree every import produces, the native
// collection document ({"format": "ostrel.collection", "version": 1, "collection": ...}) and
// the import decoder that recognises a file's format, reads it into the tree and checks it.
//
// Everything here is pure: no files, no database, no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/shared_fields.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::http::exchange {

using core::Result;
using core::Status;
using core::models::KeyValue;

#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_folder.def", exchange, NormalizedFolder, core::record::Forms::Json
#define OSTREL_ENTITY_RECORD_THEN .with_read_options({.allow_array = false, .deny_unknown = true})
#include "ostrel/core/entity_record.inc"

// A request has no id of its own; it names its folder by the folder's source id.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_request.def", exchange, NormalizedRequest, core::record::Forms::Json
#define OSTREL_ENTITY_RECORD_THEN .with_read_options({.allow_array = false, .deny_unknown = true})
#include "ostrel/core/entity_record.inc"

// Flat lists of every folder and request at any depth, linked by source ids. The types do not
// keep the tree sound; validate() does.
#define OSTREL_ENTITY_RECORD \
  "ostrel/core/entities/api_collection.def", exchange, NormalizedCollection, core::record::Forms::Json
#define OSTREL_ENTITY_RECORD_THEN .with_read_options({.allow_array = false, .deny_unknown = true})
#include "ostrel/core/entity_record.inc"

// JSON forms: camelCase keys, every member written (null for an absent optional), objects in
// key order. Never fails.
core::json::Value to_json(const NormalizedFolder& f);
core::json::Value to_json(const NormalizedRequest& r);
core::json::Value to_json(const NormalizedCollection& c);

// Record readers: a missing required member, a repeated member (when the value kept its
// source order), a member not listed, a wrong JSON type and an integer with a fraction,
// exponent or outside the signed 64-bit range all fail. Optional members may be absent or
// null. Pair objects ignore keys they do not know.
core::json::ReadStatus from_json(const core::json::Value& v, NormalizedFolder& out);
core::json::ReadStatus from_json(const core::json::Value& v, NormalizedRequest& out);
core::json::ReadStatus from_json(const core::json::Value& v, NormalizedCollection& out);

inline constexpr std::string_view kNativeFormat = "ostrel.collection";

// The native document as two-space indented JSON, no line break after the final brace.
// Serialization error only if rendering fails, which a tree built in memory never does.
Result<std::string> write_native_document(const NormalizedCollection& collection);

// ---------------------------------------------------------------- import decoding

inline constexpr std::size_t kMaxImportBytes = 10485760;
inline constexpr std::size_t kMaxImportItems = 10000;
// The text of the requests one import may make (URLs, pairs, bodies, auth, settings and
// scripts together): an OpenAPI description that refers to one example from many operations
// copies it into each, so the requests can outgrow the file by far.
inline constexpr std::size_t kMaxImportRequestBytes = std::size_t{64} << 20;
// A folder may have at most this many ancestors plus itself in its chain.
inline constexpr std::size_t kMaxFolderChain = 64;
// Collection, folder and request names, in Unicode scalar values of the trimmed name.
inline constexpr std::size_t kMaxNameChars = 120;

struct DecodedImport {
  NormalizedCollection collection;
  core::models::CollectionImportPreview preview;
};

// Parses the text as JSON, else as YAML, recognises the native document, a Postman v2.1
// collection or an OpenAPI 3 description (first match in that order), reads it into a tree,
// validates it and fills the preview (targetName = name, conflict false, warnings sorted and
// unique). OpenAPI references are followed inside the document only: one to another file or
// a URL adds "externalReference", a cycle "referenceCycle"; neither fails the import.
// Validation errors: "collection import file is too large" (over kMaxImportBytes,
// checked before parsing), "collection import must be valid JSON or YAML",
// "unsupported collection format or version" (for a Swagger 2.0 file or a Postman collection
// of another version, followed by a sentence that names the formats read),
// "unknown Ostrel Collection v1 fields", "invalid Ostrel Collection v1"; validate()'s
// failures and the readers' pass unchanged.
Result<DecodedImport> decode(std::string_view text);

// Checks a tree and adds warning codes ("scriptCompatibility", "unsupportedScriptApi",
// "reselectFiles") to `warnings`; the first failure ends it, its message followed by the
// item it is about (' (folder "A / B")', ' (request "A / Get")', ' (collection "C")'). Names count Unicode scalar
// values of the trimmed name (at most 120) and must not be blank; folders plus requests at most kMaxImportItems; folder
// source ids unique and non-empty; parents exist; no folder cycle and chains of at most kMaxFolderChain folders;
// methods, settings (timeoutMs at most 2^53-1), auth JSON, scripts and multipart definitions as the store checks them.
Status validate(const NormalizedCollection& collection, std::vector<std::string>& warnings);

}  // namespace ostrel::http::exchange

namespace ostrel::http::openapi_import {

// A validation error carrying the message.
core::AppError import_validation(std::string message);

}  // namespace ostrel::http::openapi_import
