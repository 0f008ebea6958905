// Collection structure and request URLs and auth in OpenAPI terms: folder paths and tags,
// path templates, servers, security schemes; and the environments extension.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core_names.hpp"
#include "ostrel/core/redaction.hpp"
#include "ostrel/core/secret_rules.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/openapi_export.hpp"

namespace ostrel::http::openapi_export {

namespace {

// Accepts ASCII letters, digits, "-", "." and "_" only. "base-url.v2" is a name; an empty text or
// "a b" is not.
bool template_name(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search continues after the inserted text, so the loop ends even when the new text contains
  // the old. The text to replace must not be empty, as that would match at every position without
  // end.
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// One path piece with its placeholders in single braces; appends the parameters it names.
std::string normalize_piece(std::string_view piece, std::vector<std::string>& parameters) {
  // A colon counts only when the whole rest of the piece is a name: ":id" becomes "{id}", while
  // ":" alone and ":id/x" style mixtures such as ":a:b" go on to the steps below.
  if (piece.size() > 1 && piece[0] == ':' && template_name(piece.substr(1))) {
    parameters.emplace_back(piece.substr(1));
    return "{" + std::string(piece.substr(1)) + "}";
  }
  std::string out(piece);
  // Marks where this piece's names start, so the check for repeats below looks only at names from
  // the same piece.
  const std::size_t first = parameters.size();
  // Double braces are rewritten before the single-brace scan. For "{{base}}...{head}" this step
  // adds "base" and leaves "{base}...{head}"; the scan then finds "base" already listed and adds
  // only "head".
  for (const std::string& name : extract_template_variables(piece)) {
    replace_all(out, "{{" + name + "}}", "{" + name + "}");
    parameters.push_back(name);
  }
  // Every single-brace template of the rewritten piece names a parameter, also where a piece
  // holds more than one ("{base}...{head}").
  for (std::size_t open = out.find('{'); open != std::string::npos; open = out.find('{', open + 1)) {
    // Braces that stand next to another opening brace belong to a double-brace form left in place
    // and are passed over.
    if ((open > 0 && out[open - 1] == '{') || (open + 1 < out.size() && out[open + 1] == '{')) continue;
    std::size_t close = out.find('}', open + 1);
    if (close == std::string::npos) break;
    std::string_view name = std::string_view(out).substr(open + 1, close - open - 1);
    if (!template_name(name)) continue;
    if (std::find(parameters.begin() + static_cast<std::ptrdiff_t>(first), parameters.end(), name) ==
        parameters.end()) {
      parameters.emplace_back(name);
    }
  }
  return out;
}

// Builds the scheme from the kind and, for an API key, its name and location. No credential is
// available here, as the descriptor does not hold one.
OpenApiSecurityScheme scheme_for(const AuthDescriptor& auth) {
  OpenApiSecurityScheme s;
  std::string_view label;
  // Each case assigns the whole scheme, so the description and extensions must be set after the
  // switch. A new kind needs a case that sets both the scheme and the label.
  switch (auth.kind) {
    case AuthDescriptor::Kind::Basic:
      s = {.type = "http", .scheme = "basic"};
      label = "HTTP Basic";
      break;
    case AuthDescriptor::Kind::Bearer:
      s = {.type = "http", .scheme = "bearer", .bearer_format = "Bearer token"};
      label = "Bearer";
      break;
    case AuthDescriptor::Kind::ApiKey:
      s = {.type = "apiKey", .in = auth.location, .name = auth.name};
      label = "API key";
      break;
  }
  s.description = fmt::format("{} authentication exported from Ostrel. Credential values are omitted.", label);
  s.extensions.emplace("x-ostrel-credential-values-omitted", true);
  return s;
}

// A single requirement with an empty scope list. The name comes from the same function that
// register_security_scheme uses, so the reference and the registered scheme agree.
std::vector<SecurityRequirement> requirement(const AuthDescriptor& auth) {
  SecurityRequirement r;
  r.emplace(security_scheme_name(auth), std::vector<std::string>{});
  return {std::move(r)};
}

}  // namespace

FolderPaths build_folder_paths(const std::vector<ApiCollectionFolder>& folders) {
  // The keys and pointers refer into the folder list, which does not change during the call. If an
  // id occurs twice, the later folder is used for lookups.
  std::map<std::string_view, const ApiCollectionFolder*, std::less<>> by_id;
  for (const ApiCollectionFolder& f : folders) by_id.insert_or_assign(f.id, &f);
  FolderPaths out;
  for (const ApiCollectionFolder& f : folders) {
    std::set<std::string_view, std::less<>> visited;
    std::vector<std::string_view> names;
    std::string_view id = f.id;
    // The visited set ends the walk when parents form a loop: with A under B and B under A, the
    // path of A is "B / A" and the walk stops on meeting A again.
    while (visited.insert(id).second) {
      auto it = by_id.find(id);
      // A parent id that is not in the list ends the walk, and the path starts at the highest
      // folder found.
      if (it == by_id.end()) break;
      names.push_back(it->second->name);
      if (!it->second->parent_folder_id) break;
      id = *it->second->parent_folder_id;
    }
    std::string path;
    // The names were collected from the folder up to the root, so they are joined in reverse.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      if (!path.empty()) path += " / ";
      path += *name;
    }
    out.insert_or_assign(f.id, std::move(path));
  }
  return out;
}

std::vector<OpenApiTag> build_tags(const std::vector<ApiCollectionFolder>& folders, const FolderPaths& paths) {
  auto path_of = [&](const ApiCollectionFolder& f) -> std::string_view {
    auto it = paths.find(f.id);
    return it == paths.end() ? std::string_view() : std::string_view(it->second);
  };
  std::vector<const ApiCollectionFolder*> sorted;
  for (const ApiCollectionFolder& f : folders) sorted.push_back(&f);
  // Folders with equal paths are ordered by sort order and then by id, so their order does not
  // depend on how the list came in when ids are distinct.
  std::ranges::stable_sort(sorted, [&](const ApiCollectionFolder* a, const ApiCollectionFolder* b) {
    if (auto c = path_of(*a).compare(path_of(*b)); c != 0) return c < 0;
    if (a->sort_order != b->sort_order) return a->sort_order < b->sort_order;
    return a->id < b->id;
  });
  std::vector<OpenApiTag> tags;
  for (const ApiCollectionFolder* f : sorted) {
    auto it = paths.find(f->id);
    if (it == paths.end()) continue;
    OpenApiTag tag;
    tag.name = it->second;
    tag.extensions.emplace("x-ostrel-folder-id", f->id);
    tag.extensions.emplace("x-ostrel-folder-path", it->second);
    // The path joins names with " / ", which a name may hold itself: the exact name and the
    // parent let our import rebuild the tree as it was.
    tag.extensions.emplace("x-ostrel-folder-name", f->name);
    // The parent is named only if it has a path of its own, so the extension does not point to a
    // folder that is not in the map.
    if (f->parent_folder_id && paths.contains(*f->parent_folder_id)) {
      tag.extensions.emplace("x-ostrel-folder-parent-id", *f->parent_folder_id);
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

// Returns the names in order of appearance, repeats included; callers remove those where it
// matters. "{{ a }}/{{b c}}/{{d}}" gives "a" and "d", because white space is trimmed at the ends
// but not allowed inside.
std::vector<std::string> extract_template_variables(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    std::size_t open = s.find("{{");
    if (open == std::string_view::npos) break;
    std::size_t close = s.find("}}", open + 2);
    // An opening pair without a closing one ends the scan, as nothing after it can be complete.
    if (close == std::string_view::npos) break;
    std::string_view name = text::trim(s.substr(open + 2, close - open - 2));
    if (template_name(name)) out.emplace_back(name);
    s.remove_prefix(close + 2);
  }
  return out;
}

std::string normalize_leading_slash(std::string_view s) {
  s = text::trim(s);
  if (s.empty()) return "/";
  if (s.starts_with('/')) return std::string(s);
  return "/" + std::string(s);
}

PreparedRequest prepare_request(const core::models::ApiSavedRequest& request) {
  PreparedRequest p;
  // Only the address is kept, so the saved request must outlive the prepared one.
  p.request = &request;
  std::string_view url = text::trim(request.url);
  // The fragment and query are cut off for the server and path only. The template variables
  // further down are read from the full URL.
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  std::string_view path_part = url;
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    std::size_t slash = url.find('/', scheme + 3);
    p.server_url = std::string(url.substr(0, slash));
    path_part = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  } else if (url.starts_with("{{")) {
    // A leading placeholder is a server only when it is the whole URL or a slash follows.
    // "{{base}}/users" gives the server "{{base}}" and the path "/users"; "{{base}}users" gives no
    // server and the path "/{base}users".
    std::size_t close = url.find("}}");
    if (close != std::string_view::npos && close + 2 == url.size()) {
      p.server_url = std::string(url);
      path_part = {};
    } else if (close != std::string_view::npos && url[close + 2] == '/') {
      p.server_url = std::string(url.substr(0, close + 2));
      path_part = url.substr(close + 2);
    }
  }
  p.original_path = normalize_leading_slash(path_part);

  std::string path;
  // A view into original_path, which must not change while the loop runs.
  std::string_view rest = p.original_path;
  while (true) {
    std::size_t slash = rest.find('/');
    // Pieces are rewritten one at a time because ":name" counts only at the start of a piece.
    // "/users/:id" splits into "", "users" and ":id" and is joined again as "/users/{id}".
    path += normalize_piece(rest.substr(0, slash), p.path_parameters);
    if (slash == std::string_view::npos) break;
    path.push_back('/');
    rest.remove_prefix(slash + 1);
  }
  p.path = normalize_leading_slash(path);
  auto dup = std::ranges::unique(p.path_parameters);
  p.path_parameters.erase(dup.begin(), dup.end());

  std::vector<std::string> names = extract_template_variables(request.url);
  auto add = [&](std::string_view s) {
    auto more = extract_template_variables(s);
    names.insert(names.end(), more.begin(), more.end());
  };
  if (request.body) add(*request.body);
  add(request.headers_json);
  add(request.query_json);
  // Sorting comes first because unique removes only neighbouring repeats. A name used in both the
  // URL and the body is then listed once.
  std::ranges::sort(names);
  auto last = std::ranges::unique(names);
  names.erase(last.begin(), last.end());
  p.template_variables = std::move(names);
  p.auth = parse_auth(request.auth_json);
  return p;
}

OpenApiServer build_server(std::string_view url, const std::map<std::string, std::string, std::less<>>& defaults) {
  OpenApiServer server;
  // Workspace placeholders, also with white space inside the braces, become server variables
  // in single braces.
  std::string rewritten;
  for (std::string_view rest = url;;) {
    std::size_t open = rest.find("{{");
    std::size_t close = open == std::string_view::npos ? open : rest.find("}}", open + 2);
    // An opening pair without a closing one is copied unchanged with everything after it.
    if (close == std::string_view::npos) {
      rewritten += rest;
      break;
    }
    std::string_view name = text::trim(rest.substr(open + 2, close - open - 2));
    rewritten += rest.substr(0, open);
    if (template_name(name)) {
      const std::string placeholder = "{{" + std::string(name) + "}}";
      rewritten += "{" + std::string(name) + "}";
      OpenApiServerVariable var;
      auto it = defaults.find(name);
      // A variable with a known value gets that as its default; otherwise the default is the
      // placeholder itself. "{{ base }}/v1" becomes "{base}/v1", and without a value for "base"
      // its default is "{{base}}".
      var.default_value = it != defaults.end() ? it->second : placeholder;
      var.extensions.emplace("x-ostrel-original-placeholder", placeholder);
      server.variables.insert_or_assign(std::string(name), std::move(var));
    } else {
      // Text in double braces that is not a valid name is copied as written; the scan below then
      // looks at it again.
      rewritten += rest.substr(open, close + 2 - open);
    }
    rest.remove_prefix(close + 2);
  }
  // Every other "{name}" of the URL (as readers find them: a brace, anything but "}", a
  // closing brace) is a variable too. The URL is sent with it as written, and the import keeps
  // it so, hence its default is its own text.
  for (std::size_t from = 0;;) {
    std::size_t open = rewritten.find('{', from);
    std::size_t close = open == std::string::npos ? open : rewritten.find('}', open + 1);
    if (close == std::string::npos) break;
    from = open + 1;
    // An empty pair "{}" names nothing, so the scan goes on just after its opening brace.
    if (close == open + 1) continue;
    from = close + 1;
    // The name may hold any character but "}". For a leftover "{{a b}}" the first closing brace
    // ends it, so the name is "{a b" and the default "{{a b}".
    std::string name = rewritten.substr(open + 1, close - open - 1);
    // A variable set by the first pass keeps its default and its original placeholder.
    if (server.variables.contains(name)) continue;
    OpenApiServerVariable var;
    var.default_value = rewritten.substr(open, close + 1 - open);
    server.variables.emplace(std::move(name), std::move(var));
  }
  server.url = std::move(rewritten);
  server.extensions.emplace("x-ostrel-original-url", std::string(url));
  return server;
}

// None for text that is not a JSON object, for a missing type and for any type other than the
// three below. The descriptor carries the kind and, for an API key, where it goes, but no
// credential.
std::optional<AuthDescriptor> parse_auth(std::string_view auth_json) {
  auto v = json::parse(auth_json);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* type = v->find("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string& t = type->as_string();
  if (t == "basic") return AuthDescriptor{.kind = AuthDescriptor::Kind::Basic};
  if (t == "bearer") return AuthDescriptor{.kind = AuthDescriptor::Kind::Bearer};
  if (t != "api-key") return std::nullopt;
  // These defaults stand unless the JSON says otherwise: a missing or blank key keeps the name,
  // and any "addTo" other than exactly "query" keeps the header.
  AuthDescriptor d{.kind = AuthDescriptor::Kind::ApiKey, .name = "X-API-Key", .location = "header"};
  if (const json::Value* key = v->find("key");
      key != nullptr && key->is_string() && !text::is_blank(key->as_string())) {
    d.name = key->as_string();
  }
  if (const json::Value* add_to = v->find("addTo");
      add_to != nullptr && add_to->is_string() && add_to->as_string() == "query") {
    d.location = "query";
  }
  return d;
}

// Auth is shared only if every request has the same descriptor. One request without auth, or an
// empty list, gives none.
std::optional<AuthDescriptor> infer_shared_auth(const std::vector<PreparedRequest>& requests) {
  if (requests.empty() || !requests.front().auth) return std::nullopt;
  for (const PreparedRequest& r : requests) {
    if (r.auth != requests.front().auth) return std::nullopt;
  }
  return requests.front().auth;
}

std::string security_scheme_name(const AuthDescriptor& auth) {
  if (auth.kind == AuthDescriptor::Kind::Basic) return "basicAuth";
  if (auth.kind == AuthDescriptor::Kind::Bearer) return "bearerAuth";
  // Builds a lower-case name from the API key's own name: "X-API-Key" in a header gives
  // "apiKey_header_x_api_key".
  std::string slug;
  for (char c : auth.name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      slug.push_back(text::ascii_lower(c));
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // One "_" per character: continuation bytes of a UTF-8 sequence add nothing.
      slug.push_back('_');
    }
  }
  // Underscores at both ends are dropped. A name made only of other characters, such as "--",
  // leaves nothing and becomes "key".
  std::size_t first = slug.find_first_not_of('_');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('_') - first + 1);
  if (slug.empty()) slug = "key";
  return "apiKey_" + auth.location + "_" + slug;
}

void register_security_scheme(std::map<std::string, OpenApiSecurityScheme, std::less<>>& schemes,
                              const AuthDescriptor& auth) {
  std::string name = security_scheme_name(auth);
  // The first descriptor registered under a name stays, so calling this once per request is fine.
  if (schemes.contains(name)) return;
  schemes.emplace(std::move(name), scheme_for(auth));
}

std::optional<std::vector<SecurityRequirement>> document_security(const std::optional<AuthDescriptor>& document) {
  if (!document) return std::nullopt;
  return requirement(*document);
}

std::optional<std::vector<SecurityRequirement>> operation_security(const std::optional<AuthDescriptor>& document,
                                                                   const std::optional<AuthDescriptor>& request) {
  if (document && request) {
    // An operation with the document's auth writes nothing and inherits it.
    if (*document == *request) return std::nullopt;
    return requirement(*request);
  }
  // An empty list is not the same as none: in OpenAPI it lifts the document's security for this
  // operation, while none would let a request without auth inherit it.
  if (document) return std::vector<SecurityRequirement>{};
  if (request) return requirement(*request);
  return std::nullopt;
}

// ---------------------------------------------------------------- environments

ExportEnvironment to_export_environment(core::models::WorkspaceEnvironment environment) {
  // The environment is taken by value, so its strings can be moved out instead of copied. The
  // plain flags are copied.
  ExportEnvironment out{.id = std::move(environment.id),
                        .name = std::move(environment.name),
                        .variables = {},
                        .is_active = environment.is_active};
  out.variables.reserve(environment.variables.size());
  for (auto& v : environment.variables) {
    out.variables.push_back(ExportVariable{
        .key = std::move(v.key), .value = std::move(v.value), .enabled = v.is_enabled, .secret = v.is_secret});
  }
  return out;
}

namespace {

// A variable whose value the export hides: secret, under a secret name, holding a reference
// to a stored secret, or a value of a secret form.
bool hidden_variable(const ExportVariable& v) { return core::redaction::is_secret_variable(v.key, v.value, v.secret); }

}  // namespace

json::Value environment_extension(const std::vector<ExportEnvironment>& environments,
                                  std::vector<exchange::BlankedPlace>* blanked) {
  json::Value out = json::Value::array();
  for (const ExportEnvironment& e : environments) {
    json::Value variables = json::Value::array();
    for (const ExportVariable& v : e.variables) {
      const bool redacted = hidden_variable(v);
      // Only a real value that gets hidden is reported. An empty one, or one that already is the
      // marker, is not.
      if (redacted && blanked != nullptr && !v.value.empty() && v.value != core::redaction::kRedacted) {
        blanked->push_back({.request = e.name, .part = "environment", .name = v.key});
      }
      json::Value var = json::Value::object();
      var.insert("enabled", v.enabled);
      var.insert("isSecret", v.secret);
      var.insert("key", v.key);
      var.insert("redacted", redacted);
      // A hidden variable stays in the list with its key and flags; only its value is replaced.
      // The "redacted" flag lets a reader tell the marker from a value that merely looks like it.
      var.insert("value", redacted ? std::string(core::redaction::kRedacted) : v.value);
      variables.push_back(std::move(var));
    }
    json::Value env = json::Value::object();
    env.insert("id", e.id);
    env.insert("isActive", e.is_active);
    env.insert("name", e.name);
    env.insert("variables", std::move(variables));
    out.push_back(std::move(env));
  }
  return out;
}

std::map<std::string, std::string, std::less<>> active_environment_variables(
    const std::vector<ExportEnvironment>& environments) {
  std::map<std::string, std::string, std::less<>> out;
  // If several environments are marked active, the first one counts. With none the result is
  // empty.
  auto active = std::ranges::find_if(environments, &ExportEnvironment::is_active);
  if (active == environments.end()) return out;
  for (const ExportVariable& v : active->variables) {
    // Disabled and hidden variables are left out, so no hidden value can pass through this map. If
    // a key occurs more than once, the last variable that passes this test wins.
    if (v.enabled && !hidden_variable(v)) out.insert_or_assign(v.key, v.value);
  }
  return out;
}

}  // namespace ostrel::http::openapi_export
