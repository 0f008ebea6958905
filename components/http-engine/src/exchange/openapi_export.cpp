// OpenAPI document assembly and the export entry point that gathers its inputs.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core_names.hpp"
#include "exchange/openapi_history.hpp"
#include "ostrel/core/scrub.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/helpers.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::openapi_export {

namespace {

// Exports a saved collection as an OpenAPI document and keeps what the standard has no place for
// in x-ostrel extensions. export_collection_openapi loads the collection, its folders and
// requests, works out the URLs they expect, and uses these to narrow the history rows it reads. It
// then redacts copies of the requests and calls build_document, which matches history against the
// stored requests but fills the document from the redacted ones. serialize_document turns the
// result into text. The list of blanked places is shared through a pointer along the way, so it is
// moved into the result last.
constexpr std::array<std::string_view, 8> kMethods = {"get",     "put",  "post",  "delete",
                                                      "options", "head", "patch", "trace"};

// Fails for text that is not JSON and for JSON that is not an object, such as [1]; build_document
// then gives up the whole export.
Result<json::Value> settings_object(const ApiSavedRequest& request) {
  auto v = json::parse(request.settings_json);
  if (!v) return core::fail(AppError::serialization(v.error().to_string()));
  if (!v->is_object()) return core::fail(AppError::validation("saved API request settings must be a JSON object"));
  return std::move(*v);
}

json::Value string_array(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

// At most this many URL starts and exact URLs go into the history query; more are merged
// into common starts.
constexpr std::size_t kMaxStarts = 32;
// At both limits read_history binds 565 values: the workspace id, 500 exact URLs, and a length and
// a text for each of 32 starts.
constexpr std::size_t kMaxExact = 500;

std::string common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return std::string(a.substr(0, n));
}

// What the stored URL of a row that some request can match is: one of `exact`, or starts
// with one of `starts`.
struct HistoryTerms {
  std::vector<std::string> exact;
  std::vector<std::string> starts;
};

// In sorted order a start comes before every URL it covers, and the URLs after it up to the
// last covered one are covered too. None when some row of any URL can match.
std::optional<HistoryTerms> history_terms(const Expectations& expected) {
  std::vector<std::string> urls;
  std::set<std::string, std::less<>> needed_as_start;
  for (const auto& [id, e] : expected) {
    // A request without an expectation adds no URL. If none has one, the result is two empty
    // lists, not nullopt.
    if (!e) continue;
    urls.push_back(e->stored_prefix);
    if (!e->exact) needed_as_start.insert(e->stored_prefix);
  }
  std::ranges::sort(urls);
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  HistoryTerms out;
  // With /a needed as a start and /a/1 and /b exact, /a goes to starts, /a/1 is skipped as
  // covered, and /b goes to exact. A URL that is exact for one request and a start for another is
  // kept as a start, which covers both.
  for (std::string& u : urls) {
    if (!out.starts.empty() && u.starts_with(out.starts.back())) continue;
    if (needed_as_start.contains(u)) {
      // Every URL begins with the empty string, so no narrowing by URL is possible.
      if (u.empty()) return std::nullopt;
      out.starts.push_back(std::move(u));
    } else {
      out.exact.push_back(std::move(u));
    }
  }
  // All exact URLs become starts, not just those over the limit. This lets in more rows than can
  // match, as /a/1 then also covers /a/10, and leaves the decision to the matcher. Sorting again
  // puts URLs with long common starts next to each other for the merge below.
  if (out.exact.size() > kMaxExact) {
    out.starts.insert(out.starts.end(), std::make_move_iterator(out.exact.begin()),
                      std::make_move_iterator(out.exact.end()));
    out.exact.clear();
    std::ranges::sort(out.starts);
  }
  if (out.starts.size() > kMaxStarts) {
    std::vector<std::string> merged;
    // Rounds up, so that the number of groups stays within kMaxStarts: 33 starts give chunks of 2
    // and 17 groups, 501 give chunks of 16 and 32 groups.
    const std::size_t chunk = (out.starts.size() + kMaxStarts - 1) / kMaxStarts;
    for (std::size_t i = 0; i < out.starts.size(); i += chunk) {
      std::string start = out.starts[i];
      for (std::size_t k = i + 1; k < std::min(out.starts.size(), i + chunk); ++k)
        start = common_prefix(start, out.starts[k]);
      // A group with nothing in common would match every row, so the caller falls back to the
      // query without URLs.
      if (start.empty()) return std::nullopt;
      merged.push_back(std::move(start));
    }
    out.starts = std::move(merged);
  }
  return out;
}

// The workspace's history rows that some request of the collection can match, newest first.
Result<std::vector<ApiHistoryDetail>> read_history(const ApiClientService& service, std::string_view workspace_id,
                                                   std::string_view collection_id, const Expectations& expected) {
  std::string sql =
      "SELECT h.id, h.workspace_id, h.name, h.method, h.url, h.request_headers_json, h.request_query_json, "
      "h.request_body, h.request_body_kind, h.status, h.duration_ms, h.response_headers_json, "
      "h.response_body_preview, h.created_at, h.updated_at FROM api_history h WHERE h.workspace_id = ?1 AND ";
  std::vector<core::sqlite::Param> params{std::string(workspace_id)};
  // Binds a value and returns its placeholder. ?1 is already taken by the workspace id, so the
  // first call returns ?2.
  auto next = [&](core::sqlite::Param p) {
    params.push_back(std::move(p));
    return "?" + std::to_string(params.size());
  };
  // The matcher checks the method; the query narrows by URL alone, which costs less per row.
  if (auto terms = history_terms(expected)) {
    // No request can match, so no query is run; an empty condition in the parentheses below would
    // not be valid SQL.
    if (terms->exact.empty() && terms->starts.empty()) return std::vector<ApiHistoryDetail>();
    std::vector<std::string> any;
    if (!terms->exact.empty()) {
      std::string in = "h.url IN (";
      for (std::size_t i = 0; i < terms->exact.size(); ++i) {
        if (i > 0) in += ", ";
        in += next(std::move(terms->exact[i]));
      }
      any.push_back(in + ")");
    }
    for (std::string& start : terms->starts) {
      // Bytes, not characters: the stored URL starts with exactly these bytes.
      const std::string n = next(static_cast<std::int64_t>(start.size()));
      any.push_back("substr(CAST(h.url AS BLOB), 1, " + n + ") = CAST(" + next(std::move(start)) + " AS BLOB)");
    }
    // The parentheses matter: AND binds tighter than OR, so without them the later terms would
    // bring in rows of other workspaces.
    sql += '(';
    for (std::size_t i = 0; i < any.size(); ++i) {
      if (i > 0) sql += " OR ";
      sql += any[i];
    }
    sql += ')';
  } else {
    // No URL was bound on this path, so the collection id becomes ?2. Within the workspace, the
    // method comparison is all that narrows the rows here.
    sql += "UPPER(h.method) IN (SELECT UPPER(r.method) FROM api_requests r WHERE r.workspace_id = ?1 AND "
           "r.collection_id = ?2 AND r.deleted_at IS NULL)";
    params.emplace_back(std::string(collection_id));
  }
  sql += " ORDER BY h.created_at DESC";
  OSTREL_TRY_ASSIGN(auto rows, service.db().query(sql, params));
  return core::sqlite::from_rows<ApiHistoryDetail>(rows);
}

}  // namespace

