// OpenAPI 3 descriptions into the normalised tree: one request per operation, one folder per
// tag (nested by " / " paths), with the "x-ostrel-" members the export writes read back.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core_names.hpp"
#include "exchange/openapi_values.hpp"
#include "exchange/readers.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/script_config.hpp"

namespace ostrel::http::openapi_import {

using exchange::NormalizedCollection;
using exchange::NormalizedFolder;
using exchange::NormalizedRequest;
using value_parser::non_empty_string;

namespace {

// Limit given to truncate_chars for the collection, request and folder names alike.
constexpr std::size_t kMaxNameChars = 120;
// This is 2^53 - 1, the top of the range in which a double holds every integer exactly. The
// refusal text in settings_json spells the same number out, so change both together.
constexpr std::uint64_t kMaxTimeoutMs = 9007199254740991ULL;
// Both passes over the paths walk this list, so its order fixes the order of requests within a
// path: a path that lists "post" before "get" still gives the GET request first.
constexpr std::array<std::string_view, 8> kMethods = {"delete", "get",  "head", "options",
                                                      "patch",  "post", "put",  "trace"};
// The spaces are part of the separator: "A / B" can nest under "A", while "A/B" is one plain name.
constexpr std::string_view kSeparator = " / ";

// A tag on its way to becoming a folder. `id` becomes the folder's source id, and `path` is the
// full text that build_folders searches for a parent.
struct FolderTag {
  std::string id;
  std::string path;
  // Becomes the folder's sort order: the place in the document's tag list for a declared tag, or
  // the number of tags gathered so far for one first met on an operation.
  std::size_t index = 0;
  // Written by our export: the exact name and the parent's id (none at the top).
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
};

// Carried through the whole import. The first pass fills the tags, tag_map and tag_ids. The
// folders built from them then set folder_ids and folder_count, and push_operation relies on both
// while it adds requests.
struct State {
  std::vector<FolderTag> tags;
  bool empty_tag = false;  // a tag named "" was left out
  // Tag name to folder id. Several names may lead to one id, and when two declared tags share a
  // name but have different ids, both become folders and the later one gets the name.
  std::map<std::string, std::string, std::less<>> tag_map;
  std::set<std::string, std::less<>> tag_ids;
  std::set<std::string, std::less<>> folder_ids;
  // Holds only the ids that operations bring with them. It serves to find duplicates, and an
  // operation without an id is never compared.
  std::set<std::string, std::less<>> request_ids;
  std::vector<NormalizedRequest> requests;
  std::size_t folder_count = 0;
  // Running total of text_bytes over the requests, held against kMaxImportRequestBytes.
  std::size_t request_bytes = 0;
};

// Counts bytes, not characters, over the texts a request owns. A missing body or script counts as
// zero, and the parent id is not counted.
std::size_t text_bytes(const NormalizedRequest& r) {
  std::size_t n =
      r.name.size() + r.method.size() + r.url.size() + r.body_kind.size() + r.auth_json.size() + r.settings_json.size();
  for (const auto* pairs : {&r.headers, &r.query}) {
    for (const core::models::KeyValue& kv : *pairs) n += kv.key.size() + kv.value.size();
  }
  for (const auto* text : {&r.body, &r.pre_request_script, &r.post_response_script}) n += text->value_or("").size();
  return n;
}

std::unexpected<AppError> fail(std::string message) { return core::fail(AppError::validation(std::move(message))); }

std::string truncate_name_chars(std::string_view s) {
  return std::string(core::text::truncate_chars(s, kMaxNameChars));
}

// Changes only a to z, so other bytes pass through as they are and the locale plays no part.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Trims the text, puts "_" in place of control characters and of the quote, angle brackets and
// bar, then cuts it to length: `a<b` becomes `a_b`. A slash is kept, so part of an unmatched path
// can remain in a name.
std::string sanitize_folder_name(std::string_view text) {
  std::string out;
  std::string_view t = core::text::trim(text);
  for (std::size_t i = 0; i < t.size();) {
    // The test has to be on whole characters. Bytes from 0x80 to 0x9F also occur inside ordinary
    // UTF-8 letters (É is C3 89), and a test byte by byte would break those letters.
    auto step = core::text::decode_front(t.substr(i));
    char32_t ch = step.ch;
    if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F) || ch == '"' || ch == '<' || ch == '>' || ch == '|') {
      out += '_';
    } else {
      out.append(t.substr(i, step.length));
    }
    i += step.length;
  }
  // The cut can leave a space at the end, hence the second trim. If nothing remains, the folder is
  // called "Group".
  std::string name(core::text::trim(core::text::truncate_chars(out, kMaxNameChars)));
  return name.empty() ? std::string("Group") : name;
}

