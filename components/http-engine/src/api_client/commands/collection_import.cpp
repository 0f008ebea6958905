// Command body of the collection import and the import preview.
#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core_names.hpp"
#include "ostrel/core/id.hpp"
#include "ostrel/core/models/body_kind.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/models/request_auth.hpp"
#include "ostrel/core/naming.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/exchange.hpp"
#include "ostrel/http/helpers.hpp"
#include "ostrel/storage/record_journal.hpp"

namespace ostrel::http {

using core::models::ApiCollectionImportResult;

namespace {

constexpr std::size_t kMaxCollectionNameChars = 120;

// Carries both names because the import writes target, while the preview also compares the two to
// report a conflict.
struct Resolved {
  std::string normalized;
  std::string target;
};

// Normalizes the name from the file, then lets import_copy_name choose the final one against the
// collections listed for the workspace. Import and preview both resolve through here, so they
// agree on the name as long as the workspace's collections do not change in between.
Result<Resolved> resolve_collection_import_name_on(Connection& conn, std::string_view workspace_id,
                                                   std::string_view name) {
  OSTREL_TRY_ASSIGN(std::string normalized, domain::normalize_collection_name(name));
  OSTREL_TRY_ASSIGN(auto live, domain::list_collections_on(conn, workspace_id));
  OSTREL_TRY_ASSIGN(std::string target,
                    core::naming::import_copy_name(normalized, live, kMaxCollectionNameChars, &ApiCollection::name));
  return Resolved{std::move(normalized), std::move(target)};
}

// The requests are written this many to a statement: each statement pays for its own set-up
// (and, on a table with triggers, its own statement journal).
constexpr std::size_t kRequestsAStatement = 64;
// Counts the bound values, not the columns. The INSERT names 21 columns: updated_at reuses the
// created_at parameter, and revision and sync_status are literals. A new bound column has to
// change this number, the column list and the order of the batch pushes together.
constexpr std::size_t kRequestColumns = 18;

// An INSERT of `rows` requests, kRequestColumns parameters each.
std::string insert_requests_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, sort_order, auth_json, "
      "method, url, headers_json, query_json, body, body_kind, settings_json, pre_request_script, "
      "post_response_script, script_schema_version, created_at, updated_at, revision, sync_status) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t at = i * kRequestColumns;
    if (i) sql += ',';
    sql += '(';
    // Numbers run on across rows. For the second row at is 18, so the loop writes ?19 to ?36, and
    // the tail repeats ?36 for updated_at.
    for (std::size_t c = 1; c <= kRequestColumns; ++c) fmt::format_to(std::back_inserter(sql), "?{},", at + c);
    fmt::format_to(std::back_inserter(sql), "?{}, 1, 'local')", at + kRequestColumns);
  }
  return sql;
}

// Rejects a bad workspace id or oversized content before decoding starts. Content of exactly
// kMaxImportBytes is still accepted.
Result<exchange::DecodedImport> decode_checked(std::string_view workspace_id, std::string_view content) {
  OSTREL_TRY(helpers::validate_workspace_id(workspace_id));
  if (content.size() > exchange::kMaxImportBytes) {
    return core::fail(AppError::validation("collection import file is too large"));
  }
  return exchange::decode(content);
}

}  // namespace

