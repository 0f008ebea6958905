/*
 * Reads saved requests, collections and folders from SQLite and holds the rules that names,
 * request inputs and reorderings must meet. Lookups of a single row go through a StatementCache
 * and one shared SELECT shape; the overloads taking a Connection make a cache for one call and
 * forward to them. List readers return live rows of one workspace in a fixed order. The rules in
 * the middle need no database, while those at the end query the caller's connection and therefore
 * see its uncommitted writes.
 */
#include "ostrel/http/domain.hpp"
#include "ostrel/core/line_text.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "api_client/store_internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/models/body_kind.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/models/request_auth.hpp"
#include "ostrel/core/record_row.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/helpers.hpp"

namespace ostrel::http::domain {

Result<ApiCollectionDomainRow> ApiCollectionDomainRow::from_row(const core::sqlite::Row& row) {
  return core::record::read_row<ApiCollectionDomainRow>(row);
}

// Callable on an rvalue and consumes the row, so it must not be used afterwards.
ApiCollection ApiCollectionDomainRow::into_collection() && { return helpers::collection_of(std::move(*this)); }

// ---------------------------------------------------------------- readers

namespace {

// ?3 is the include_deleted flag: when true it satisfies the condition for any row, when false
// deleted_at has to be NULL. Column list and table name are formatted into the text and must stay
// fixed constants; the ids are bound.
std::string select_one(std::string_view columns, std::string_view table) {
  return fmt::format("SELECT {} FROM {} WHERE workspace_id = ?1 AND id = ?2 AND (?3 OR deleted_at IS NULL) LIMIT 1",
                     columns, table);
}

// The row `select_one` text finds, read as R; NotFound `what` when there is none.
template <class R>
Result<R> read_one(core::sqlite::StatementCache& sql, const std::string& text, std::string_view what,
                   std::string_view workspace_id, std::string_view id, bool include_deleted) {
  // The values follow the placeholder order of `select_one`. A row that is deleted, or belongs to
  // another workspace, looks the same as one that does not exist.
  OSTREL_TRY_ASSIGN(auto row, sql.query_one(text, {workspace_id, id, include_deleted}));
  if (!row) return fail(AppError::not_found(std::string(what)));
  return R::from_row(*row);
}

}  // namespace

Result<ApiSavedRequest> request_on(core::sqlite::StatementCache& sql, std::string_view workspace_id,
                                   std::string_view request_id, bool include_deleted) {
  // The text is built on the first call and reused, since it depends on constants alone.
  static const std::string text = select_one(kRequestColumns, "api_requests");
  return read_one<ApiSavedRequest>(sql, text, "api request", workspace_id, request_id, include_deleted);
}

Result<ApiCollectionDomainRow> collection_on(core::sqlite::StatementCache& sql, std::string_view workspace_id,
                                             std::string_view collection_id, bool include_deleted) {
  // This lookup returns the domain row and not an ApiCollection; a caller wanting the model
  // converts it with into_collection.
  static const std::string text = select_one(kCollectionColumns, "api_collections");
  return read_one<ApiCollectionDomainRow>(sql, text, "api collection", workspace_id, collection_id, include_deleted);
}

Result<ApiCollectionFolder> folder_on(core::sqlite::StatementCache& sql, std::string_view workspace_id,
                                      std::string_view folder_id, bool include_deleted) {
  static const std::string text = select_one(kFolderColumns, "api_collection_folders");
  return read_one<ApiCollectionFolder>(sql, text, "api collection folder", workspace_id, folder_id, include_deleted);
}

// Tells whether `candidate` is the folder itself or lies anywhere below it. With A holding B
// holding C, the subtree of A holds C and also A, while the subtree of C does not hold A. Deleted
// folders are walked too. UNION drops ids already seen, so the walk ends even if parent links form
// a loop.
Result<bool> folder_subtree_holds_on(core::sqlite::StatementCache& sql, std::string_view workspace_id,
                                     std::string_view folder_id, std::string_view candidate) {
  OSTREL_TRY_ASSIGN(auto row, sql.query_one("WITH RECURSIVE descendants(id) AS ("
                                            " SELECT id FROM api_collection_folders WHERE workspace_id = ?1 AND id = ?2"
                                            " UNION"
                                            " SELECT child.id FROM api_collection_folders AS child"
                                            " JOIN descendants ON child.parent_folder_id = descendants.id"
                                            " WHERE child.workspace_id = ?1)"
                                            " SELECT EXISTS(SELECT 1 FROM descendants WHERE id = ?3) AS cyclic",
                                            {workspace_id, folder_id, candidate}));
  // An unknown folder gives an empty set of descendants, for which EXISTS yields false and no
  // error.
  if (!row) return false;
  return row->boolean("cyclic");
}

Result<ApiSavedRequest> request_on(Connection& conn, std::string_view workspace_id, std::string_view request_id,
                                   bool include_deleted) {
  // The cache lives for this single call. Code doing several lookups can hold one cache and use
  // the other overload.
  core::sqlite::StatementCache sql(conn);
  return request_on(sql, workspace_id, request_id, include_deleted);
}

Result<ApiCollectionDomainRow> collection_on(Connection& conn, std::string_view workspace_id,
                                             std::string_view collection_id, bool include_deleted) {
  core::sqlite::StatementCache sql(conn);
  return collection_on(sql, workspace_id, collection_id, include_deleted);
}

Result<ApiCollectionFolder> folder_on(Connection& conn, std::string_view workspace_id, std::string_view folder_id,
                                      bool include_deleted) {
  core::sqlite::StatementCache sql(conn);
  return folder_on(sql, workspace_id, folder_id, include_deleted);
}

namespace {

// One unreadable row fails the whole list, so a caller does not get a partial result.
Result<std::vector<ApiCollection>> collections_from(const std::vector<core::sqlite::Row>& rows) {
  std::vector<ApiCollection> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(auto c, ApiCollectionDomainRow::from_row(row));
    out.push_back(std::move(c).into_collection());
  }
  return out;
}

}  // namespace

