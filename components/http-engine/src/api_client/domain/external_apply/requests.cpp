#include <fmt/format.h>

#include <utility>

#include "api_client/internal.hpp"
#include "api_client/store_internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/models/body_kind.hpp"
#include "ostrel/core/models/multipart.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/models/request_auth.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/external_apply.hpp"
#include "ostrel/http/helpers.hpp"
#include "ostrel/http/script_config.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::domain::external_apply::requests {

using detail::as_view;

namespace {

// The large texts of a request, the body and the scripts, apart from its other columns:
// written from where they stand (the incoming record or a restored body), never copied.
struct LargeTexts {
  const std::optional<std::string>* body;
  const std::optional<std::string>* pre_request_script;
  const std::optional<std::string>* post_response_script;
};

// The seventeen value columns of a request, in the order the UPDATE binds them; `v` holds
// all but the large texts.
std::vector<core::sqlite::Param> value_params(const ApiSavedRequest& v, const LargeTexts& large) {
  return {v.collection_id,
          v.parent_folder_id,
          v.name,
          v.sort_order,
          v.auth_json,
          v.method,
          v.url,
          v.headers_json,
          v.query_json,
          core::sqlite::Param::borrowed(*large.body),
          v.body_kind,
          v.settings_json,
          core::sqlite::Param::borrowed(*large.pre_request_script),
          core::sqlite::Param::borrowed(*large.post_response_script),
          v.script_schema_version,
          v.created_at,
          v.updated_at};
}

}  // namespace

Result<ExternalMaterialization> upsert_request(Connection& conn, const ExternalApiRequestUpsert& record,
                                               std::vector<std::string>* left_empty) {
  core::sqlite::StatementCache sql(conn);
  return upsert_request(sql, record, left_empty);
}

