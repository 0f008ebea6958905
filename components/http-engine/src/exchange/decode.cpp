// exchange::decode and exchange::validate.
#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "core_names.hpp"
#include "exchange/readers.hpp"
#include "exchange/yaml_reader.hpp"
#include "ostrel/core/json_result.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/exchange.hpp"
#include "ostrel/http/helpers.hpp"
#include "ostrel/http/script_config.hpp"

namespace ostrel::http::openapi_import {

core::AppError import_validation(std::string message) { return core::AppError::validation(std::move(message)); }

}  // namespace ostrel::http::openapi_import

namespace ostrel::http::exchange {

using openapi_import::import_validation;

namespace {

// The largest timeout accepted, itself included; it equals 2^53 - 1.
constexpr std::uint64_t kMaxTimeoutMs = 9007199254740991ULL;

// These are matched as plain text, so a mention in a script's comment or string counts too. That
// is tolerable because a match adds a warning and refuses nothing. The open bracket in "require("
// keeps words such as "required" from matching.
constexpr std::array<std::string_view, 12> kUnsupportedScriptTexts = {
    "pm.sendRequest", "pm.collectionVariables", "pm.globals", "pm.cookies", "pm.vault",    "pm.execution",
    "pm.visualizer",  "pm.iterationData",       "require(",   "postman.",   "setTimeout(", "setInterval("};

// Trimming serves the check alone, and the name itself keeps its outer spaces. The limit counts
// characters, not bytes, so a name in a non-Latin script may be as long as an ASCII one.
bool valid_name(std::string_view name) {
  std::string_view trimmed = core::text::trim(name);
  return !trimmed.empty() && core::text::char_count(trimmed) <= kMaxNameChars;
}

bool has_unsupported_api(std::string_view script) {
  return std::ranges::any_of(kUnsupportedScriptTexts,
                             [&](std::string_view t) { return script.find(t) != std::string_view::npos; });
}

// Gives a parse failure the Serialization kind, one of the two to which about_item can add the
// item's name.
Result<json::Value> parse_json_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return core::fail(core::AppError::serialization(v.error().to_string()));
  return std::move(*v);
}

// The names of the folders above a parent id, top first; a cycle or a missing folder ends
// the walk.
std::vector<std::string> folder_path(const NormalizedCollection& c, const std::optional<std::string>& parent) {
  std::vector<std::string> names;
  std::set<std::string_view> visited;
  // A second visit to an id fails to insert and ends the walk. This matters because the path is
  // also built for error messages about hierarchies that were just found to be cyclic. For a
  // parent B inside A the loop collects B, A, and the reversal below gives A, B.
  for (const std::string* at = parent ? &*parent : nullptr; at != nullptr && visited.insert(*at).second;) {
    auto it = std::ranges::find(c.folders, *at, &NormalizedFolder::source_id);
    if (it == c.folders.end()) break;
    names.push_back(it->name);
    at = it->parent_source_id ? &*it->parent_source_id : nullptr;
  }
  std::ranges::reverse(names);
  return names;
}

// Adds the folder's own name directly instead of finding it by id, since the id may be the very
// thing that is empty or duplicated.
std::string naming_folder(const NormalizedCollection& c, const NormalizedFolder& f) {
  std::vector<std::string> path = folder_path(c, f.parent_source_id);
  path.push_back(f.name);
  return naming("folder", path);
}

std::unexpected<core::AppError> folder_failure(std::string_view message, const NormalizedCollection& c,
                                               const NormalizedFolder& f) {
  return core::fail(import_validation(std::string(message) + naming_folder(c, f)));
}

// Works in two passes. The first makes sure that ids are present and unique, so that in the second
// a lookup by id can mean one folder only. The second climbs from every folder to its top-level
// ancestor, and a failure names the folder where the climb began, not the one where it broke off.
Status validate_folders(const NormalizedCollection& c) {
  std::set<std::string_view> ids;
  for (const NormalizedFolder& f : c.folders) {
    if (f.source_id.empty() || !ids.insert(f.source_id).second || !valid_name(f.name)) {
      return folder_failure("invalid or duplicate folder", c, f);
    }
  }
  for (const NormalizedFolder& f : c.folders) {
    std::set<std::string_view> visited;
    std::string_view current = f.source_id;
    while (true) {
      if (!visited.insert(current).second) return folder_failure("cyclic or excessively deep folder hierarchy", c, f);
      auto it = std::ranges::find(c.folders, current, &NormalizedFolder::source_id);
      // The first lookup finds the starting folder itself, so a miss can only be a parent id that
      // no folder has.
      if (it == c.folders.end()) return folder_failure("unknown parent folder", c, f);
      if (!it->parent_source_id) break;
      // At this point visited counts the folder and the ancestors reached so far, and one more
      // parent is known to follow. With a limit of 3, a chain of three folders ends at the break
      // above, while a chain of four is refused here when visited holds 3.
      if (visited.size() > kMaxFolderChain - 1) {
        return folder_failure("cyclic or excessively deep folder hierarchy", c, f);
      }
      current = *it->parent_source_id;
    }
  }
  return {};
}

// A request holding a value an export left out ("<redacted>"), to be entered again.
bool holds_redacted_value(const NormalizedRequest& r) {
  using core::redaction::shows_redaction_mark;
  if (shows_redaction_mark(r.url) || shows_redaction_mark(r.auth_json) || shows_redaction_mark(r.settings_json)) {
    return true;
  }
  // Values are searched, names are not.
  for (const auto* list : {&r.headers, &r.query}) {
    if (std::ranges::any_of(*list, [](const KeyValue& kv) { return shows_redaction_mark(kv.value); })) return true;
  }
  for (const auto* text : {&r.body, &r.pre_request_script, &r.post_response_script}) {
    if (*text && shows_redaction_mark(**text)) return true;
  }
  return false;
}

// Checks one request against the folder ids already gathered. Its errors do not say which request
// failed; validate adds that. Warnings are short codes and may repeat from request to request,
// since decode removes the duplicates at the end.
Status validate_request(const NormalizedRequest& r, const std::set<std::string_view>& folder_ids,
                        std::vector<std::string>& warnings) {
  if ((r.parent_source_id && !folder_ids.contains(*r.parent_source_id)) || !valid_name(r.name)) {
    return core::fail(import_validation("invalid request name or parent"));
  }
  OSTREL_TRY(helpers::parse_method(r.method));
  OSTREL_TRY_ASSIGN(json::Value settings_value, parse_json_text(r.settings_json));
  // Reading the settings into their model refuses a field of the wrong type at import time. The
  // authentication text further down only has to parse as JSON; its shape is not examined in this
  // function.
  OSTREL_TRY_ASSIGN(auto settings, core::from_value<core::models::ApiRequestSettings>(settings_value));
  if (settings.timeout_ms && *settings.timeout_ms > kMaxTimeoutMs) {
    return core::fail(import_validation("invalid request timeout"));
  }
  OSTREL_TRY(parse_json_text(r.auth_json));
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  OSTREL_TRY(script_runtime::validate_script_config(view(r.pre_request_script), view(r.post_response_script),
                                                    r.script_schema_version));
  // A script that is present counts even when its text is empty.
  if (r.pre_request_script || r.post_response_script) warnings.emplace_back("scriptCompatibility");
  if (holds_redacted_value(r)) warnings.emplace_back("redactedValues");
  for (const auto* script : {&r.pre_request_script, &r.post_response_script}) {
    if (*script && has_unsupported_api(**script)) warnings.emplace_back("unsupportedScriptApi");
  }
  if (r.body_kind == "multipart-form-data") {
    OSTREL_TRY_ASSIGN(auto parts, core::models::parse_multipart_definition(view(r.body)));
    // The definition of a file part does not supply the local path: build_form takes it from the
    // request's file selections and refuses the form without one. The warning announces that the
    // files must be chosen again.
    if (std::ranges::any_of(parts, [](const auto& p) { return p.is_file(); })) {
      warnings.emplace_back("reselectFiles");
    }
  }
  return {};
}

// A skipping search: memchr-driven find slows down badly on long runs of the first letter.
bool contains(std::string_view text, std::string_view needle) {
  return std::search(text.begin(), text.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
         text.end();
}

// The string "1" does not count as version one, because the value must be a JSON number.
bool is_version_one(const json::Value* v) { return v != nullptr && v->is_number() && v->number_text() == "1"; }

// Where the folders and requests of a document may be named in a refusal.
constexpr std::size_t kNamedLevels = 6;
// The longest piece of a single name that is shown, in characters.
constexpr std::size_t kNamedChars = 40;

// The formats that decode reads, for the refusal of a format it recognises but does not read.
constexpr std::string_view kFormatsRead =
    "Ostrel reads Ostrel Collection v1, Postman Collection v2.1 and OpenAPI 3.x files, as JSON or YAML.";

constexpr std::array<std::string_view, 2> kPostmanSchemaPrefixes = {"https://schema.getpostman.com/json/collection/",
                                                                    "https://schema.postman.com/json/collection/"};

// The text after a Postman schema prefix, or nullopt for another identifier.
std::optional<std::string_view> postman_schema_rest(const json::Value* schema) {
  if (schema == nullptr || !schema->is_string()) return std::nullopt;
  std::string_view id = schema->as_string();
  for (std::string_view prefix : kPostmanSchemaPrefixes) {
    if (id.starts_with(prefix)) return id.substr(prefix.size());
  }
  return std::nullopt;
}

// A Postman Collection v2.1 schema identifier: the one we write, or v2.1.0 on either schema
// host as the schema file ("v2.1.0/collection.json") or its folder ("v2.1.0/", "v2.1.0"),
// each with or without an empty fragment ("#").
bool is_postman_v21(const json::Value* schema) {
  if (schema != nullptr && schema->is_string() && schema->as_string() == postman::kSchemaV21) return true;
  std::optional<std::string_view> rest = postman_schema_rest(schema);
  if (!rest) return false;
  // Drops one trailing "#", so "v2.1.0/collection.json#" compares equal to the last form below.
  // The comparison is exact, so "v2.1.1" does not pass and is left for other_postman_version to
  // report.
  if (rest->ends_with('#')) rest->remove_suffix(1);
  return *rest == "v2.1.0" || *rest == "v2.1.0/" || *rest == "v2.1.0/collection.json";
}

// "v2.0.0" of a Postman schema identifier other than v2.1's; nullopt for anything else.
std::optional<std::string> other_postman_version(const json::Value* schema) {
  // This function does not itself exclude v2.1.0, so callers must ask is_postman_v21 first, as
  // decode does.
  std::optional<std::string_view> rest = postman_schema_rest(schema);
  if (!rest) return std::nullopt;
  // Cuts at the first slash or fragment mark: "v2.0.0/collection.json" gives "v2.0.0". With
  // neither present, find_first_of returns npos and the whole rest is kept.
  std::string_view version = rest->substr(0, rest->find_first_of("/#"));
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

// The keys and indices of the containers open where a JSON text first nests deeper than
// `limit` levels (the text is read only as far as that).
std::vector<std::string> json_place_too_deep(std::string_view text, std::size_t limit) {
  struct Open {
    bool object;
    std::string key;
    std::size_t index = 0;
  };
  // The stack of containers open at the current character. With a limit of 2, the text {"a":[5,{
  // pushes the object under key "a", then the array, whose index the comma raises to 1; the next
  // brace would be a third level, so the result is "a", "1".
  std::vector<Open> open;
  std::string last_string;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::string value;
      // Strings are consumed whole, so brackets, colons and commas inside them do not count as
      // structure. A backslash only protects the character after it, which keeps \" from ending
      // the string; escapes are not decoded, so \n leaves a plain "n" in the shown key.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      last_string = std::move(value);
    } else if (c == ':' && !open.empty() && open.back().object) {
      // The string read last before a colon is the key. String values overwrite last_string too,
      // but the next member's key replaces them before its own colon comes.
      open.back().key = last_string;
    } else if (c == ',' && !open.empty() && !open.back().object) {
      ++open.back().index;
    } else if (c == '{' || c == '[') {
      if (open.size() >= limit) {
        std::vector<std::string> place;
        for (const Open& o : open) place.push_back(o.object ? o.key : std::to_string(o.index));
        return place;
      }
      open.push_back({c == '{', {}, 0});
    } else if ((c == '}' || c == ']') && !open.empty()) {
      open.pop_back();
    }
  }
  return {};
}

// Where in the document a place is: the operation or path of "paths", else its first
// members ("components / schemas / Pet / …"); empty when no member names it.
std::string place_text(const std::vector<std::string>& place) {
  static constexpr std::array<std::string_view, 8> kMethods = {"get",     "put",  "post",  "delete",
                                                               "options", "head", "patch", "trace"};
  // The place "paths", "/pets", "get" gives operation "GET /pets", while "paths", "/pets",
  // "parameters" gives path "/pets", because its third entry is not an HTTP method.
  if (place.size() >= 2 && place[0] == "paths") {
    if (place.size() >= 3 && std::ranges::find(kMethods, place[2]) != kMethods.end()) {
      return "operation \"" + core::text::ascii_upper(place[2]) + " " +
             std::string(core::text::truncate_chars(place[1], kNamedChars)) + "\"";
    }
    return "path \"" + std::string(core::text::truncate_chars(place[1], kNamedChars)) + "\"";
  }
  // A place made of array indices alone, such as "0", "3", would tell the reader nothing, so it
  // yields no text. An empty key still counts as a name and needs its own test, because
  // find_first_not_of returns npos for it.
  const bool named = std::ranges::any_of(
      place, [](const std::string& p) { return p.empty() || p.find_first_not_of("0123456789") != std::string::npos; });
  if (!named) return {};
  constexpr std::size_t kShown = 4;
  std::string shown;
  for (std::size_t i = 0; i < place.size() && i < kShown; ++i) {
    if (!shown.empty()) shown += " / ";
    shown += core::text::truncate_chars(place[i], kNamedChars);
  }
  if (place.size() > kShown) shown += " / \u2026";
  return "at \"" + shown + "\"";
}

// The refusal of a text that neither parser reads, with the cause when it is the nesting
// limit (and where it was met) or the budget of YAML alias copies.
std::string unreadable_message(std::string_view text) {
  std::string message = "collection import must be valid JSON or YAML";
  const std::string limit = ": arrays and objects nest deeper than " + std::to_string(kMaxImportDepth) + " levels";
  auto as_json = json::parse(text, {.max_depth = kMaxImportDepth});
  // Recognises the cause by the parser's exact wording, so a change to that message would lose the
  // line and column given here.
  if (!as_json && as_json.error().message == "recursion limit exceeded") {
    const std::string place = place_text(json_place_too_deep(text, kMaxImportDepth));
    return message + limit + " (" + (place.empty() ? "" : place + ", ") + "line " +
           std::to_string(as_json.error().line) + " column " + std::to_string(as_json.error().column) + ")";
  }
  YamlFailure failure;
  if (!parse_yaml(text, failure)) {
    if (failure.cause == YamlFailure::Cause::TooDeep) {
      const std::string place = place_text(failure.place);
      return message + limit + (place.empty() ? "" : " (" + place + ")");
    }
    if (failure.cause == YamlFailure::Cause::AliasExpansion) {
      // The shift by 20 turns bytes into MiB: 67108864 would be shown as 64.
      return "collection import YAML is refused: its aliases would copy more than " + std::to_string(kMaxCopiedNodes) +
             " nodes or " + std::to_string(kMaxCopiedBytes >> 20) + " MiB of text (the alias expansion limit)";
    }
  }
  return message;
}

}  // namespace