Result<std::vector<ApiCollection>> list_collections_on(Connection& conn, std::string_view workspace_id) {
  // NOCASE folds ASCII letters, so "api" and "API" compare equal and the id decides which comes
  // first.
  static const std::string sql = fmt::format(
      "SELECT {} FROM api_collections WHERE workspace_id = ?1 AND deleted_at IS NULL ORDER BY name COLLATE NOCASE, id",
      kCollectionColumns);
  OSTREL_TRY_ASSIGN(auto rows, conn.query(sql, {workspace_id}));
  return collections_from(rows);
}

namespace {

// The ids as a JSON array, for json_each.
std::string ids_as_json(const std::vector<std::string>& ids) {
  // One bound parameter carries any number of ids, so the SQL text stays constant. Ids a and b
  // become ["a","b"]; an empty list becomes [], for which json_each yields no rows and the query
  // finds nothing.
  core::json::Array out;
  for (const std::string& id : ids) out.push_back(core::json::Value(id));
  return core::json::to_string(core::json::Value(std::move(out)));
}

}  // namespace

Result<std::vector<ApiCollection>> collections_of_on(Connection& conn, std::string_view workspace_id,
                                                     const std::vector<std::string>& collection_ids) {
  // Each id looked up by the primary key: never a pass over the workspace's collections.
  static const std::string sql =
      fmt::format("SELECT {} FROM api_collections WHERE id IN (SELECT value FROM json_each(?2)) "
                  "AND workspace_id = ?1 AND deleted_at IS NULL ORDER BY name COLLATE NOCASE, id",
                  kCollectionColumns);
  // Ids that are unknown, deleted or from another workspace are left out without an error, and a
  // repeated id gives one row. The result is in name order, not in the order of the ids, so
  // callers have to match by id.
  OSTREL_TRY_ASSIGN(auto rows, conn.query(sql, {workspace_id, ids_as_json(collection_ids)}));
  return collections_from(rows);
}

Result<std::vector<ApiCollectionFolder>> folders_of_on(Connection& conn, std::string_view workspace_id,
                                                       const std::vector<std::string>& folder_ids) {
  // COALESCE turns a missing parent into the empty string, which sorts ahead of non-empty ids, so
  // top-level folders lead within their collection.
  static const std::string sql =
      fmt::format("SELECT {} FROM api_collection_folders WHERE id IN (SELECT value FROM json_each(?2)) "
                  "AND workspace_id = ?1 AND deleted_at IS NULL "
                  "ORDER BY collection_id, COALESCE(parent_folder_id, ''), sort_order, name COLLATE NOCASE",
                  kFolderColumns);
  return core::sqlite::from_rows<ApiCollectionFolder>(conn.query(sql, {workspace_id, ids_as_json(folder_ids)}));
}

