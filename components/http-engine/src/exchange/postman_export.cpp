// Postman Collection v2.1 export of a normalised tree.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core_names.hpp"
#include "exchange/postman.hpp"
#include "ostrel/http/exchange_export.hpp"

namespace ostrel::http::postman {

using exchange::NormalizedCollection;
using exchange::NormalizedRequest;
using json::Value;

namespace {

// Turns a normalised collection tree into a Postman v2.1 JSON document. encode groups folders and
// requests under their parents, sorts each group and walks the result with an explicit stack, so a
// folder's item is built once its children are done. Each request goes through request_item, which
// builds the auth, script, body and URL objects and adds x-ostrel- members with the body kind,
// settings and URL as stored. Auth, settings and multipart text is parsed on the way, and a parse
// failure ends the whole export, while a form body that is not a field list only adds a warning.
Result<Value> parse_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return core::fail(AppError::serialization(v.error().to_string()));
  return std::move(*v);
}

// The flag is inverted: an enabled pair is written with disabled = false.
Value pair_row(const core::models::KeyValue& kv) {
  Value row = Value::object();
  row.insert("disabled", !kv.enabled);
  row.insert("key", kv.key);
  row.insert("value", kv.value);
  return row;
}

Value pair_rows(const std::vector<core::models::KeyValue>& pairs) {
  Value rows = Value::array();
  for (const auto& kv : pairs) rows.push_back(pair_row(kv));
  return rows;
}

// Returns a copy, or null when the member is absent, so callers can insert the result without
// checking.
Value member_or_null(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v != nullptr ? *v : Value();
}

// Maps basic, api-key and bearer; another type, or a missing or non-string one, gives just
// {"type": "noauth"}. A row pairs the Postman key with the stored member to read. The two differ
// for api-key, where "in" is filled from "addTo".
Value auth_object(const Value& auth) {
  struct Row {
    std::string_view postman_key;
    std::string_view member;
  };
  std::string_view type;
  if (const Value* t = auth.find("type"); t != nullptr && t->is_string()) type = t->as_string();
  std::string_view postman_type = "noauth";
  std::vector<Row> rows;
  if (type == "basic") {
    postman_type = "basic";
    rows = {{"username", "username"}, {"password", "password"}};
  } else if (type == "api-key") {
    postman_type = "apikey";
    rows = {{"key", "key"}, {"value", "value"}, {"in", "addTo"}};
  } else if (type == "bearer") {
    postman_type = "bearer";
    rows = {{"token", "token"}};
  }
  Value out = Value::object();
  // The details go in a list under a member named after the type: a bearer auth gives "bearer":
  // [{"key": "token", "type": "string", "value": ...}]. A member the stored auth lacks still gets
  // its row, with a null value.
  if (postman_type != "noauth") {
    Value list = Value::array();
    for (const Row& r : rows) {
      Value row = Value::object();
      row.insert("key", r.postman_key);
      row.insert("type", "string");
      row.insert("value", member_or_null(auth, r.member));
      list.push_back(std::move(row));
    }
    out.insert(std::string(postman_type), std::move(list));
  }
  out.insert("type", postman_type);
  return out;
}

// Writes the script as one exec entry per line. The text "a\nb\n" gives "a", "b" and "", so
// joining with '\n' restores it exactly; an empty script gives one empty entry.
Value event(std::string_view listen, std::string_view script) {
  Value exec = Value::array();
  std::size_t start = 0;
  while (true) {
    std::size_t lf = script.find('\n', start);
    exec.push_back(script.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  Value s = Value::object();
  s.insert("exec", std::move(exec));
  s.insert("type", "text/javascript");
  Value e = Value::object();
  e.insert("listen", listen);
  e.insert("script", std::move(s));
  return e;
}

// The fields of a form-urlencoded body kept as a list of rows; none when it is a text of its own.
std::optional<std::vector<core::models::KeyValue>> form_fields(std::string_view text) {
  // Text that is not JSON and JSON that is not a list of pairs both end in nullopt, not an error,
  // so that body_object can fall back to raw text.
  auto list = json::parse(text);
  if (!list) return std::nullopt;
  auto pairs = json::read_as<std::vector<core::models::KeyValue>>(*list);
  if (!pairs) return std::nullopt;
  return std::move(*pairs);
}

// A request without a body gets a null "raw", which stays distinct from an empty text.
Value raw_body(const NormalizedRequest& r, std::string_view language) {
  Value body = Value::object();
  Value options = Value::object();
  Value lang = Value::object();
  lang.insert("language", language);
  options.insert("raw", std::move(lang));
  body.insert("mode", "raw");
  body.insert("options", std::move(options));
  body.insert("raw", r.body ? Value(*r.body) : Value());
  return body;
}

// Null for the kind "none". The form and multipart kinds store JSON text that is turned back into
// rows; the remaining kinds go out as raw text.
Result<Value> body_object(const NormalizedRequest& r, std::vector<std::string>& warnings) {
  if (r.body_kind == "none") return Value();
  Value body = Value::object();
  // A missing body reads as an empty list, so the two list kinds give no rows instead of a parse
  // error. raw_body looks at r.body itself and is not affected by this default.
  std::string_view text = r.body ? std::string_view(*r.body) : std::string_view("[]");
  if (r.body_kind == "form-urlencoded") {
    auto pairs = form_fields(text);
    if (!pairs) {
      // A body saved as text under the form kind: sent as that text, so exported as it.
      warnings.push_back("Request \"" + r.name +
                         "\": its form-urlencoded body is a text, not a list of fields, and is exported as raw text.");
      return raw_body(r, "text");
    }
    body.insert("mode", "urlencoded");
    body.insert("urlencoded", pair_rows(*pairs));
  } else if (r.body_kind == "multipart-form-data") {
    OSTREL_TRY_ASSIGN(Value parts, parse_text(text));
    // Unlike the form kind, multipart has no raw fallback: JSON that is not an array fails the
    // export.
    if (!parts.is_array()) return core::fail(AppError::serialization(json::invalid_type(parts, "a sequence").message));
    Value rows = Value::array();
    for (const Value& part : parts.as_array()) {
      const Value* enabled = part.find("enabled");
      Value row = Value::object();
      // Only an explicit false disables the row; a missing or non-boolean "enabled" counts as
      // enabled.
      row.insert("disabled", enabled != nullptr && enabled->is_bool() && !enabled->as_bool());
      row.insert("key", member_or_null(part, "key"));
      const Value* type = part.find("type");
      if (type != nullptr && type->is_string() && type->as_string() == "file") {
        // A file part keeps its key, flag and type. Its src is null and nothing else the part
        // holds is copied.
        row.insert("src", Value());
        row.insert("type", "file");
      } else {
        row.insert("type", "text");
        row.insert("value", member_or_null(part, "value"));
      }
      rows.push_back(std::move(row));
    }
    body.insert("formdata", std::move(rows));
    body.insert("mode", "formdata");
  } else {
    return raw_body(r, r.body_kind == "json" ? "json" : "text");
  }
  return body;
}

// Gives at least one piece and keeps empty ones: "a//b" split at '/' is "a", "", "b". The pieces
// are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

Value string_list(const std::vector<std::string_view>& parts) {
  Value out = Value::array();
  for (std::string_view p : parts) out.push_back(p);
  return out;
}

// The pairs of the URL's own query string (up to any '#') as query rows, their text as it
// stands: the runner sends the "query" rows only, so these come first, as our sender sends
// them. A piece without '=' has the value null, which the runner sends as the bare key.
Value url_query_rows(std::string_view raw) {
  Value rows = Value::array();
  // The fragment goes first, so a '?' behind the '#' does not start a query: "/a#b?c=1" has no
  // rows.
  raw = raw.substr(0, raw.find('#'));
  std::size_t q = raw.find('?');
  if (q == std::string_view::npos) return rows;
  for (std::string_view piece : split(raw.substr(q + 1), '&')) {
    // Doubled or trailing '&' leave empty pieces, which carry no pair.
    if (piece.empty()) continue;
    // Only the first '=' divides, so "t=a=b" has the key "t" and the value "a=b". "k=" has an
    // empty value, while "k" has null.
    std::size_t eq = piece.find('=');
    Value row = Value::object();
    row.insert("disabled", false);
    row.insert("key", piece.substr(0, eq));
    row.insert("value", eq == std::string_view::npos ? Value() : Value(piece.substr(eq + 1)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The URL's parts as Postman's runner reads a URL object (it ignores "raw"): protocol, host
// segments, port and path segments. User information is left out.
void add_url_parts(Value& url, std::string_view raw) {
  // Query and fragment are cut before anything else, so a '/', ':' or '@' inside them cannot be
  // taken for part of the address. With the scheme gone, "a.b:8080/v1/x" gives host ["a", "b"],
  // port "8080" and path ["v1", "x"].
  raw = raw.substr(0, raw.find_first_of("?#"));
  if (std::size_t scheme = raw.find("://"); scheme != std::string_view::npos) {
    url.insert("protocol", raw.substr(0, scheme));
    raw.remove_prefix(scheme + 3);
  }
  std::size_t slash = raw.find('/');
  std::string_view authority = raw.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : raw.substr(slash + 1);
  // This must precede the port search, or the ':' between user and password could be read as the
  // start of a port.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A port follows the last ':' of the authority: digits, or one whole placeholder.
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    const bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    // At least one character must stand between the braces, and the first brace after the opening
    // pair must begin the closing one. "{{p}}" passes; "{{a}}{{b}}" does not. A tail that is
    // neither form stays in the host.
    const bool placeholder = port.size() > 4 && port.starts_with("{{") && port.ends_with("}}") &&
                             port.find_first_of("{}", 2) == port.size() - 2;
    if (digits || placeholder) {
      url.insert("port", port);
      authority = authority.substr(0, colon);
    }
  }
  if (!authority.empty()) url.insert("host", string_list(split(authority, '.')));
  // Without a slash there is no path member, while "a.b/" gives one empty segment, so a trailing
  // slash is kept.
  if (slash != std::string_view::npos) url.insert("path", string_list(split(path, '/')));
}

Result<Value> request_item(const NormalizedRequest& r, std::vector<std::string>& warnings) {
  OSTREL_TRY_ASSIGN(Value auth, parse_text(r.auth_json));
  Value events = Value::array();
  // An absent script adds no entry, but the event array is written even when empty.
  if (r.pre_request_script) events.push_back(event("prerequest", *r.pre_request_script));
  if (r.post_response_script) events.push_back(event("test", *r.post_response_script));
  OSTREL_TRY_ASSIGN(Value body, body_object(r, warnings));
  Value url = Value::object();
  add_url_parts(url, r.url);
  Value query = url_query_rows(r.url);
  // Disabled pairs are exported too, as rows marked disabled. The query member is left out only
  // when neither source gives a row.
  for (const auto& kv : r.query) query.push_back(pair_row(kv));
  if (!query.as_array().empty()) url.insert("query", std::move(query));
  url.insert("raw", r.url);
  OSTREL_TRY_ASSIGN(Value settings, parse_text(r.settings_json));

  Value request = Value::object();
  request.insert("auth", auth_object(auth));
  request.insert("body", std::move(body));
  request.insert("header", pair_rows(r.headers));
  request.insert("method", r.method);
  request.insert("url", std::move(url));
  // raw_body labels every kind but json as "text", so the mode and language cannot give the kind
  // back; this member keeps it.
  request.insert("x-ostrel-body-kind", r.body_kind);
  request.insert("x-ostrel-settings", std::move(settings));
  request.insert("x-ostrel-url", r.url);

  Value item = Value::object();
  item.insert("event", std::move(events));
  item.insert("name", r.name);
  item.insert("request", std::move(request));
  return item;
}

// The items under one parent before sorting: folders in list order, then requests.
struct Child {
  std::int64_t sort_order;
  bool folder;
  // Position in collection.folders or collection.requests, depending on `folder`.
  std::size_t index;
};

// One open level of the walk: `next` is the child to resume at, and `items` gathers the finished
// output of those before it.
struct Frame {
  std::optional<std::size_t> folder;  // none for the top level
  std::vector<Child> children;
  std::size_t next = 0;
  Value items = Value::array();
};

}  // namespace

// With null `warnings` the messages go to a local list and are dropped; the document is the same.
Result<Value> encode(const NormalizedCollection& collection, std::vector<std::string>* warnings) {
  std::vector<std::string> ignored;
  std::vector<std::string>& said = warnings != nullptr ? *warnings : ignored;
  // Children by parent source id; the top level under none.
  std::map<std::string, std::vector<Child>, std::less<>> by_parent;
  std::vector<Child> top;
  auto add = [&](const std::optional<std::string>& parent, Child child) {
    (parent ? by_parent[*parent] : top).push_back(child);
  };
  // Folders are added before requests, and the sort is stable, so a folder precedes a request with
  // an equal sort_order.
  for (std::size_t i = 0; i < collection.folders.size(); ++i) {
    add(collection.folders[i].parent_source_id, Child{collection.folders[i].sort_order, true, i});
  }
  for (std::size_t i = 0; i < collection.requests.size(); ++i) {
    add(collection.requests[i].parent_source_id, Child{collection.requests[i].sort_order, false, i});
  }
  // Takes a copy, which leaves the lists in by_parent intact for another folder with the same
  // source id.
  auto sorted_children = [](std::vector<Child> children) {
    std::ranges::stable_sort(children, {}, &Child::sort_order);
    return children;
  };

  // Depth-first without recursion; each folder is written once, so a parent cycle among
  // folders with repeated source ids ends instead of looping.
  std::vector<bool> visited(collection.folders.size(), false);
  std::vector<Frame> stack;
  stack.push_back(Frame{.folder = std::nullopt, .children = sorted_children(top)});
  Value root_items;
  while (!stack.empty()) {
    // The reference ends with the next push or pop on the stack, so the push below is the last
    // step of the loop.
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      // The finished frame is moved out before the pop destroys it. After the pop, stack.back() is
      // the parent, which receives the folder's item; the bottom frame has no folder and supplies
      // the root list.
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (!done.folder) {
        root_items = std::move(done.items);
        break;
      }
      Value item = Value::object();
      item.insert("item", std::move(done.items));
      item.insert("name", collection.folders[*done.folder].name);
      stack.back().items.push_back(std::move(item));
      continue;
    }
    // The cursor moves on before a child frame is pushed, so the parent resumes at the following
    // child.
    const Child child = frame.children[frame.next++];
    if (!child.folder) {
      OSTREL_TRY_ASSIGN(Value item, request_item(collection.requests[child.index], said));
      frame.items.push_back(std::move(item));
      continue;
    }
    if (visited[child.index]) continue;
    visited[child.index] = true;
    std::vector<Child> children;
    // A folder without children has no entry here; it still gets a frame and is written with an
    // empty item list.
    if (auto it = by_parent.find(collection.folders[child.index].source_id); it != by_parent.end()) {
      children = sorted_children(it->second);
    }
    stack.push_back(Frame{.folder = child.index, .children = std::move(children)});
  }

  Value info = Value::object();
  info.insert("description", collection.description ? Value(*collection.description) : Value());
  info.insert("name", collection.name);
  info.insert("schema", kSchemaV21);
  Value document = Value::object();
  document.insert("info", std::move(info));
  document.insert("item", std::move(root_items));
  return document;
}

}  // namespace ostrel::http::postman