// Adds a folder for each tag name that the document's own list did not declare. It must run after
// collect_document_tags, or a declared tag's id, path and position would lose to the plain ones
// made here.
core::Status add_operation_tags(const json::Value& operation, State& s) {
  const json::Value* tags = operation.find("tags");
  if (tags == nullptr) return {};
  if (!tags->is_array()) return fail("collection import operation tags must be an array");
  for (const json::Value& tag : tags->as_array()) {
    std::optional<std::string> name = non_empty_string(&tag);
    if (!name && tag.is_string()) {
      s.empty_tag = true;  // an operation tagged "": in no folder
      continue;
    }
    if (!name) return fail("collection import operation tag cannot be empty");
    if (s.tag_map.contains(*name)) continue;
    std::string id = "tag:" + *name;
    s.tag_map[*name] = id;
    // The id may already belong to a declared tag with another name, for example one whose
    // x-ostrel-folder-id is "tag:pets". The name "pets" then leads to that folder and no second
    // one is made.
    if (!s.tag_ids.insert(id).second) continue;
    s.tags.push_back({std::move(id), *name, s.tags.size(), std::nullopt, std::nullopt});
  }
  return {};
}

// Reads the declared tags. A missing list is fine, but a list of another type, an entry that is no
// object or a tag without a string name fails the import.
core::Status collect_document_tags(const json::Value& doc, State& s) {
  const json::Value* tags = doc.find("tags");
  if (tags == nullptr) return {};
  if (!tags->is_array()) return fail("collection import tags must be an array");
  std::size_t index = 0;
  for (const json::Value& tag : tags->as_array()) {
    // Taken before any entry is skipped, so positions follow the document: in a list of "" and
    // "A", the tag "A" gets 1.
    const std::size_t position = index++;
    if (!tag.is_object()) return fail("collection import contains an invalid folder");
    std::optional<std::string> name = non_empty_string(tag.find("name"));
    const json::Value* given = tag.find("name");
    if (!name && given != nullptr && given->is_string()) {
      s.empty_tag = true;  // a tag named "" gives no folder
      continue;
    }
    if (!name) return fail("collection import tag name cannot be empty");
    // An id written by the export wins. Otherwise the id is built from the name in the same form
    // as in add_operation_tags.
    std::string id = non_empty_string(tag.find("x-ostrel-folder-id")).value_or("tag:" + *name);
    if (s.tag_ids.contains(id)) {
      // The first tag with an id keeps the folder. A later one only lends its name as another way
      // to that folder, and not if the name is already mapped.
      s.tag_map.try_emplace(*name, id);
      continue;
    }
    s.tag_ids.insert(id);
    std::string path = non_empty_string(tag.find("x-ostrel-folder-path")).value_or(*name);
    s.tag_map[*name] = id;
    // `id` is moved away here, so the set and the map must have taken their copies before this
    // line.
    s.tags.push_back({std::move(id), std::move(path), position, non_empty_string(tag.find("x-ostrel-folder-name")),
                      non_empty_string(tag.find("x-ostrel-folder-parent-id"))});
  }
  return {};
}