// Returns the folders of a collection as a flat list grouped by parent id, not as a tree walk. If
// z is at the top, a lies in z and b lies in a, the order is z, b, a. Code building a tree must
// therefore accept a child before its parent.
Result<std::vector<ApiCollectionFolder>> list_folders_on(Connection& conn, std::string_view workspace_id,
                                                         std::string_view collection_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM api_collection_folders WHERE workspace_id = ?1 AND collection_id = ?2 AND deleted_at IS NULL "
      "ORDER BY COALESCE(parent_folder_id, ''), sort_order, name COLLATE NOCASE",
      kFolderColumns);
  return core::sqlite::from_rows<ApiCollectionFolder>(conn.query(sql, {workspace_id, collection_id}));
}

Result<std::vector<ApiSavedRequest>> list_requests_on(Connection& conn, std::string_view workspace_id) {
  // Among requests with the same sort order under one parent, the most recently updated comes
  // first.
  static const std::string sql =
      fmt::format("SELECT {} FROM api_requests WHERE workspace_id = ?1 AND deleted_at IS NULL "
                  "ORDER BY collection_id, COALESCE(parent_folder_id, ''), sort_order, updated_at DESC",
                  kRequestColumns);
  return core::sqlite::from_rows<ApiSavedRequest>(conn.query(sql, {workspace_id}));
}

Result<std::vector<core::models::ApiSavedRequestSummary>> list_request_summaries_on(Connection& conn,
                                                                                    std::string_view workspace_id) {
  // Selects just what a listing needs and leaves out the body, headers, auth and scripts. The
  // ORDER BY equals that of list_requests_on, so both give the same sequence; change them
  // together.
  static constexpr std::string_view sql =
      "SELECT id, workspace_id, name, collection_id, parent_folder_id, sort_order, method FROM api_requests "
      "WHERE workspace_id = ?1 AND deleted_at IS NULL "
      "ORDER BY collection_id, COALESCE(parent_folder_id, ''), sort_order, updated_at DESC";
  return core::sqlite::from_rows<core::models::ApiSavedRequestSummary>(conn.query(sql, {workspace_id}));
}

// DISTINCT on the ids matters because this is a join: a request id passed twice would otherwise
// return its row twice, which the IN form used for collections and folders does not do.
Result<std::vector<core::models::ApiSavedRequestSummary>> request_summaries_of_on(
    Connection& conn, std::string_view workspace_id, const std::vector<std::string>& request_ids) {
  // Each id looked up by the primary key (the CROSS JOIN keeps the ids the outer loop): never
  // a pass over the workspace's requests.
  static constexpr std::string_view sql =
      "SELECT r.id, r.workspace_id, r.name, r.collection_id, r.parent_folder_id, r.sort_order, r.method "
      "FROM (SELECT DISTINCT value FROM json_each(?2)) AS ids CROSS JOIN api_requests AS r ON r.id = ids.value "
      "WHERE r.workspace_id = ?1 AND r.deleted_at IS NULL "
      "ORDER BY r.collection_id, COALESCE(r.parent_folder_id, ''), r.sort_order, r.updated_at DESC";
  core::json::Array ids;
  for (const std::string& id : request_ids) ids.push_back(core::json::Value(id));
  return core::sqlite::from_rows<core::models::ApiSavedRequestSummary>(
      conn.query(sql, {workspace_id, core::json::to_string(core::json::Value(std::move(ids)))}));
}

Result<std::vector<ApiSavedRequest>> list_collection_requests_on(Connection& conn, std::string_view workspace_id,
                                                                 std::string_view collection_id) {
  // The collection is fixed by the condition, so it is absent from the ORDER BY; the rest of the
  // order matches list_requests_on.
  static const std::string sql =
      fmt::format("SELECT {} FROM api_requests WHERE workspace_id = ?1 AND deleted_at IS NULL AND collection_id = ?2 "
                  "ORDER BY COALESCE(parent_folder_id, ''), sort_order, updated_at DESC",
                  kRequestColumns);
  return core::sqlite::from_rows<ApiSavedRequest>(conn.query(sql, {workspace_id, collection_id}));
}