// Writes the collection first, then its folders, then its requests, so that each row can refer to
// ids already handed out. A failure after the first INSERT returns without removing the rows
// already written here, so undoing them is left to the caller. The result and its mutations are
// returned only when every step has succeeded.
Result<DomainCommandResult<ApiCollectionImportResult>> ApiClientService::import_collection_on(
    Connection& conn, const CommandContext& context, std::string_view workspace_id, std::string_view content) const {
  OSTREL_TRY_ASSIGN(exchange::DecodedImport decoded, decode_checked(workspace_id, content));
  const exchange::NormalizedCollection& tree = decoded.collection;
  OSTREL_TRY_ASSIGN(Resolved name, resolve_collection_import_name_on(conn, workspace_id, tree.name));
  OSTREL_TRY(domain::validate_collection_name_on(conn, workspace_id, name.target, std::nullopt));
  // One timestamp serves the collection, all folders and all requests of this import.
  const std::string now = core::time::now_rfc3339();
  const std::string collection_id = core::id::new_id();
  OSTREL_TRY(domain::validate_workspace_on(conn, workspace_id));
  OSTREL_TRY(conn.execute("INSERT INTO api_collections (id, workspace_id, name, description, created_at, updated_at, "
                          "revision, sync_status) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1, 'local')",
                          {collection_id, workspace_id, name.target, tree.description, now}));
  DomainCommandResult<ApiCollectionImportResult> out;
  out.mutations.push_back(domain::make_mutation(context, DomainEntityType::ApiCollection, DomainOperation::Upsert,
                                                workspace_id, collection_id, std::nullopt, 1));

  // Maps the file's folder ids to the new ids. It holds only folders already inserted, and the
  // request loop relies on it too. If a source id repeats, emplace keeps the first new id.
  std::map<std::string, std::string, std::less<>> folder_ids;
  std::vector<const exchange::NormalizedFolder*> pending;
  for (const auto& f : tree.folders) pending.push_back(&f);
  // Each pass inserts the folders whose parent already has a new id and defers the rest, so the
  // file may list them in any order. With C under B, B under A, listed as C, B, A, the first pass
  // inserts A, the second B and the third C.
  while (!pending.empty()) {
    std::vector<const exchange::NormalizedFolder*> next;
    for (const exchange::NormalizedFolder* f : pending) {
      std::optional<std::string> parent;
      if (f->parent_source_id) {
        auto it = folder_ids.find(*f->parent_source_id);
        if (it == folder_ids.end()) {
          next.push_back(f);
          continue;
        }
        parent = it->second;
      }
      const std::string id = core::id::new_id();
      // Prepared once for the whole tree: the journal's trigger is compiled with each statement.
      OSTREL_TRY(
          conn.execute_cached("INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, "
                              "name, sort_order, created_at, updated_at, revision, sync_status) VALUES "
                              "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, 1, 'local')",
                              {id, workspace_id, collection_id, parent, f->name, f->sort_order, now}));
      out.mutations.push_back(domain::make_mutation(context, DomainEntityType::ApiFolder, DomainOperation::Upsert,
                                                    workspace_id, id, domain::parent_entity_of(parent, collection_id),
                                                    1));
      folder_ids.emplace(f->source_id, id);
    }
    // A pass that placed nothing means the remaining parents are missing or form a cycle. Without
    // this exit the loop would never end.
    if (next.size() == pending.size()) {
      return core::fail(AppError::validation("collection import contains an invalid folder hierarchy"));
    }
    pending = std::move(next);
  }

  // The collection's creation, journaled above, stands for its requests.
  OSTREL_TRY_ASSIGN(storage::journal::BulkInsert journaled, storage::journal::BulkInsert::open(conn));
  std::vector<core::sqlite::Param> batch;
  batch.reserve(kRequestsAStatement * kRequestColumns);
  for (const exchange::NormalizedRequest& r : tree.requests) {
    if (!core::models::known_body_kind(r.body_kind)) {
      return core::fail(AppError::validation(fmt::format("unsupported request body kind: {}", r.body_kind)));
    }
    if (auto problem = core::models::request_auth_problem(r.auth_json)) {
      return core::fail(AppError::validation(*problem));
    }
    std::optional<std::string> parent;
    if (r.parent_source_id) {
      auto it = folder_ids.find(*r.parent_source_id);
      // All folders are in the map by now, so a miss cannot be cured by waiting as it was in the
      // folder loop.
      if (it == folder_ids.end())
        return core::fail(AppError::validation("collection import references an unknown folder"));
      parent = it->second;
    }
    const std::string id = core::id::new_id();
    using core::sqlite::Param;
    // The pushes must follow the column order of insert_requests_sql. Only fields of r are
    // borrowed, since they live in decoded until the method ends. The id and the JSON texts die
    // with this iteration, before the batch may run, so they must not be borrowed.
    batch.emplace_back(id);
    batch.emplace_back(workspace_id);
    batch.push_back(Param::borrowed(r.name));
    batch.emplace_back(collection_id);
    batch.emplace_back(parent);
    batch.emplace_back(r.sort_order);
    batch.push_back(Param::borrowed(r.auth_json));
    batch.push_back(Param::borrowed(r.method));
    batch.push_back(Param::borrowed(r.url));
    batch.emplace_back(core::models::to_json_text(r.headers));
    batch.emplace_back(core::models::to_json_text(r.query));
    batch.push_back(Param::borrowed(r.body));
    batch.push_back(Param::borrowed(r.body_kind));
    batch.push_back(Param::borrowed(r.settings_json));
    batch.push_back(Param::borrowed(r.pre_request_script));
    batch.push_back(Param::borrowed(r.post_response_script));
    batch.emplace_back(r.script_schema_version);
    batch.emplace_back(now);
    // A full batch is 64 * 18 = 1152 values. Its SQL text is the same each time, which is what
    // makes the cached statement worthwhile.
    if (batch.size() == kRequestsAStatement * kRequestColumns) {
      OSTREL_TRY(conn.execute_cached(insert_requests_sql(kRequestsAStatement), batch));
      batch.clear();
    }
    out.mutations.push_back(domain::make_mutation(context, DomainEntityType::ApiRequest, DomainOperation::Upsert,
                                                  workspace_id, id, domain::parent_entity_of(parent, collection_id),
                                                  1));
  }
  // Writes the remainder: 130 requests give two full batches and 36 values here, so 36 / 18 = 2
  // rows. With 128 requests the batch is empty, and an INSERT without rows would not be valid SQL.
  if (!batch.empty()) OSTREL_TRY(conn.execute(insert_requests_sql(batch.size() / kRequestColumns), batch));
  // Comes after the last partial batch, so that all request inserts lie between open and close.
  OSTREL_TRY(journaled.close());

  out.value.imported = true;
  out.value.collection =
      ApiCollection{collection_id, std::string(workspace_id), name.target, tree.description, now, now};
  // The tree's sizes equal the inserted rows, because any folder or request that could not be
  // placed has already ended the import.
  out.value.folder_count = static_cast<std::uint32_t>(tree.folders.size());
  out.value.request_count = static_cast<std::uint32_t>(tree.requests.size());
  return out;
}

// Runs the same decoding and name resolution as the import but issues no INSERT. The import's own
// checks of folder hierarchy, body kind and auth are not repeated here.
Result<core::models::CollectionImportPreview> ApiClientService::preview_collection_import_on(
    Connection& conn, std::string_view workspace_id, std::string_view content) const {
  OSTREL_TRY_ASSIGN(exchange::DecodedImport decoded, decode_checked(workspace_id, content));
  OSTREL_TRY_ASSIGN(Resolved name, resolve_collection_import_name_on(conn, workspace_id, decoded.collection.name));
  core::models::CollectionImportPreview preview = std::move(decoded.preview);
  // Must be read before target is moved out on the next line.
  preview.conflict = name.target != name.normalized;
  preview.target_name = std::move(name.target);
  return preview;
}

}  // namespace ostrel::http