// Keeps the end of a long path, where the item itself stands. A path of eight names skips the
// first two and starts with an ellipsis followed by the third.
std::string naming(std::string_view kind, const std::vector<std::string>& path) {
  std::string shown;
  const std::size_t skip = path.size() > kNamedLevels ? path.size() - kNamedLevels : 0;
  if (skip > 0) shown = "\u2026";
  for (std::size_t i = skip; i < path.size(); ++i) {
    if (!shown.empty()) shown += " / ";
    std::string_view name = core::text::truncate_chars(path[i], kNamedChars);
    shown += name;
    // A shorter result means that truncate_chars cut the name, and the ellipsis marks that.
    if (name.size() < path[i].size()) shown += "\u2026";
  }
  return " (" + std::string(kind) + " \"" + shown + "\")";
}

// Rebuilds the error with the place appended and its kind kept, so callers that branch on the kind
// are unaffected. Errors of other kinds pass through without the place.
core::AppError about_item(const core::AppError& error, std::string_view naming) {
  switch (error.kind()) {
    case core::ErrorKind::Validation:
      return core::AppError::validation(error.text() + std::string(naming));
    case core::ErrorKind::Serialization:
      return core::AppError::serialization(error.text() + std::string(naming));
    default:
      return error;
  }
}

// YAML gets whatever the JSON parser refuses. The source order request reaches the JSON parser
// alone, and the causes of failure are dropped here for unreadable_message to work out.
std::optional<json::Value> parse_document(std::string_view text, bool keep_source_order) {
  if (auto v = json::parse(text, {.max_depth = kMaxImportDepth, .keep_source_order = keep_source_order})) {
    return std::move(*v);
  }
  return parse_yaml(text);
}