// A collection without live requests has no entry in the map, so a missing key means zero. The
// transparent comparator allows lookups by string_view without building a string.
Result<std::map<std::string, std::int64_t, std::less<>>> count_requests_by_collection_on(
    Connection& conn, std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, conn.query("SELECT collection_id, COUNT(*) AS request_count FROM api_requests "
                                          "WHERE workspace_id = ?1 AND deleted_at IS NULL GROUP BY collection_id",
                                          {workspace_id}));
  std::map<std::string, std::int64_t, std::less<>> out;
  for (const auto& row : rows) {
    OSTREL_TRY_ASSIGN(std::string id, row.text("collection_id"));
    OSTREL_TRY_ASSIGN(std::int64_t count, row.i64("request_count"));
    // GROUP BY yields one row per collection, so emplace does not meet a key that is already
    // present.
    out.emplace(std::move(id), count);
  }
  return out;
}

// ---------------------------------------------------------------- rules without the database

std::optional<std::string> normalize_collection_id(std::optional<std::string_view> id) {
  return helpers::normalize_entity_id(id);
}

namespace {

// The trimmed name of a `what` ("collection", "folder"): not blank, at most kMaxNameChars.
Result<std::string_view> trimmed_name(std::string_view name, std::string_view what) {
  // The returned view points into the caller's `name`, which has to outlive it. Blankness and
  // length are judged after trimming, so surrounding space does not count towards the limit.
  std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return fail(AppError::validation(fmt::format("{} name cannot be empty", what)));
  // Names are limited in characters, scripts further down in bytes. A name of exactly
  // kMaxNameChars passes.
  if (text::char_count(trimmed) > kMaxNameChars) {
    return fail(AppError::validation(fmt::format("{} name must be {} characters or fewer", what, kMaxNameChars)));
  }
  return trimmed;
}

// The trimmed name of a `what` on one line.
Result<std::string_view> one_line_name(std::string_view name, std::string_view what) {
  // The line check runs on the trimmed text, so whatever trim removed at the ends cannot make it
  // fail.
  OSTREL_TRY_ASSIGN(std::string_view trimmed, trimmed_name(name, what));
  OSTREL_TRY(text::single_line(trimmed, fmt::format("{} name", what)));
  return trimmed;
}

}  // namespace

Result<std::string> normalize_collection_name(std::string_view name) {
  OSTREL_TRY_ASSIGN(std::string_view trimmed, one_line_name(name, "collection"));
  // Copies the text, because the trimmed view still refers to the caller's buffer.
  return std::string(trimmed);
}

Result<std::string> normalize_folder_name(std::string_view name) {
  // Uses `trimmed_name` and not `one_line_name`, since the loop below already refuses control
  // characters along with the listed punctuation.
  OSTREL_TRY_ASSIGN(std::string_view trimmed, trimmed_name(name, "folder"));
  // Goes through the name one decoded character at a time, so control characters outside ASCII are
  // tested as whole characters and not byte by byte.
  for (std::string_view rest = trimmed; !rest.empty();) {
    auto d = text::decode_front(rest);
    const char32_t ch = d.ch;
    if (text::is_control_character(ch) || ch == U'"' || ch == U'<' || ch == U'>' || ch == U'|') {
      // The message quotes the name as it was given, before trimming.
      return fail(AppError::validation("invalid folder name: " + std::string(name)));
    }
    // Advances by the number of bytes the character took; a fixed step of one would land inside a
    // multi-byte character.
    rest.remove_prefix(d.length);
  }
  return std::string(trimmed);
}

namespace {

Status validate_script(const std::optional<std::string>& script, std::string_view phase) {
  // An absent script passes, and so does one of exactly kMaxScriptBytes.
  if (script && script->size() > kMaxScriptBytes) {
    return fail(AppError::validation(fmt::format("{} script exceeds the {} byte limit", phase, kMaxScriptBytes)));
  }
  return {};
}

}  // namespace