// Gives one folder per tag, in tag order. It needs the complete list, because a parent may stand
// after its child.
std::vector<NormalizedFolder> build_folders(const std::vector<FolderTag>& tags) {
  std::vector<NormalizedFolder> out;
  for (const FolderTag& p : tags) {
    // Our own exact name and parent first, when the parent is among the tags.
    if (p.name) {
      auto parent = p.parent_id ? std::ranges::find(tags, *p.parent_id, &FolderTag::id) : tags.end();
      // A tag with an exact name and no parent id is a top folder. If it names a parent that is
      // not among the tags, it falls through to the path search, which takes its name from the
      // path too.
      if (!p.parent_id || parent != tags.end()) {
        out.push_back({p.id, p.parent_id, sanitize_folder_name(*p.name), static_cast<std::int64_t>(p.index)});
        continue;
      }
    }
    const FolderTag* parent = nullptr;
    for (const FolderTag& q : tags) {
      // A parent's path must be strictly shorter. Two tags with equal paths therefore never become
      // each other's parent in this search.
      if (q.id == p.id || q.path.size() >= p.path.size()) continue;
      // The separator must follow directly after the shorter path, so "Pet" is no parent of
      // "Petshop" but is one of "Pet / Food".
      if (!p.path.starts_with(q.path) || !std::string_view(p.path).substr(q.path.size()).starts_with(kSeparator)) {
        continue;
      }
      // The longest match is the nearest ancestor. Between equal paths the later tag wins.
      if (parent == nullptr || q.path.size() >= parent->path.size()) parent = &q;
    }
    std::string_view text = p.path;
    // With tags "Shop" and "Shop / Orders", the path "Shop / Orders / Old" goes under the second
    // as "Old". With "Shop" alone it goes under that as "Orders / Old".
    if (parent != nullptr) text.remove_prefix(parent->path.size() + kSeparator.size());
    out.push_back({p.id, parent ? std::optional(parent->id) : std::nullopt, sanitize_folder_name(text),
                   static_cast<std::int64_t>(p.index)});
  }
  return out;
}

// Looks only at the first server. Anything unusable gives no value instead of an error, which lets
// the caller go on from the operation's servers to the document's.
std::optional<std::string> server_url(const json::Value* servers) {
  if (servers == nullptr || !servers->is_array() || servers->as_array().empty()) return std::nullopt;
  const json::Value& first = servers->as_array()[0];
  if (!first.is_object() || first.as_object().empty()) return std::nullopt;
  return non_empty_string(first.find("url"));
}

// Missing and null both mean no script, while an empty string is kept as a script that is present.
// Another type is an error.
core::Result<std::optional<std::string>> parse_optional_script(const json::Value& op, std::string_view key) {
  const json::Value* v = op.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (v->is_string()) return std::optional<std::string>(v->as_string());
  return fail("collection import " + std::string(key) + " must be a string");
}

core::Result<std::int64_t> parse_script_schema_version(const json::Value& op) {
  const json::Value* v = op.find("x-ostrel-script-schema-version");
  // Missing or null counts as version 1.
  if (v == nullptr || v->is_null()) return std::int64_t{1};
  if (auto n = v->is_number() ? v->as_i64() : std::nullopt) return *n;
  return fail("collection import x-ostrel-script-schema-version must be an integer");
}

// Returns the settings as JSON text with sorted keys. Without the member, the result is an object
// with a null timeout.
core::Result<std::string> settings_json(const json::Value& op) {
  const json::Value* v = op.find("x-ostrel-request-settings");
  if (v == nullptr) return std::string(R"({"timeoutMs":null})");
  if (!v->is_object()) return fail("collection import x-ostrel-request-settings must be an object");
  // The typed read only checks the values. The text returned below comes from the given object, so
  // members the type does not know are kept.
  auto settings = json::read_as<core::models::ApiRequestSettings>(*v);
  if (!settings) return fail("collection import request timeout must be a non-negative integer");
  if (settings->timeout_ms && *settings->timeout_ms > kMaxTimeoutMs) {
    return fail("collection import request timeout must not exceed 9007199254740991 milliseconds");
  }
  return json::to_string(v->sorted());
}

