// Postman Collection v2.1 documents into the normalised tree. Inherited auth and scripts are
// copied into each request; what has no counterpart is dropped with a warning code.
#include <string>
#include <utility>
#include <vector>

#include "core_names.hpp"
#include "exchange/postman.hpp"
#include "exchange/readers.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::http::postman {

using exchange::NormalizedCollection;
using exchange::NormalizedFolder;
using exchange::NormalizedRequest;

namespace {

// Our export writes the pairs of the URL's own query string first among the query rows; the
// URL restored from x-ostrel-url brings them already, so those leading rows are dropped.
void drop_url_query_rows(std::string_view url, std::vector<KeyValue>& query) {
  // The fragment goes first; otherwise the last value of "?a=1#top" would read "1#top" and match
  // no row.
  url = url.substr(0, url.find('#'));
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return;
  std::string_view rest = url.substr(q + 1);
  // Counts the leading rows confirmed so far. For "?a=1&b=2" and the rows a=1, b=2, c=3 it reaches
  // 2, and only c=3 is left.
  std::size_t matched = 0;
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    // Empty pieces, as in "a=1&&b=2", have no row and are passed over without advancing matched.
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      // A piece without '=' is compared as a key with an empty value.
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      if (matched >= query.size() || !query[matched].enabled || query[matched].key != key ||
          query[matched].value != value) {
        // All or nothing: one mismatch leaves the whole list as it was, because the rows then do
        // not mirror the URL. Nothing is erased before the last piece has matched.
        return;
      }
      ++matched;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  query.erase(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(matched));
}

// The document itself is depth 0, so folders may nest 64 deep and the next level is refused. This
// also bounds the recursion of walk_level.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxItems = 10000;
constexpr std::string_view kDefaultSettingsJson = R"({"timeoutMs":null})";

// Accepts a null parent, so lookups can be chained without checks between them. The result points
// into the JSON document and is valid only while that value lives unchanged.
const std::string* string_member(const json::Value* v, std::string_view key) {
  const json::Value* m = v != nullptr ? v->find(key) : nullptr;
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// The fallback stands in for an absent or non-string member only; an empty string in the document
// is kept.
std::string string_or(const json::Value* v, std::string_view key, std::string_view fallback) {
  const std::string* s = string_member(v, key);
  return s != nullptr ? *s : std::string(fallback);
}

bool disabled(const json::Value& entry) {
  const json::Value* d = entry.find("disabled");
  // Only a real boolean true disables an entry; the string "true" leaves it enabled.
  return d != nullptr && d->is_bool() && d->as_bool();
}

std::optional<std::string> joined(const std::vector<std::string>& scripts) {
  // No scripts at all gives nullopt, while a single empty script gives an empty text.
  if (scripts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    if (i > 0) out += '\n';
    out += scripts[i];
  }
  return out;
}

// The first entry of an auth list with this key; "" when none.
std::string auth_entry(const json::Value* list, std::string_view key) {
  if (list == nullptr || !list->is_array()) return "";
  for (const json::Value& entry : list->as_array()) {
    const std::string* k = string_member(&entry, "key");
    // The first match decides, even when its value is not a string; the result is then "".
    if (k != nullptr && *k == key) return string_or(&entry, "value", "");
  }
  return "";
}

std::string url_of(const json::Value* url) {
  if (url != nullptr && url->is_string()) return url->as_string();
  // The raw text is preferred over the separate parts, which are assembled only without it.
  if (const std::string* raw = string_member(url, "raw")) return *raw;
  std::string host = url != nullptr ? structured_url(url->find("host") ? *url->find("host") : json::Value(), ".") : "";
  // A null url also leaves here, since its host is empty; the dereference for the path below
  // relies on that.
  if (host.empty()) return "";
  // Without a protocol, a host that starts with a variable is left as it is: the variable may
  // hold the scheme ("{{base}}" = "http://localhost:8080").
  const std::string* protocol = string_member(url, "protocol");
  std::string out =
      protocol == nullptr && host.starts_with("{{") ? host : (protocol ? *protocol : "https") + "://" + host;
  if (const std::string* port = string_member(url, "port")) out += ":" + *port;
  out += "/";
  if (const json::Value* path = url->find("path")) out += structured_url(*path, "/");
  return out;
}

// A name longer than the tree allows is cut to its first characters, as the OpenAPI import
// cuts them, and the import says so.
std::string fitted_name(std::string name, std::vector<std::string>& warnings) {
  // The length is counted in characters of the trimmed name, so outer blanks alone do not cause a
  // cut. A name that fits is returned with its blanks.
  std::string_view trimmed = core::text::trim(name);
  if (core::text::char_count(trimmed) <= exchange::kMaxNameChars) return name;
  warnings.emplace_back("namesTruncated");
  // Trimmed again because the cut can fall right after a blank.
  return std::string(core::text::trim(core::text::truncate_chars(trimmed, exchange::kMaxNameChars)));
}

// What a folder hands down to its content. walk_level takes it by value and copies it for each
// subfolder, so changes in one branch do not reach its siblings.
struct Level {
  // Unset for items at the top of the collection.
  std::optional<std::string> parent;
  // The folder names from the top, for refusals.
  std::vector<std::string> path;
  // The nearest auth found on the way down; an inner one replaces it whole.
  json::Value auth;
  // Scripts, unlike auth, accumulate: the outermost comes first, and post follows the same order.
  std::vector<std::string> pre;
  std::vector<std::string> post;
};

Result<NormalizedRequest> decode_request(const json::Value& item, std::size_t index, const Level& level,
                                         std::vector<std::string>& warnings) {
  // Static, so the reference below stays valid when the item has no "request". Being neither
  // string nor object, it ends in the refusal further down.
  static const json::Value kNull;
  const json::Value* found = item.find("request");
  const json::Value& request = found != nullptr ? *found : kNull;
  NormalizedRequest r;
  r.parent_source_id = level.parent;
  r.name = fitted_name(string_or(&item, "name", "Request"), warnings);
  // Captures r by reference and reads its name, so the name has to be set before the first
  // refusal.
  auto refuse = [&](std::string message) {
    std::vector<std::string> path = level.path;
    path.push_back(r.name);
    return core::fail(AppError::validation(std::move(message) + exchange::naming("request", path)));
  };
  r.method = "GET";
  r.body_kind = "none";
  r.settings_json = std::string(kDefaultSettingsJson);
  r.script_schema_version = 1;
  r.sort_order = static_cast<std::int64_t>(index);
  // Points at the inherited auth until the request proves to have its own; it is converted only
  // once, at the end.
  const json::Value* auth = &level.auth;
  if (request.is_string()) {
    r.url = request.as_string();
  } else if (request.is_object()) {
    const json::Value* url = request.find("url");
    r.url = url_of(url);
    if (url != nullptr && url->find("query") != nullptr) {
      r.query = pairs(*url->find("query"));
      if (request.find("x-ostrel-url") == nullptr) r.url = r.url.substr(0, r.url.find('?'));
    }
    if (const std::string* own = string_member(&request, "x-ostrel-url")) {
      r.url = *own;
      // Needs r.query already filled, so this step must stay after the one that reads the rows.
      drop_url_query_rows(r.url, r.query);
    }
    if (const std::string* method = string_member(&request, "method")) {
      r.method = *method;
      for (char& c : r.method) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    if (const json::Value* header = request.find("header")) r.headers = pairs(*header);
    const json::Value* body = request.find("body");
    const std::string mode = string_or(body, "mode", "none");
    if (mode == "raw") {
      r.body = string_or(body, "raw", "");
      // body is not null here: without one, mode would have been "none". The other modes below
      // rely on the same.
      const json::Value* options = body->find("options");
      const json::Value* raw = options != nullptr ? options->find("raw") : nullptr;
      const std::string* language = string_member(raw, "language");
      // Raw text is taken as JSON only when the options say so; the content is not inspected.
      r.body_kind = language != nullptr && *language == "json" ? "json" : "text";
    } else if (mode == "urlencoded") {
      const json::Value* list = body->find("urlencoded");
      r.body = core::models::to_json_text(pairs(list != nullptr ? *list : json::Value()));
      r.body_kind = "form-urlencoded";
    } else if (mode == "formdata") {
      const json::Value* list = body->find("formdata");
      // Qualified because the local variable body hides the function of that name.
      r.body = json::to_string(postman::body(list != nullptr ? *list : json::Value(), warnings));
      r.body_kind = "multipart-form-data";
    } else if (mode != "none") {
      // The request is still imported, with kind "none" and no body text.
      warnings.emplace_back("unsupportedBody");
    }
    // Comes after the mode branches, so it changes the kind but leaves the body text they
    // produced.
    if (const std::string* kind = string_member(&request, "x-ostrel-body-kind")) r.body_kind = *kind;
    if (request.find("description") != nullptr || request.find("protocolProfileBehavior") != nullptr ||
        (url != nullptr && url->find("variable") != nullptr)) {
      warnings.emplace_back("postmanUnsupported");
    }
    // A null auth means inherit. An object of type "noauth" is an auth of its own and so switches
    // the inherited one off.
    if (const json::Value* own = request.find("auth"); own != nullptr && !own->is_null()) auth = own;
    if (const json::Value* settings = request.find("x-ostrel-settings")) r.settings_json = json::to_string(*settings);
  } else {
    return refuse("invalid Postman request");
  }
  // Checked here once for both forms, a plain string and an object, after all steps that can
  // change the URL.
  if (core::text::trim(r.url).empty()) return refuse("missing Postman request URL");
  // Copied, because the requests beside this one start from the same level.
  std::vector<std::string> pre = level.pre;
  std::vector<std::string> post = level.post;
  // The request's own scripts follow the inherited ones, so with collection script A, folder
  // script B and request script C the text is A, B, C, one after another.
  for (std::string& s : events(item, "prerequest")) pre.push_back(std::move(s));
  for (std::string& s : events(item, "test")) post.push_back(std::move(s));
  r.pre_request_script = joined(pre);
  r.post_response_script = joined(post);
  if (item.find("response") != nullptr) warnings.emplace_back("postmanUnsupported");
  r.auth_json = auth_json(*auth, warnings);
  return r;
}

Status walk_level(const json::Value& node, Level level, NormalizedCollection& c, std::vector<std::string>& warnings,
                  std::size_t depth) {
  auto refuse = [&](std::string message) {
    if (!level.path.empty()) message += exchange::naming("folder", level.path);
    return core::fail(AppError::validation(std::move(message)));
  };
  if (depth > kMaxDepth || c.folders.size() + c.requests.size() > kMaxItems) {
    return refuse("Postman collection exceeds limits");
  }
  // Must happen before the items are visited, since they receive this level as it stands after
  // these three steps.
  if (const json::Value* auth = node.find("auth"); auth != nullptr && !auth->is_null()) level.auth = *auth;
  for (std::string& s : events(node, "prerequest")) level.pre.push_back(std::move(s));
  for (std::string& s : events(node, "test")) level.post.push_back(std::move(s));
  const json::Value* items = node.find("item");
  // The collection itself needs an item array too; an empty one is accepted.
  if (items == nullptr || !items->is_array()) return refuse("Postman item must be an array");
  std::size_t index = 0;
  for (const json::Value& item : items->as_array()) {
    // The mere presence of "item" makes a folder, so one with an empty list is kept as an empty
    // folder.
    if (item.find("item") != nullptr) {
      NormalizedFolder f;
      // Numbered by the folders stored so far in the whole collection: "folder:0", "folder:1" and
      // on. Names may repeat, so children refer to this id.
      f.source_id = "folder:" + std::to_string(c.folders.size());
      f.parent_source_id = level.parent;
      f.name = fitted_name(string_or(&item, "name", "Group"), warnings);
      f.sort_order = static_cast<std::int64_t>(index);
      if (item.find("event") != nullptr || item.find("auth") != nullptr) {
        warnings.emplace_back("inheritedSettingsFlattened");
      }
      Level child = level;
      child.parent = f.source_id;
      child.path.push_back(f.name);
      // Stored before descending: parents come before their children in the list, and the first
      // subfolder would otherwise get the same id.
      c.folders.push_back(std::move(f));
      OSTREL_TRY(walk_level(item, std::move(child), c, warnings, depth + 1));
    } else {
      OSTREL_TRY_ASSIGN(NormalizedRequest r, decode_request(item, index, level, warnings));
      c.requests.push_back(std::move(r));
    }
    // Folders and requests share one counter, which keeps their mixed order: folder, request,
    // folder get 0, 1, 2.
    ++index;
  }
  return {};
}

}  // namespace

// Also joins script lines, with a newline as separator. A string is returned whole, without the
// separator being applied.
std::string structured_url(const json::Value& v, std::string_view separator) {
  if (v.is_string()) return v.as_string();
  std::string out;
  if (!v.is_array()) return out;
  bool first = true;
  for (const json::Value& part : v.as_array()) {
    // A non-string part is left out together with its separator, so "a", 5, "b" joined by "."
    // gives "a.b".
    if (!part.is_string()) continue;
    if (!first) out += separator;
    out += part.as_string();
    first = false;
  }
  return out;
}

std::vector<std::string> events(const json::Value& node, std::string_view phase) {
  std::vector<std::string> out;
  const json::Value* list = node.find("event");
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& entry : list->as_array()) {
    const std::string* listen = string_member(&entry, "listen");
    // Disabled scripts are dropped here for good, as the result has no place for a switched-off
    // script.
    if (listen == nullptr || *listen != phase || disabled(entry)) continue;
    const json::Value* script = entry.find("script");
    const json::Value* exec = script != nullptr ? script->find("exec") : nullptr;
    if (exec == nullptr) continue;
    if (exec->is_string()) {
      out.push_back(exec->as_string());
    } else if (exec->is_array()) {
      // An array holds the lines of one script, so it becomes one entry, not one per line.
      out.push_back(structured_url(*exec, "\n"));
    }
  }
  return out;
}

std::vector<KeyValue> pairs(const json::Value& v) {
  std::vector<KeyValue> out;
  if (!v.is_array()) return out;
  for (const json::Value& entry : v.as_array()) {
    // Each entry gives a row at its own position, even without a key. Disabled ones are kept and
    // switched off.
    out.push_back({string_or(&entry, "key", ""), string_or(&entry, "value", ""), !disabled(entry)});
  }
  return out;
}

json::Value body(const json::Value& formdata, std::vector<std::string>& warnings) {
  json::Value out = json::Value::array();
  if (!formdata.is_array()) return out;
  std::size_t n = 0;
  for (const json::Value& entry : formdata.as_array()) {
    json::Value part = json::Value::object();
    const std::string* type = string_member(&entry, "type");
    const bool file = type != nullptr && *type == "file";
    // Ids follow the position in the list, files and texts together: "part:0", "part:1".
    part.insert("id", "part:" + std::to_string(n++));
    part.insert("type", file ? "file" : "text");
    part.insert("key", string_or(&entry, "key", ""));
    part.insert("enabled", !disabled(entry));
    if (file) {
      // Only the fact that a file belongs here survives. The name is null, and each file part,
      // disabled or not, adds a warning.
      part.insert("fileName", json::Value());
      warnings.emplace_back("reselectFiles");
    } else {
      part.insert("value", string_or(&entry, "value", ""));
    }
    out.push_back(std::move(part));
  }
  return out;
}

std::string auth_json(const json::Value& auth, std::vector<std::string>& warnings) {
  const std::string type = string_or(&auth, "type", "noauth");
  // The details sit under a member named after the type:
  // {"type":"bearer","bearer":[{"key":"token","value":"t"}]} gives the token "t". If that list or
  // an entry is absent, the field is written empty.
  const json::Value* entries = auth.find(type);
  json::Value out = json::Value::object();
  if (type == "basic") {
    out.insert("type", "basic");
    out.insert("username", auth_entry(entries, "username"));
    out.insert("password", auth_entry(entries, "password"));
  } else if (type == "bearer") {
    out.insert("type", "bearer");
    out.insert("token", auth_entry(entries, "token"));
  } else if (type == "apikey") {
    out.insert("type", "api-key");
    out.insert("key", auth_entry(entries, "key"));
    out.insert("value", auth_entry(entries, "value"));
    // Values other than "query", including an absent one, mean the header.
    out.insert("addTo", auth_entry(entries, "in") == "query" ? "query" : "header");
  } else {
    // An explicit "noauth" and an absent type are ordinary and give no warning; an unknown type
    // ends as "none" with one.
    if (type != "noauth") warnings.emplace_back("unsupportedAuth");
    out.insert("type", "none");
  }
  return json::to_string(out);
}

Result<NormalizedCollection> decode(const json::Value& document, std::vector<std::string>& warnings,
                                    std::vector<std::string>& variables) {
  // Added for each collection, whatever it contains. Codes are appended without looking for
  // duplicates, so the list can hold the same one several times.
  warnings.emplace_back("postmanUnsupported");
  if (document.find("auth") != nullptr || document.find("event") != nullptr) {
    warnings.emplace_back("inheritedSettingsFlattened");
  }
  NormalizedCollection c;
  const json::Value* info = document.find("info");
  c.name = fitted_name(string_or(info, "name", "Imported API"), warnings);
  if (const std::string* description = string_member(info, "description")) c.description = *description;
  if (const json::Value* list = document.find("variable"); list != nullptr && list->is_array()) {
    for (const json::Value& v : list->as_array()) {
      // Passes on the names alone; the variables' values are not read.
      if (const std::string* key = string_member(&v, "key")) variables.push_back(*key);
    }
    if (!list->as_array().empty()) warnings.emplace_back("variablesNotImported");
  }
  // Starts with an empty level, into which walk_level puts the collection's own auth and scripts
  // just as it does for a folder.
  OSTREL_TRY(walk_level(document, Level{}, c, warnings, 0));
  return c;
}

}  // namespace ostrel::http::postman
