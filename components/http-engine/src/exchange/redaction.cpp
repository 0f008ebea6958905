// Secret removal for exchange files, the export tree of a stored collection, the native and
// Postman export entry point, and the export file-name stem.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/secret_rules.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/exchange_export.hpp"
#include "ostrel/http/helpers.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::exchange {

namespace {

// Blanks secret values in stored requests and builds the export document from the result.
// export_collection_exchange loads a collection through export_tree, which passes each request
// through safe_request: first the shared scrubbing rules, then the domain sanitizer, then the pair
// and auth rules here, where only a placeholder in double braces survives. The stages report what
// they blanked to one list of BlankedPlace, which may be null. The tree is then written natively
// or handed to the Postman encoder, under a file name derived from the collection's name.
bool template_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// The whole value must be one placeholder: four braces and at least one template character, hence
// the minimum of 5. "{{api_key}}" passes; "Bearer {{t}}", "{{a b}}" and "{{a}}{{b}}" do not.
bool is_placeholder(std::string_view v) {
  if (v.size() < 5 || !v.starts_with("{{") || !v.ends_with("}}")) return false;
  return std::ranges::all_of(v.substr(2, v.size() - 4), template_char);
}

// Text that is not JSON and JSON that is not a list of pairs are both serialization errors, so a
// malformed column fails the request instead of being exported as empty.
core::Result<std::vector<KeyValue>> read_pairs(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return core::fail(AppError::serialization(parsed.error().to_string()));
  auto pairs = json::read_as<std::vector<KeyValue>>(*parsed);
  if (!pairs) return core::fail(AppError::serialization(pairs.error().message));
  return std::move(*pairs);
}

// The pairs' values by the formats' pair rule (a placeholder stays, anything else becomes
// empty), each value it changes named unless the shared rules blanked it already.
void redact_pairs(std::vector<KeyValue>& pairs, std::string_view part, std::string_view request,
                  std::vector<BlankedPlace>* blanked) {
  for (KeyValue& kv : pairs) {
    if (!exchange_sensitive_pair(kv.key)) continue;
    std::string value = redact(kv.value);
    // A placeholder or an already empty value comes back equal and is not reported.
    if (value == kv.value) continue;
    // Only the second report is skipped for the shared rules' mark; the mark itself is still
    // replaced below.
    if (blanked != nullptr && kv.value != core::redaction::kRedacted) {
      blanked->push_back(BlankedPlace{.request = std::string(request), .part = std::string(part), .name = kv.key});
    }
    kv.value = std::move(value);
  }
}

// Control characters, white space and the characters Windows refuses in file names.
bool is_separator(char32_t ch) {
  if (ch < 32 || (ch >= 127 && ch <= 159)) return true;
  if (core::text::is_white_space(ch)) return true;
  return std::u32string_view(U"\"*/:<>?\\|").find(ch) != std::u32string_view::npos;
}

// Windows reserves these names in either case. The whole name is compared: "con" and "Lpt1" match,
// "console", "COM0" and "COM10" do not.
bool is_reserved_device_name(std::string_view s) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view name : kPlain) {
    if (core::text::ascii_iequals(s, name)) return true;
  }
  if (s.size() == 4 && s[3] >= '1' && s[3] <= '9') {
    std::string_view stem = s.substr(0, 3);
    return core::text::ascii_iequals(stem, "COM") || core::text::ascii_iequals(stem, "LPT");
  }
  return false;
}

}  // namespace

// All or nothing: a value that mixes a placeholder with other text is emptied entirely.
std::string redact(std::string_view value) { return is_placeholder(value) ? std::string(value) : std::string(); }

// Works in place and at whatever depth. Strings are blanked unless their member is one of the
// exempt names, so a member added to the auth later is blanked by default. Numbers, booleans and
// null stay.
void redact_auth(json::Value& value) {
  switch (value.type()) {
    case json::Type::String:
      value = json::Value(redact(value.as_string()));
      break;
    case json::Type::Array:
      for (json::Value& item : value.as_array()) redact_auth(item);
      break;
    case json::Type::Object:
      for (json::Member& m : value.as_object()) {
        // The values of these four are kept, and nothing beneath them is visited. count_auth
        // repeats the list; the two must change together or the report will not match what is
        // blanked.
        if (m.key == "key" || m.key == "type" || m.key == "addTo" || m.key == "username") continue;
        if (m.value.is_string()) {
          m.value = json::Value(redact(m.value.as_string()));
        } else {
          redact_auth(m.value);
        }
      }
      break;
    default:
      break;
  }
}

// Judges by the name alone; the value plays no part.
bool exchange_sensitive_pair(std::string_view key) { return core::redaction::is_sensitive_key(key); }