Status validate(const NormalizedCollection& c, std::vector<std::string>& warnings) {
  constexpr std::string_view kCollectionMessage = "invalid collection name or item count";
  if (!valid_name(c.name)) {
    return core::fail(import_validation(std::string(kCollectionMessage) + naming("collection", {c.name})));
  }
  // Comes before the folder checks because those search the folder list from the start at every
  // step of every climb; the item limit bounds that work.
  if (const std::size_t items = c.folders.size() + c.requests.size(); items > kMaxImportItems) {
    return core::fail(import_validation(std::string(kCollectionMessage) + " (" + std::to_string(items) +
                                        " folders and requests, at most " + std::to_string(kMaxImportItems) + ")"));
  }
  OSTREL_TRY(validate_folders(c));
  std::set<std::string_view> folder_ids;
  for (const NormalizedFolder& f : c.folders) folder_ids.insert(f.source_id);
  for (const NormalizedRequest& r : c.requests) {
    if (auto checked = validate_request(r, folder_ids, warnings); !checked) {
      // When the parent is the unknown folder that caused the failure, the walk finds nothing and
      // the message shows the request's name alone.
      std::vector<std::string> path = folder_path(c, r.parent_source_id);
      path.push_back(r.name);
      return core::fail(about_item(checked.error(), naming("request", path)));
    }
  }
  return {};
}

