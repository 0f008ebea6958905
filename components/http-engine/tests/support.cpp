#include "support.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace ostrel::http::testing {

namespace {

storage::LocalDb open_file_db(const fs::path& dir) {
  auto db = storage::LocalDb::connect_path(dir / "ostrel.sqlite");
  if (!db || !db->migrate()) std::abort();
  return std::move(*db);
}

}  // namespace

FileDb::FileDb() : db(open_file_db(dir.path())) {}

storage::LocalDb migrated_memory_db() {
  auto db = storage::LocalDb::connect_ephemeral();
  if (!db || !db->migrate()) std::abort();
  return std::move(*db);
}

namespace {

void exec(Connection& c, const std::string& sql, const std::vector<core::sqlite::Param>& params) {
  auto r = c.execute(sql, params);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

std::optional<std::string> deleted_time(bool deleted) {
  if (!deleted) return std::nullopt;
  return std::string("2025-01-01T00:00:00+00:00");
}

}  // namespace

void insert_workspace(Connection& c, const std::string& id, bool deleted) {
  exec(c, "INSERT INTO workspaces (id, name, created_at, updated_at, deleted_at) VALUES (?1, ?1, ?2, ?2, ?3)",
       {id, kTime, deleted_time(deleted)});
}

void insert_collection(Connection& c, const std::string& ws, const std::string& id, const std::string& name,
                       bool deleted) {
  exec(c,
       "INSERT INTO api_collections (id, workspace_id, name, created_at, updated_at, deleted_at) "
       "VALUES (?1, ?2, ?3, ?4, ?4, ?5)",
       {id, ws, name, kTime, deleted_time(deleted)});
}

void insert_folder(Connection& c, const std::string& ws, const std::string& collection, const std::string& id,
                   std::optional<std::string> parent, const std::string& name, std::int64_t sort_order, bool deleted) {
  exec(c,
       "INSERT INTO api_collection_folders (id, workspace_id, collection_id, parent_folder_id, name, sort_order, "
       "created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8)",
       {id, ws, collection, parent, name, sort_order, kTime, deleted_time(deleted)});
}

void insert_request(Connection& c, const RequestRow& r) {
  exec(c,
       "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, sort_order, auth_json, "
       "method, url, headers_json, query_json, body, body_kind, settings_json, pre_request_script, "
       "post_response_script, script_schema_version, created_at, updated_at, deleted_at, revision) VALUES "
       "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)",
       {r.id,
        r.workspace_id,
        r.name,
        r.collection_id,
        r.parent_folder_id,
        r.sort_order,
        r.auth_json,
        r.method,
        r.url,
        r.headers_json,
        r.query_json,
        r.body,
        r.body_kind,
        r.settings_json,
        r.pre_request_script,
        r.post_response_script,
        r.script_schema_version,
        r.created_at,
        r.updated_at,
        r.deleted_at,
        r.revision});
}

std::string column_text(Connection& c, const std::string& sql, const std::vector<core::sqlite::Param>& params) {
  auto row = c.query_one(sql, params);
  if (!row || !*row) {
    ADD_FAILURE() << "no row: " << sql;
    return {};
  }
  auto name = (*row)->column_name(0);
  auto v = (*row)->opt_text(name);
  if (!v) {
    ADD_FAILURE() << v.error().message();
    return {};
  }
  return v->value_or("<null>");
}

std::int64_t column_int(Connection& c, const std::string& sql, const std::vector<core::sqlite::Param>& params) {
  auto row = c.query_one(sql, params);
  if (!row || !*row) {
    ADD_FAILURE() << "no row: " << sql;
    return 0;
  }
  auto v = (*row)->i64(std::size_t{0});
  if (!v) {
    ADD_FAILURE() << v.error().message();
    return 0;
  }
  return *v;
}

core::domain::CommandContext external_context() { return core::domain::CommandContext::external("test.sync"); }
core::domain::CommandContext local_context() { return core::domain::CommandContext::local("test.command"); }

exchange::NormalizedRequest normalized_get(std::string name, std::optional<std::string> parent, std::string url) {
  exchange::NormalizedRequest r;
  r.parent_source_id = std::move(parent);
  r.name = std::move(name);
  r.method = "GET";
  r.url = std::move(url);
  r.body_kind = "none";
  r.auth_json = R"({"type":"none"})";
  r.settings_json = R"({"timeoutMs":null})";
  return r;
}

}  // namespace ostrel::http::testing