namespace {

// A JSON column redacted as a value; its text kept when nothing changed.
void redact_json_column(std::string& column, core::redaction::Blanks& blanks, std::string_view part) {
  column = core::redaction::scrub_stored_text(column, &blanks, part);
}

// The auth members the formats leave out, counted.
void count_auth(const json::Value& value, std::string_view name, core::redaction::Blanks& blanks) {
  // Follows the same path as redact_auth but changes nothing. Array items are reported under the
  // name of the member that holds the array, once per item that would be blanked.
  if (value.is_array()) {
    for (const json::Value& item : value.as_array()) count_auth(item, name, blanks);
  } else if (value.is_object()) {
    for (const json::Member& m : value.as_object()) {
      if (m.key == "key" || m.key == "type" || m.key == "addTo" || m.key == "username") continue;
      count_auth(m.value, m.key, blanks);
    }
  } else if (value.is_string() && !value.as_string().empty() && redact(value.as_string()).empty()) {
    blanks.push_back({"auth", std::string(name)});
  }
}

}  // namespace

// Changes the request in place. The blanks of all parts are gathered in one list and labelled with
// the request's name at the end; with null `blanked` the scrubbing is the same and only the report
// is dropped.
void redact_saved_request(ApiSavedRequest& request, std::vector<BlankedPlace>* blanked) {
  namespace r = core::redaction;
  r::Blanks blanks;
  request.url = r::redact_url_text(request.url, &blanks, "url");
  redact_json_column(request.headers_json, blanks, "header");
  redact_json_column(request.query_json, blanks, "query");
  if (request.body) *request.body = r::scrub_stored_text(*request.body, &blanks, "body");
  redact_json_column(request.settings_json, blanks, "settings");
  if (request.pre_request_script) {
    // Scripts are scrubbed as code, unlike the collection's description, which export_tree scrubs
    // as plain text.
    request.pre_request_script =
        r::scrub_text(*request.pre_request_script, r::TextKind::Code, &blanks, "pre-request script");
  }
  if (request.post_response_script) {
    request.post_response_script =
        r::scrub_text(*request.post_response_script, r::TextKind::Code, &blanks, "post-response script");
  }
  // The auth is only counted here. redact_auth, which safe_request calls later, does the blanking
  // and reports nothing itself. Text that does not parse is passed over at this point;
  // safe_request parses the auth again and returns an error if that fails.
  if (auto auth = json::parse(request.auth_json)) count_auth(*auth, "auth", blanks);
  if (blanked == nullptr) return;
  for (r::Blank& b : blanks) {
    blanked->push_back(BlankedPlace{.request = request.name, .part = std::move(b.part), .name = std::move(b.name)});
  }
}

core::Result<NormalizedRequest> safe_request(const ApiSavedRequest& stored, std::vector<BlankedPlace>* blanked) {
  // The stored request is const and stays as it is; the scrubbing works on this copy.
  ApiSavedRequest redacted = stored;
  redact_saved_request(redacted, blanked);
  // The one rule ran above; only what the request's own auth sends under a name of its
  // choosing is left, named too.
  core::redaction::Blanks target;
  OSTREL_TRY_ASSIGN(ApiSavedRequest request, domain::sanitize_saved_request(redacted, &target));
  if (blanked != nullptr) {
    for (core::redaction::Blank& b : target) {
      blanked->push_back(BlankedPlace{.request = request.name, .part = std::move(b.part), .name = std::move(b.name)});
    }
  }
  OSTREL_TRY_ASSIGN(std::vector<KeyValue> headers, read_pairs(request.headers_json));
  OSTREL_TRY_ASSIGN(std::vector<KeyValue> query, read_pairs(request.query_json));
  // Runs after the shared rules, on the parsed pairs, so a sensitive pair that still holds their
  // mark ends up empty as well.
  redact_pairs(headers, "header", request.name, blanked);
  redact_pairs(query, "query", request.name, blanked);
  auto auth = json::parse(request.auth_json);
  if (!auth) return core::fail(AppError::serialization(auth.error().to_string()));
  redact_auth(*auth);
  if (request.body_kind == "multipart-form-data") {
    // The parse serves only as a check: its result is dropped and the body goes on as text, but a
    // definition that fails ends the export. A missing body is passed as nullopt.
    std::optional<std::string_view> definition;
    if (request.body) definition = *request.body;
    OSTREL_TRY(core::models::parse_multipart_definition(definition));
  }
  NormalizedRequest out;
  // Must stay the id that export_tree stores as a folder's source_id, since the Postman encoder
  // nests items by matching the two.
  out.parent_source_id = request.parent_folder_id;
  out.name = request.name;
  out.method = request.method;
  out.url = request.url;
  out.headers = std::move(headers);
  out.query = std::move(query);
  out.body = request.body;
  out.body_kind = request.body_kind;
  // Sorted, so the member order does not depend on how the stored text was written.
  out.auth_json = json::to_string(auth->sorted());
  out.settings_json = request.settings_json;
  out.pre_request_script = request.pre_request_script;
  out.post_response_script = request.post_response_script;
  out.script_schema_version = request.script_schema_version;
  out.sort_order = request.sort_order;
  return out;
}