// Takes the text through a fixed sequence: size limit, parse, recognition of the format, the
// reader for that format, shared validation, then the preview. The size is tested before any
// parsing so that an oversized file costs nothing more.
Result<DecodedImport> decode(std::string_view text) {
  if (text.size() > kMaxImportBytes) return core::fail(import_validation("collection import file is too large"));
  // The source order only matters to the record readers (the native document and OpenAPI
  // request settings); keeping it costs more than the parse itself on large files, so it is
  // kept only where those readers run.
  std::optional<json::Value> doc = parse_document(text, false);
  if (!doc) return core::fail(import_validation(unreadable_message(text)));
  // Replaces the whole document, so format, info and schema point into destroyed values
  // afterwards. A branch that calls this must look its members up again from doc, as the native
  // branch does with "collection".
  auto with_source_order = [&] {
    if (auto kept = parse_document(text, true)) doc = std::move(*kept);
  };

  std::vector<std::string> warnings;
  std::vector<std::string> variables;
  DecodedImport out;
  const json::Value* format = doc->find("format");
  const json::Value* info = doc->find("info");
  const json::Value* schema = info != nullptr ? info->find("schema") : nullptr;
  // A document of this format with another version does not match and goes on to the later tests;
  // if none of them fits, the last branch refuses it.
  if (format != nullptr && format->is_string() && format->as_string() == kNativeFormat &&
      is_version_one(doc->find("version"))) {
    with_source_order();
    // Extra top-level members are refused, not dropped, so nothing in the file is lost without
    // notice.
    for (const json::Member& m : doc->as_object()) {
      if (m.key != "format" && m.key != "version" && m.key != "collection") {
        return core::fail(import_validation("unknown Ostrel Collection v1 fields"));
      }
    }
    const json::Value* collection = doc->find("collection");
    // A missing collection is handed to the reader as a default-built value, so a failure to read
    // it gives the same message as a malformed one.
    auto read = json::read_as<NormalizedCollection>(collection != nullptr ? *collection : json::Value());
    if (!read) return core::fail(import_validation("invalid Ostrel Collection v1"));
    out.collection = std::move(*read);
    out.preview.format = "ostrel";
  } else if (is_postman_v21(schema)) {
    OSTREL_TRY_ASSIGN(out.collection, postman::decode(*doc, warnings, variables));
    out.preview.format = "postman";
  } else if (doc->is_object() && doc->find("openapi") != nullptr) {
    warnings.emplace_back("openapiProjection");
    if (doc->find("x-ostrel-environments") != nullptr) warnings.emplace_back("environmentsSeparate");
    // Searches the raw text first, so large files without this key avoid a second parse. A match
    // inside some ordinary value costs that parse and changes nothing else.
    if (contains(text, "x-ostrel-request-settings")) with_source_order();
    OSTREL_TRY_ASSIGN(out.collection, openapi_import::parse_import_document(*doc, warnings));
    out.preview.format = "openapi";
  } else if (doc->is_object() && doc->find("swagger") != nullptr) {
    // Known but unread formats are tested after the supported ones and get a message that says
    // what can be imported instead.
    return core::fail(import_validation("unsupported collection format or version: Swagger 2.0 files are not read. " +
                                        std::string(kFormatsRead)));
  } else if (auto version = other_postman_version(schema)) {
    return core::fail(import_validation("unsupported collection format or version: Postman Collection " + *version +
                                        " files are not read; export the collection again as v2.1. " +
                                        std::string(kFormatsRead)));
  } else {
    return core::fail(import_validation("unsupported collection format or version"));
  }

  // Runs on the output of all three readers, so each format is held to the same limits.
  OSTREL_TRY(validate(out.collection, warnings));
  // unique removes only neighbouring duplicates, hence the sort. "scriptCompatibility",
  // "redactedValues", "scriptCompatibility" becomes "redactedValues", "scriptCompatibility".
  std::ranges::sort(warnings);
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());

  core::models::CollectionImportPreview& p = out.preview;
  p.target_name = out.collection.name;
  p.name = out.collection.name;
  p.variables = std::move(variables);
  p.warnings = std::move(warnings);
  p.folder_count = out.collection.folders.size();
  p.request_count = out.collection.requests.size();
  for (const NormalizedRequest& r : out.collection.requests) {
    // A request adds 0, 1 or 2, one for each script that is present.
    p.script_count += (r.pre_request_script ? 1 : 0) + (r.post_response_script ? 1 : 0);
  }
  // decode works from the text alone and consults no stored collections, so it cannot detect a
  // clash and reports none.
  p.conflict = false;
  return out;
}

}  // namespace ostrel::http::exchange