// Creates the array on first use. A value already under key that is not an array stays as it is,
// and the new value is then not added.
void append_extension_array(Extensions& extensions, std::string_view key, json::Value value) {
  auto it = extensions.find(key);
  if (it == extensions.end()) it = extensions.emplace(std::string(key), json::Value::array()).first;
  if (it->second.is_array()) it->second.push_back(std::move(value));
}

Result<OpenApiDocument> build_document(const OpenApiExportSource& source, const ApiClientService& service) {
  return build_document(source, service, nullptr);
}

Result<OpenApiDocument> build_document(const OpenApiExportSource& source, const ApiClientService& service,
                                       const Expectations* known) {
  const FolderPaths folder_paths = build_folder_paths(source.folders);
  OpenApiDocument doc;
  doc.tags = build_tags(source.folders, folder_paths);

  std::map<std::string, std::map<std::string, OpenApiResponse, std::less<>>, std::less<>> responses;
  {
    HistoryMatcher matcher(service, source.history, known);
    // Redaction can change the text that history is matched by, so the stored requests are used
    // when given. The responses are keyed by id, through which the redacted request with the same
    // id finds them below.
    const auto& matched = source.history_requests ? *source.history_requests : source.requests;
    for (const ApiSavedRequest& r : matched) {
      OSTREL_TRY_ASSIGN(auto built, matcher.responses(r, source.blanked));
      responses.insert_or_assign(r.id, std::move(built));
    }
  }

  std::vector<PreparedRequest> prepared;
  prepared.reserve(source.requests.size());
  for (const ApiSavedRequest& r : source.requests) prepared.push_back(prepare_request(r));

  std::optional<AuthDescriptor> document_auth;
  bool inferred = false;
  if (source.auth_json) document_auth = parse_auth(*source.auth_json);
  // Auth given by the source comes first. When it is missing or parse_auth yields nothing, one
  // shared by the requests is looked for, and finding it marks the document with
  // x-ostrel-collection-security-inferred.
  if (!document_auth) {
    document_auth = infer_shared_auth(prepared);
    inferred = document_auth.has_value();
  }
  std::map<std::string, OpenApiSecurityScheme, std::less<>> schemes;
  if (document_auth) register_security_scheme(schemes, *document_auth);
  // The requests' own auth is registered too, as an operation's security may name only schemes
  // defined under components.
  for (const PreparedRequest& p : prepared) {
    if (p.auth) register_security_scheme(schemes, *p.auth);
  }

  std::optional<std::string> server_url;
  std::set<std::string, std::less<>> distinct_servers;
  if (source.base_url && !text::is_blank(*source.base_url)) {
    server_url = std::string(text::trim(*source.base_url));
  } else {
    // One server common to all requests that have one moves to the document; with two or more,
    // each operation lists its own. With none, no servers are written.
    for (const PreparedRequest& p : prepared) {
      if (p.server_url) distinct_servers.insert(*p.server_url);
    }
    if (distinct_servers.size() == 1) server_url = *distinct_servers.begin();
  }
  const auto defaults = active_environment_variables(source.environments);
  if (server_url) doc.servers.push_back(build_server(*server_url, defaults));

  std::vector<std::string> warnings;
  for (const PreparedRequest& p : prepared) {
    const ApiSavedRequest& r = *p.request;
    ParsedKeyValues headers = parse_key_values(r.headers_json);
    ParsedKeyValues query = parse_key_values(r.query_json);
    // Marks where the URL's own pairs begin: with one saved pair and a URL ending in
    // ?page=2&limit=5, own_query is 1, pairs grows to 3, and the loop takes indexes 1 and 2.
    const std::size_t own_query = query.pairs.size();
    append_url_query(r.url, query.pairs);
    std::set<std::string, std::less<>> url_query;
    for (std::size_t i = own_query; i < query.pairs.size(); ++i)
      url_query.insert(text::ascii_lower(query.pairs[i].key));

    OpenApiOperation op;
    if (!server_url && distinct_servers.size() > 1 && p.server_url) {
      op.servers.push_back(build_server(*p.server_url, defaults));
    }
    op.security = operation_security(document_auth, p.auth);

    Extensions& ext = op.extensions;
    ext.emplace("x-ostrel-request-id", r.id);
    ext.emplace("x-ostrel-original-url", r.url);
    if (r.pre_request_script) {
      ext.emplace("x-ostrel-pre-request-script",
                  core::redaction::scrub_text(*r.pre_request_script, core::redaction::TextKind::Code));
    }
    if (r.post_response_script) {
      ext.emplace("x-ostrel-post-response-script",
                  core::redaction::scrub_text(*r.post_response_script, core::redaction::TextKind::Code));
    }
    ext.emplace("x-ostrel-script-schema-version", static_cast<long long>(r.script_schema_version));
    OSTREL_TRY_ASSIGN(json::Value settings, settings_object(r));
    ext.emplace("x-ostrel-request-settings", std::move(settings));
    if (p.original_path != p.path) ext.emplace("x-ostrel-original-path", p.original_path);
    if (r.parent_folder_id) {
      ext.emplace("x-ostrel-folder-id", *r.parent_folder_id);
      if (auto it = folder_paths.find(*r.parent_folder_id); it != folder_paths.end()) {
        ext.emplace("x-ostrel-folder-path", it->second);
        op.tags.push_back(it->second);
      }
    }
    if (!p.template_variables.empty()) ext.emplace("x-ostrel-template-variables", string_array(p.template_variables));
    if (headers.raw) ext.emplace("x-ostrel-raw-headers-json", core::redaction::scrub_stored_text(*headers.raw));
    if (query.raw) ext.emplace("x-ostrel-raw-query-json", core::redaction::scrub_stored_text(*query.raw));

    op.summary = r.name;
    op.parameters = build_parameters(p, headers.pairs, query.pairs);
    // Pairs of the URL's own query string travel inside x-ostrel-original-url too: marked, so
    // that our import applies them once.
    for (OpenApiParameter& param : op.parameters) {
      if (param.in == "query" && url_query.contains(text::ascii_lower(param.name))) {
        param.extensions.emplace("x-ostrel-url-query", true);
      }
    }
    op.request_body = build_request_body(r, headers.pairs);
    if (auto it = responses.find(r.id); it != responses.end()) op.responses = std::move(it->second);

    const std::string method = text::ascii_lower(text::trim(r.method));
    OpenApiPathItem& item = doc.paths[p.path];
    // OpenAPI has fixed keys for operations, so a method such as PURGE goes into an extension of
    // the path item instead.
    if (std::ranges::find(kMethods, method) != kMethods.end()) {
      auto existing = item.operations.find(method);
      if (existing == item.operations.end()) {
        item.operations.emplace(method, std::move(op));
      } else {
        // The first request with this path and method keeps the operation; later ones are added to
        // its extension array in the order of source.requests. op is still whole here because it
        // is moved only in the other branch.
        append_extension_array(existing->second.extensions, "x-ostrel-conflicting-operations", to_json(op));
        warnings.push_back(text::ascii_upper(method) + " " + p.path +
                           " is defined by more than one request; additional requests are preserved in "
                           "x-ostrel-conflicting-operations");
      }
    } else {
      append_extension_array(item.extensions, "x-ostrel-unsupported-operations", to_json(op));
      warnings.push_back("unsupported HTTP method " + r.method + " is preserved as an extension");
    }
  }

  doc.extensions.emplace("x-ostrel-collection-id", source.collection.id);
  if (inferred) doc.extensions.emplace("x-ostrel-collection-security-inferred", true);
  if (!source.environments.empty()) {
    doc.extensions.emplace("x-ostrel-environments", environment_extension(source.environments, source.blanked));
  }
  if (!warnings.empty()) {
    // unique removes only equal neighbours, hence the sort: three GET requests on one path give
    // the same text twice, which leaves one warning.
    std::ranges::sort(warnings);
    auto dup = std::ranges::unique(warnings);
    warnings.erase(dup.begin(), dup.end());
    doc.extensions.emplace("x-ostrel-export-warnings", string_array(warnings));
  }

  doc.info.title = source.collection.name;
  if (source.collection.description && !text::is_blank(*source.collection.description)) {
    core::redaction::Blanks blanks;
    doc.info.description = core::redaction::scrub_text(*source.collection.description, core::redaction::TextKind::Plain,
                                                       &blanks, "description");
    if (source.blanked != nullptr) {
      for (core::redaction::Blank& b : blanks) {
        // A blank in the description belongs to no request, so the collection's name goes into the
        // request field.
        source.blanked->push_back(
            {.request = source.collection.name, .part = std::move(b.part), .name = std::move(b.name)});
      }
    }
  }
  // OpenAPI requires a version here; a missing or blank one becomes 1.0.0.
  doc.info.version = source.version && !text::is_blank(*source.version) ? *source.version : "1.0.0";
  if (!schemes.empty()) doc.components = OpenApiComponents{.security_schemes = std::move(schemes)};
  doc.security = document_security(document_auth);
  return doc;
}