// Gives a non-empty stem: " My API: v1/beta " becomes "My-API-v1-beta". The limit of 100 counts
// characters, not bytes, and each character is copied whole, so a multi-byte one is never cut in
// half.
std::string sanitize_file_name(std::string_view name) {
  std::string_view rest = core::text::trim(name);
  std::string out;
  std::size_t chars = 0;
  bool after_separator = false;
  while (!rest.empty() && chars < 100) {
    core::text::Decoded d = core::text::decode_front(rest);
    if (is_separator(d.ch)) {
      // A run of separators gives one '-', and those before the first kept character give none.
      if (!out.empty() && !after_separator) {
        out.push_back('-');
        ++chars;
      }
      after_separator = true;
    } else {
      out.append(rest.substr(0, d.length));
      ++chars;
      after_separator = false;
    }
    rest.remove_prefix(d.length);
  }
  // Spaces, dots and dashes are trimmed at both ends; a name made only of them, such as "...",
  // falls back to "collection".
  std::size_t first = out.find_first_not_of(" .-");
  if (first == std::string::npos) return "collection";
  std::size_t last = out.find_last_not_of(" .-");
  out = out.substr(first, last - first + 1);
  // Has to follow the trim, because "-CON-" only becomes a reserved name once its dashes are gone.
  if (is_reserved_device_name(out)) return "collection";
  return out;
}

// Returns a complete tree or an error: one request that safe_request refuses ends the export, with
// no partial result.
core::Result<NormalizedCollection> export_tree(const ApiClientService& service, std::string_view workspace_id,
                                               std::string_view collection_id, std::vector<BlankedPlace>* blanked) {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  OSTREL_TRY_ASSIGN(core::models::ApiCollection collection, service.get_collection(workspace_id, collection_id));
  OSTREL_TRY_ASSIGN(auto folders, service.list_collection_folders(workspace_id, collection.id));
  OSTREL_TRY_ASSIGN(auto requests, service.list_collection_requests(workspace_id, collection.id));
  NormalizedCollection tree;
  tree.name = collection.name;
  if (collection.description) {
    core::redaction::Blanks blanks;
    tree.description =
        core::redaction::scrub_text(*collection.description, core::redaction::TextKind::Plain, &blanks, "description");
    if (blanked != nullptr) {
      for (core::redaction::Blank& b : blanks) {
        // The description belongs to no request, so the collection's name fills that field.
        blanked->push_back(
            BlankedPlace{.request = collection.name, .part = std::move(b.part), .name = std::move(b.name)});
      }
    }
  }
  tree.folders.reserve(folders.size());
  for (auto& f : folders) {
    tree.folders.push_back(NormalizedFolder{.source_id = std::move(f.id),
                                            .parent_source_id = std::move(f.parent_folder_id),
                                            .name = std::move(f.name),
                                            .sort_order = f.sort_order});
  }
  tree.requests.reserve(requests.size());
  for (const ApiSavedRequest& r : requests) {
    OSTREL_TRY_ASSIGN(NormalizedRequest safe, safe_request(r, blanked));
    tree.requests.push_back(std::move(safe));
  }
  return tree;
}

// The blanked places travel with the document, so the caller can tell the user which values are
// gone. `warnings` is filled only by the Postman encoder and stays empty for the native format.
core::Result<ExportedDocument> export_collection_exchange(const ApiClientService& service,
                                                          std::string_view workspace_id, std::string_view collection_id,
                                                          ApiCollectionExportFormat format) {
  std::vector<BlankedPlace> blanked;
  OSTREL_TRY_ASSIGN(NormalizedCollection tree, export_tree(service, workspace_id, collection_id, &blanked));
  std::string kind;
  json::Value document;
  std::vector<std::string> warnings;
  if (format == ApiCollectionExportFormat::Ostrel) {
    kind = "ostrel";
    document = json::Value::object();
    document.insert("collection", to_json(tree));
    document.insert("format", std::string(kNativeFormat));
    document.insert("version", 1);
  } else if (format == ApiCollectionExportFormat::Postman) {
    kind = "postman_collection";
    OSTREL_TRY_ASSIGN(document, postman::encode(tree, &warnings));
  } else {
    return core::fail(AppError::validation("invalid exchange export format"));
  }
  return ExportedDocument{.content = json::to_pretty_string(document),
                          .file_name = sanitize_file_name(tree.name) + "." + kind + ".json",
                          .media_type = "application/json",
                          .warnings = std::move(warnings),
                          .blanked = std::move(blanked)};
}

}  // namespace ostrel::http::exchange