// Limits of the whole document, not of the operation being read when they are reached.
constexpr std::string_view kTooManyItems = "collection import contains too many items";
constexpr std::string_view kTooMuchData = "collection import expands to too much request data";

// Turns one operation into a request and appends it to the state. The folders must be built first,
// since the folder check and the item limit both use them. The request is appended only after
// every check has passed.
core::Status push_operation(const json::Value& doc, const std::string& path, const json::Value& item,
                            const json::Value& op, std::string_view method, State& s, References& refs) {
  if (!op.is_object()) return fail("collection import contains an invalid operation");
  // Checked before each request is made, so that no work is spent past the limits.
  if (s.folder_count + s.requests.size() >= exchange::kMaxImportItems) {
    return fail(std::string(kTooManyItems));
  }
  // The insert is itself the duplicate test, so the id is recorded even if a later check refuses
  // the operation. That does no harm, as a refusal ends the import.
  if (auto id = non_empty_string(op.find("x-ostrel-request-id")); id && !s.request_ids.insert(*id).second) {
    return fail("collection import contains duplicate request ids");
  }
  NormalizedRequest r;
  // The first of summary and operationId that has text is used, then method and path, as in "GET
  // /pets".
  std::string name = non_empty_string(op.find("summary"))
                         .or_else([&] { return non_empty_string(op.find("operationId")); })
                         .value_or(ascii_upper(method) + " " + path);
  r.name = truncate_name_chars(name);
  // A URL kept by the export is taken as it is. Otherwise the operation's server comes before the
  // document's, and exactly one slash joins server and path: "base/v1//" and "/pets" give
  // "base/v1/pets".
  if (auto original = non_empty_string(op.find("x-ostrel-original-url"))) {
    r.url = std::move(*original);
  } else if (auto server = server_url(op.find("servers")).or_else([&] { return server_url(doc.find("servers")); })) {
    std::string_view base = *server;
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string_view rest = path;
    // The loop below would strip the root path to nothing, so it is handled apart.
    if (path == "/") {
      r.url = std::string(base) + "/";
    } else {
      while (rest.starts_with('/')) rest.remove_prefix(1);
      r.url = std::string(base) + "/" + std::string(rest);
    }
  } else {
    // Without a server the URL is the bare path.
    r.url = path;
  }
  // The operation's own folder id comes first, then the folder of its first tag. Further tags
  // still make folders, but the request goes into one folder only.
  std::optional<std::string> candidate = non_empty_string(op.find("x-ostrel-folder-id"));
  if (!candidate) {
    const json::Value* tags = op.find("tags");
    if (tags != nullptr && tags->is_array() && !tags->as_array().empty() && tags->as_array()[0].is_string() &&
        !s.tag_map.empty()) {
      if (auto it = s.tag_map.find(tags->as_array()[0].as_string()); it != s.tag_map.end()) candidate = it->second;
    }
  }
  // Only an id given by the operation itself can fail here, since every id in tag_map belongs to a
  // tag that became a folder. A request with no candidate stays at the top level.
  if (candidate && !s.folder_ids.contains(*candidate)) {
    return fail("collection import references an unknown folder");
  }
  r.parent_source_id = std::move(candidate);
  OSTREL_TRY_ASSIGN(value_parser::Parameters params, value_parser::parse_parameters(item, op, refs));
  r.headers = std::move(params.headers);
  r.query = std::move(params.query);
  OSTREL_TRY_ASSIGN(value_parser::RequestBody body, value_parser::parse_request_body(op, refs));
  r.body_kind = std::move(body.body_kind);
  r.body = std::move(body.body);
  if (body.content_type) {
    // The name is compared without regard to case, and a row that is switched off counts too, so
    // the body's type never adds a second Content-Type row.
    const bool has = std::ranges::any_of(r.headers, [](const core::models::KeyValue& kv) {
      std::string k = kv.key;
      for (char& c : k) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return k == "content-type";
    });
    if (!has) r.headers.push_back({"Content-Type", *body.content_type, true});
  }
  OSTREL_TRY_ASSIGN(r.auth_json, value_parser::parse_auth_json(doc, op, refs));
  OSTREL_TRY_ASSIGN(r.settings_json, settings_json(op));
  OSTREL_TRY_ASSIGN(r.pre_request_script, parse_optional_script(op, "x-ostrel-pre-request-script"));
  OSTREL_TRY_ASSIGN(r.post_response_script, parse_optional_script(op, "x-ostrel-post-response-script"));
  OSTREL_TRY_ASSIGN(r.script_schema_version, parse_script_schema_version(op));
  // The views point into the strings of `r`, which stay in place for the length of the call below.
  auto view = [](const std::optional<std::string>& t) {
    return t ? std::optional<std::string_view>(*t) : std::nullopt;
  };
  OSTREL_TRY(script_runtime::validate_script_config(view(r.pre_request_script), view(r.post_response_script),
                                                    r.script_schema_version));
  r.method = ascii_upper(method);
  // Counts the requests accepted so far, starting at 0, over the whole document and not per
  // folder.
  r.sort_order = static_cast<std::int64_t>(s.requests.size());
  // Must come before the move into the list, which would empty the texts being measured. A total
  // exactly at the limit still passes.
  s.request_bytes += text_bytes(r);
  if (s.request_bytes > exchange::kMaxImportRequestBytes) {
    return fail(std::string(kTooMuchData));
  }
  s.requests.push_back(std::move(r));
  return {};
}