Result<exchange::ExportedDocument> export_collection_openapi(
    const ApiClientService& service, std::string_view workspace_id, std::string_view collection_id,
    ApiCollectionExportFormat format, std::vector<core::models::WorkspaceEnvironment> environments) {
  if (text::is_blank(workspace_id)) return core::fail(AppError::validation("workspace id cannot be empty"));
  if (text::is_blank(collection_id)) return core::fail(AppError::validation("api collection id cannot be empty"));
  if (format != ApiCollectionExportFormat::Json && format != ApiCollectionExportFormat::Yaml) {
    return core::fail(AppError::validation("expected OpenAPI format"));
  }
  OpenApiExportSource source;
  OSTREL_TRY_ASSIGN(source.collection, service.get_collection(workspace_id, collection_id));
  OSTREL_TRY_ASSIGN(source.folders, service.list_collection_folders(workspace_id, source.collection.id));
  OSTREL_TRY_ASSIGN(std::vector<ApiSavedRequest> stored, service.list_collection_requests(workspace_id, collection_id));
  // Taken from the stored requests, before redaction, and used twice: to narrow the rows read and,
  // in build_document, to match them.
  OSTREL_TRY_ASSIGN(const Expectations expected, expectations(service, stored));
  OSTREL_TRY_ASSIGN(source.history, read_history(service, workspace_id, collection_id, expected));
  source.requests.reserve(stored.size());
  std::vector<exchange::BlankedPlace> blanked;
  for (const ApiSavedRequest& r : stored) {
    // Works on a copy, since stored must stay unredacted for the matching in build_document.
    ApiSavedRequest redacted = r;
    exchange::redact_saved_request(redacted, &blanked);
    core::redaction::Blanks target;
    OSTREL_TRY_ASSIGN(ApiSavedRequest safe, domain::sanitize_saved_request(redacted, &target));
    for (core::redaction::Blank& b : target) {
      blanked.push_back({.request = safe.name, .part = std::move(b.part), .name = std::move(b.name)});
    }
    source.requests.push_back(std::move(safe));
  }
  source.history_requests = std::move(stored);
  // build_document adds to this list through the pointer, so blanked must outlive that call and
  // may be moved out only after it.
  source.blanked = &blanked;
  source.environments.reserve(environments.size());
  for (auto& e : environments) source.environments.push_back(to_export_environment(std::move(e)));

  OSTREL_TRY_ASSIGN(OpenApiDocument document, build_document(source, service, &expected));
  OSTREL_TRY_ASSIGN(std::string content, serialize_document(document, format));
  const bool json_format = format == ApiCollectionExportFormat::Json;
  return exchange::ExportedDocument{
      .content = std::move(content),
      .file_name = exchange::sanitize_file_name(source.collection.name) + ".openapi." + (json_format ? "json" : "yaml"),
      .media_type = json_format ? "application/json" : "application/yaml",
      .blanked = std::move(blanked)};
}

}  // namespace ostrel::http::openapi_export