// Checks an input without touching the database and reports the first problem found. Both saving
// and updating call it before they read or write, so later steps can rely on a known body kind and
// the supported script schema version.
Status validate_request_input(const ApiRequestInput& input) {
  OSTREL_TRY(helpers::validate_workspace_id(input.workspace_id));
  OSTREL_TRY(text::single_line(input.method, "request method"));
  // The line check covers header names; header values are not examined here.
  for (const auto& header : input.headers) OSTREL_TRY(text::single_line(header.key, "request header name"));
  if (!core::models::known_body_kind(input.body_kind)) {
    return fail(AppError::validation(fmt::format("unsupported request body kind: {}", input.body_kind)));
  }
  // Absent auth JSON is accepted without a check. When present, the text describing the problem
  // becomes the validation message.
  if (input.auth_json) {
    if (auto problem = core::models::request_auth_problem(*input.auth_json)) {
      return fail(AppError::validation(*problem));
    }
  }
  // The multipart definition is parsed purely to learn whether it is valid, and the parsed result
  // is dropped. An absent body is passed on as an empty optional, leaving the parser to decide
  // about it.
  if (input.body_kind == kMultipartBodyKind) {
    std::optional<std::string_view> body;
    if (input.body) body = *input.body;
    OSTREL_TRY(core::models::parse_multipart_definition(body));
  }
  // An absent timeout passes, and the maximum itself is allowed.
  if (input.timeout_ms && *input.timeout_ms > kMaxTimeoutMs) {
    return fail(
        AppError::validation(fmt::format("request timeout must be between 0 and {} milliseconds", kMaxTimeoutMs)));
  }
  // The version must match exactly: both older and newer ones are refused.
  if (input.script_schema_version != kScriptSchemaVersion) {
    return fail(AppError::validation(
        fmt::format("unsupported API request script schema version: {}", input.script_schema_version)));
  }
  OSTREL_TRY(validate_script(input.pre_request_script, "pre-request"));
  OSTREL_TRY(validate_script(input.post_response_script, "post-response"));
  return {};
}

// A given name that is too long is an error, whereas a name built from method and URL is cut to
// fit. An absent or blank name takes the second path: method "get" with URL "/users" becomes "GET
// /users".
Result<std::string> stored_request_name(std::optional<std::string_view> name, std::string_view method,
                                        std::string_view url) {
  if (name) {
    std::string_view trimmed = text::trim(*name);
    if (!trimmed.empty()) {
      if (text::char_count(trimmed) > kMaxNameChars) {
        return fail(AppError::validation(fmt::format("request name must be {} characters or fewer", kMaxNameChars)));
      }
      OSTREL_TRY(text::single_line(trimmed, "request name"));
      return std::string(trimmed);
    }
  }
  std::string fallback = helpers::to_upper_unicode(method);
  fallback += ' ';
  fallback += url;
  // Cuts by characters under the same limit that given names must meet, so the fallback does not
  // exceed it however long the URL is.
  return std::string(text::truncate_chars(fallback, kMaxNameChars));
}

std::string duplicate_request_name(std::string_view source_name) {
  // Trims first so leading space does not use up the budget, then shortens the name to leave room
  // for the suffix.
  std::string_view head = text::truncate_chars(text::trim(source_name), kDuplicateNameSourceChars);
  // The cut can fall just after a space, so the end is trimmed again; otherwise two spaces would
  // precede "Copy". "Login" gives "Login Copy", and duplicating that gives "Login Copy Copy".
  std::string out(text::trim_end(head));
  out += " Copy";
  return out;
}

namespace {

bool same_id_sets(const std::vector<std::string>& requested, const std::vector<std::string>& current) {
  // The sets hold views into the two vectors, which live through the call. Order is ignored, as a
  // reorder is expected to change it.
  std::unordered_set<std::string_view> want(requested.begin(), requested.end());
  // A smaller set means an id was repeated. Without this test [a, a, b] would equal [a, b],
  // because the set comparison alone cannot see duplicates; here 2 differs from 3 and it is
  // refused.
  if (want.size() != requested.size()) return false;
  std::unordered_set<std::string_view> have(current.begin(), current.end());
  return want == have;
}

}  // namespace

// `current` has to be the full list of siblings at the time of the call. With [a, b, c] stored,
// [c, a, b] passes, while [a, b] and [a, b, c, d] fail. Two empty lists pass.
Status validate_reorder_ids(const std::vector<std::string>& requested, const std::vector<std::string>& current,
                            std::string_view label) {
  if (!same_id_sets(requested, current)) {
    return fail(AppError::validation(fmt::format("{} reorder must contain every sibling exactly once", label)));
  }
  return {};
}