// Further operations for the same path and method, kept in a list inside the first one. Returns
// null if there is no such array.
const json::Value* conflicting(const json::Value& op) {
  const json::Value* list = op.is_object() ? op.find("x-ostrel-conflicting-operations") : nullptr;
  return list != nullptr && list->is_array() ? list : nullptr;
}

}  // namespace

core::Result<NormalizedCollection> parse_import(std::string_view text, std::vector<std::string>& warnings) {
  std::optional<json::Value> parsed = exchange::parse_document(text);
  if (!parsed) return fail("collection import must be valid JSON or YAML");
  return parse_import_document(*parsed, warnings);
}

core::Result<NormalizedCollection> parse_import_document(const json::Value& doc, std::vector<std::string>& warnings) {
  if (!doc.is_object()) return fail("collection import must be an OpenAPI object");
  const json::Value* version = doc.find("openapi");
  std::string_view v = version != nullptr && version->is_string() ? core::text::trim(version->as_string()) : "";
  // Only a string counts: "3.1.0" passes, while a numeric 3.1 leaves `v` empty and is refused.
  if (v.size() < 2 || !v.starts_with("3.")) return fail("collection import only supports OpenAPI 3.x documents");
  const json::Value* info = doc.find("info");
  if (info == nullptr || !info->is_object()) return fail("collection import info must be an object");

  NormalizedCollection c;
  const json::Value* title = info->find("title");
  std::string name = title != nullptr && title->is_string() ? std::string(core::text::trim(title->as_string())) : "";
  // Trimmed again after the cut, which may end on a space.
  c.name = std::string(core::text::trim(truncate_name_chars(name)));
  if (c.name.empty()) c.name = "Imported API";
  c.description = non_empty_string(info->find("description"));

  State s;
  // One object resolves the references of both passes and gathers their warnings, which are handed
  // over at the end.
  References refs(doc);
  OSTREL_TRY(collect_document_tags(doc, s));
  const json::Value* paths = doc.find("paths");
  // Webhooks are requests the API sends, not ones to send to it: a document of webhooks only
  // (OpenAPI 3.1) imports no request, and says so.
  const json::Value* webhooks = doc.find("webhooks");
  const bool has_webhooks = webhooks != nullptr && webhooks->is_object() && !webhooks->as_object().empty();
  const json::Value no_paths = json::Value::object();
  // `no_paths` is declared outside the loops because `paths` may point at it until the function
  // ends.
  if (paths == nullptr && has_webhooks) paths = &no_paths;
  if (paths == nullptr || !paths->is_object()) return fail("collection import paths must be an object");
  // Extensions ("x-...") may stand beside the paths; they are no path.
  const auto is_extension = [](std::string_view key) { return key.starts_with("x-"); };
  // The first pass only collects tags, so that all folders exist before a request asks for one.
  // Paths and operations that are no objects are skipped here, and the second pass refuses them.
  for (const json::Member& path : paths->as_object()) {
    if (is_extension(path.key)) continue;
    const json::Value& item = refs.resolve(path.value);
    if (!item.is_object()) continue;
    for (std::string_view method : kMethods) {
      const json::Value* op = item.find(method);
      if (op == nullptr || !op->is_object()) continue;
      OSTREL_TRY(add_operation_tags(*op, s));
      if (const json::Value* more = conflicting(*op)) {
        for (const json::Value& extra : more->as_array()) {
          if (extra.is_object()) OSTREL_TRY(add_operation_tags(extra, s));
        }
      }
    }
  }
  c.folders = build_folders(s.tags);
  s.folder_count = c.folders.size();
  for (const NormalizedFolder& f : c.folders) s.folder_ids.insert(f.source_id);

  for (const json::Member& path : paths->as_object()) {
    if (is_extension(path.key)) continue;
    const json::Value& item = refs.resolve(path.value);
    if (!item.is_object()) return fail("collection import contains an invalid path");
    // Methods outside kMethods would otherwise be dropped unnoticed, so a list with entries stops
    // the import.
    const json::Value* unsupported = item.find("x-ostrel-unsupported-operations");
    if (unsupported != nullptr && unsupported->is_array() && !unsupported->as_array().empty()) {
      return fail("collection import contains unsupported HTTP methods");
    }
    for (std::string_view method : kMethods) {
      const json::Value* op = item.find(method);
      if (op == nullptr) continue;
      // A refusal names the operation it is about.
      const std::string about = exchange::naming("operation", {ascii_upper(method) + " " + std::string(path.key)});
      auto push = [&](const json::Value& operation) -> core::Status {
        auto pushed = push_operation(doc, path.key, item, operation, method, s, refs);
        // The two limits concern the whole document and are recognised by their text, so
        // push_operation must use the same constants. Other errors get the operation's name added.
        if (pushed || pushed.error().text() == kTooManyItems || pushed.error().text() == kTooMuchData) return pushed;
        return core::fail(exchange::about_item(pushed.error(), about));
      };
      OSTREL_TRY(push(*op));
      if (const json::Value* more = conflicting(*op)) {
        for (const json::Value& extra : more->as_array()) OSTREL_TRY(push(extra));
      }
    }
  }
  // push_operation checks the limit only when there is an operation. This catches a document whose
  // tags alone make too many folders.
  if (c.folders.size() + s.requests.size() > exchange::kMaxImportItems) {
    return core::fail(import_validation(std::string(kTooManyItems)));
  }
  c.requests = std::move(s.requests);
  // Reached only on success, so a refused import leaves the caller's warnings untouched.
  warnings.insert(warnings.end(), refs.warnings().begin(), refs.warnings().end());
  if (s.empty_tag) warnings.emplace_back("emptyTagSkipped");
  if (has_webhooks) warnings.emplace_back("webhooksNotImported");
  return c;
}

}  // namespace ostrel::http::openapi_import