Result<ExternalMaterialization> upsert_request(core::sqlite::StatementCache& sql,
                                               const ExternalApiRequestUpsert& record,
                                               std::vector<std::string>* left_empty) {
  OSTREL_TRY(helpers::validate_external_record(record.id, record.workspace_id, record.created_at, record.updated_at));
  OSTREL_TRY(validate_request_settings_json(record.settings_json));
  if (!core::models::known_body_kind(record.body_kind)) {
    return fail(AppError::validation(fmt::format("unsupported request body kind: {}", record.body_kind)));
  }
  if (auto problem = core::models::request_auth_problem(record.auth_json)) {
    return fail(AppError::validation(*problem));
  }
  OSTREL_TRY(helpers::validate_owner(sql, "api_requests", record.id, record.workspace_id));
  {
    auto collection = collection_on(sql, record.workspace_id, record.collection_id, false);
    OSTREL_TRY_ASSIGN(bool placed, helpers::found(collection));
    if (!placed) return ExternalMaterialization::skipped();
  }
  auto parent = http::helpers::normalize_entity_id(as_view(record.parent_folder_id));
  if (parent) {
    auto folder = folder_on(sql, record.workspace_id, *parent, false);
    OSTREL_TRY_ASSIGN(bool placed, helpers::found(folder));
    if (!placed) return ExternalMaterialization::skipped();
    if (folder->collection_id != record.collection_id) {
      return fail(AppError::validation("external API request parent must belong to its collection"));
    }
  }
  OSTREL_TRY(script_runtime::validate_script_config(
      as_view(record.pre_request_script), as_view(record.post_response_script), record.script_schema_version));
  std::string_view name = core::text::trim(record.name);
  if (name.empty()) return fail(AppError::validation("external API request name cannot be empty"));

  std::optional<ApiSavedRequest> local;
  {
    static const std::string text =
        std::string("SELECT ") + std::string(kRequestColumns) + " FROM api_requests WHERE id = ?1";
    OSTREL_TRY_ASSIGN(auto row, sql.query_one(text, {record.id}));
    if (row) {
      OSTREL_TRY_ASSIGN(local, ApiSavedRequest::from_row(*row));
    }
  }
  // The stored large texts, apart: the request about to be written is built beside the
  // stored one without copies of them.
  std::optional<std::string> local_body, local_pre, local_post;
  if (local) {
    local_body = std::exchange(local->body, std::nullopt);
    local_pre = std::exchange(local->pre_request_script, std::nullopt);
    local_post = std::exchange(local->post_response_script, std::nullopt);
  }

  // Secrets arrive as markers and are taken back from the stored row with the same id.
  auto stored = [&](const std::string ApiSavedRequest::*field) -> std::optional<std::string_view> {
    if (!local) return std::nullopt;
    return std::string_view((*local).*field);
  };
  // The request about to be written: the stored row (or an empty one) with the incoming
  // values, so that it equals the stored row exactly when no value changes. The body is
  // the incoming one unless taking back its secrets rewrote it.
  ApiSavedRequest v = local.value_or(ApiSavedRequest{});
  v.auth_json = secrets::restore_auth_json(record.auth_json, stored(&ApiSavedRequest::auth_json));
  auto headers = secrets::restore_request_key_values(record.headers, stored(&ApiSavedRequest::headers_json),
                                                     v.auth_json, false, left_empty);
  auto query = secrets::restore_request_key_values(record.query, stored(&ApiSavedRequest::query_json), v.auth_json,
                                                   true, left_empty);
  std::optional<std::string> restored_body;
  if (record.body) {
    restored_body = secrets::restored_body_text(*record.body, local_body, record.body_kind, left_empty);
  }
  const std::optional<std::string>& body = restored_body ? restored_body : record.body;
  // The scripts' secret literals, blanked by the snapshot, taken back from the stored scripts.
  const std::optional<std::string> pre = secrets::restore_script(record.pre_request_script, local_pre);
  const std::optional<std::string> post = secrets::restore_script(record.post_response_script, local_post);
  if (record.body_kind == kMultipartBodyKind) OSTREL_TRY(core::models::parse_multipart_definition(as_view(body)));
  v.url = secrets::restore_request_url(record.url, stored(&ApiSavedRequest::url), v.auth_json, left_empty);
  v.headers_json = core::models::to_json_text(headers);
  v.query_json = core::models::to_json_text(query);
  v.method = http::helpers::to_upper_unicode(record.method);
  v.collection_id = record.collection_id;
  v.parent_folder_id = std::move(parent);
  v.name = std::string(name);
  v.sort_order = record.sort_order;
  v.body_kind = record.body_kind;
  // Settings arrive with their secret forms blanked, taken back as a JSON body is.
  v.settings_json = secrets::restore_settings_json(
      record.settings_json, local ? std::optional<std::string>(local->settings_json) : std::nullopt);
  v.script_schema_version = record.script_schema_version;
  v.created_at = record.created_at;
  v.updated_at = record.updated_at;
  const LargeTexts large{&body, &pre, &post};

  if (local) {
    if (!local->deleted_at && v == *local && body == local_body && pre == local_pre && post == local_post)
      return ExternalMaterialization::unchanged();
    // The stored texts are not needed from here.
    local_body.reset();
    local_pre.reset();
    local_post.reset();
    auto params = value_params(v, large);
    params.emplace_back(record.id);
    params.emplace_back(record.workspace_id);
    return detail::changed_outcome(core::sqlite::required_revision(
        sql.query_one("UPDATE api_requests SET collection_id = ?1, parent_folder_id = ?2, name = ?3, "
                      "sort_order = ?4, auth_json = ?5, method = ?6, url = ?7, headers_json = ?8, "
                      "query_json = ?9, body = ?10, body_kind = ?11, settings_json = ?12, "
                      "pre_request_script = ?13, post_response_script = ?14, script_schema_version = ?15, "
                      "created_at = ?16, updated_at = ?17, deleted_at = NULL, revision = revision + 1, "
                      "sync_status = 'local' WHERE id = ?18 AND workspace_id = ?19 RETURNING revision",
                      params)));
  }
  OSTREL_TRY(sql.execute(
      "INSERT INTO api_requests (id, workspace_id, name, collection_id, parent_folder_id, sort_order, auth_json, "
      "method, url, headers_json, query_json, body, body_kind, settings_json, pre_request_script, "
      "post_response_script, script_schema_version, created_at, updated_at, revision, sync_status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, 1, 'local')",
      {record.id, record.workspace_id, v.name, v.collection_id, v.parent_folder_id, v.sort_order, v.auth_json, v.method,
       v.url, v.headers_json, v.query_json, core::sqlite::Param::borrowed(body), v.body_kind, v.settings_json,
       core::sqlite::Param::borrowed(pre), core::sqlite::Param::borrowed(post), v.script_schema_version, v.created_at,
       v.updated_at}));
  return ExternalMaterialization::changed(1);
}

}  // namespace ostrel::http::domain::external_apply::requests