// Applies the same rule as `validate_reorder_ids` with a fixed message for requests.
Status validate_request_reorder(const std::vector<std::string>& requested, const std::vector<std::string>& current) {
  if (!same_id_sets(requested, current)) {
    return fail(AppError::validation("request reorder must contain every sibling exactly once"));
  }
  return {};
}

// ---------------------------------------------------------------- rules on the caller's connection

Status validate_workspace_on(Connection& conn, std::string_view workspace_id) {
  core::sqlite::StatementCache sql(conn);
  return validate_workspace_on(sql, workspace_id);
}

Status validate_workspace_on(core::sqlite::StatementCache& sql, std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto row, sql.query_one("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1 AND "
                                            "deleted_at IS NULL) AS present",
                                            {workspace_id}));
  // Starts as false so that a result without a row counts as not present. A missing workspace and
  // a soft-deleted one give the same NotFound.
  bool present = false;
  if (row) {
    OSTREL_TRY_ASSIGN(present, row->boolean("present"));
  }
  if (!present) return fail(AppError::not_found("workspace"));
  return {};
}

// Compares `name` as given, without trimming, so callers should pass the normalized form.
Status validate_collection_name_on(Connection& conn, std::string_view workspace_id, std::string_view name,
                                   std::optional<std::string_view> exclude_id) {
  // The list holds live collections, so the name of a deleted one can be used again.
  OSTREL_TRY_ASSIGN(auto collections, list_collections_on(conn, workspace_id));
  for (const auto& c : collections) {
    // Skipping the excluded id lets a collection keep its own name, or change just its letter
    // case, when it is renamed.
    if (exclude_id && c.id == *exclude_id) continue;
    // Case is ignored for ASCII letters: "Users" clashes with "users".
    if (text::ascii_iequals(c.name, name)) {
      return fail(AppError::validation(fmt::format("collection name '{}' already exists in this workspace", name)));
    }
  }
  return {};
}

namespace {

// One past the largest sort order among the live rows of `table` (one of the two fixed
// names below, never input) under one parent; 0 when there are none.
Result<std::int64_t> next_sort_order_on(Connection& conn, std::string_view table, std::string_view workspace_id,
                                        std::string_view collection_id,
                                        std::optional<std::string_view> parent_folder_id) {
  // `IS ?3` makes an absent parent match the top-level rows, where `=` would match nothing and the
  // result would be 0 every time.
  const std::string sql =
      fmt::format("SELECT MAX(sort_order) AS max_sort_order FROM {} "
                  "WHERE workspace_id = ?1 AND collection_id = ?2 AND parent_folder_id IS ?3 AND deleted_at IS NULL",
                  table);
  // An aggregate without GROUP BY returns one row even when nothing matches, with MAX as NULL.
  // That is why the column is read as an optional.
  OSTREL_TRY_ASSIGN(auto row, conn.query_one(sql, {workspace_id, collection_id, parent_folder_id}));
  std::optional<std::int64_t> max;
  if (row) {
    OSTREL_TRY_ASSIGN(max, row->opt_i64("max_sort_order"));
  }
  // Gaps are not filled: live orders 0, 1 and 5 give 6. Deleted rows do not count, so with 0 and 1
  // live and 2 deleted the result is 2 again.
  return max ? *max + 1 : 0;
}

}  // namespace

Result<std::int64_t> next_folder_sort_order_on(Connection& conn, std::string_view workspace_id,
                                               std::string_view collection_id,
                                               std::optional<std::string_view> parent_folder_id) {
  // Folders and requests are numbered in separate tables, so a folder and a request under the same
  // parent can both have order 0.
  return next_sort_order_on(conn, "api_collection_folders", workspace_id, collection_id, parent_folder_id);
}

Result<std::int64_t> next_request_sort_order_on(Connection& conn, std::string_view workspace_id,
                                                std::string_view collection_id,
                                                std::optional<std::string_view> parent_folder_id) {
  return next_sort_order_on(conn, "api_requests", workspace_id, collection_id, parent_folder_id);
}

}  // namespace ostrel::http::domain
