#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "api_client/internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/json_pointer.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http {

namespace cd = core::domain;

namespace {

cd::TombstoneSnapshot tombstone(const cd::DomainEntityKey& asked, std::string deleted_at, std::int64_t revision,
                                std::optional<std::string> parent) {
  cd::TombstoneSnapshot t;
  t.key = cd::DomainEntityKey::make(asked.entity_type, asked.workspace_id, asked.entity_id);
  t.key.parent_entity_id = std::move(parent);
  t.deleted_at = std::move(deleted_at);
  t.revision = revision;
  return t;
}

Result<cd::ApiRequestSnapshot> request_snapshot(core::models::ApiSavedRequest r) {
  OSTREL_TRY_ASSIGN(auto headers, domain::secrets::snapshot_request_key_values(r.headers_json, r.auth_json, false));
  OSTREL_TRY_ASSIGN(auto query, domain::secrets::snapshot_request_key_values(r.query_json, r.auth_json, true));
  // Every value read from `r` before it is moved: the url reads the auth, the body its kind.
  std::string url = domain::secrets::snapshot_request_url(r.url, r.auth_json);
  std::optional<std::string> body = domain::secrets::snapshot_body(r.body, r.body_kind);
  auto script = [](std::optional<std::string>& text) {
    if (text) *text = domain::secrets::snapshot_script(*text);
    return std::move(text);
  };
  return cd::ApiRequestSnapshot{.id = std::move(r.id),
                                .workspace_id = std::move(r.workspace_id),
                                .collection_id = std::move(r.collection_id),
                                .parent_folder_id = std::move(r.parent_folder_id),
                                .name = std::move(r.name),
                                .sort_order = r.sort_order,
                                .auth_json = domain::secrets::snapshot_auth_json(r.auth_json),
                                .method = std::move(r.method),
                                .url = std::move(url),
                                .headers = std::move(headers),
                                .query = std::move(query),
                                .body = std::move(body),
                                .body_kind = std::move(r.body_kind),
                                .settings_json = std::move(r.settings_json),
                                .pre_request_script = script(r.pre_request_script),
                                .post_response_script = script(r.post_response_script),
                                .script_schema_version = r.script_schema_version,
                                .created_at = std::move(r.created_at),
                                .updated_at = std::move(r.updated_at),
                                .revision = r.revision};
}

}  // namespace

Result<cd::DomainSnapshot> ApiClientService::read_domain_snapshot_on(core::sqlite::Connection& conn,
                                                                     const cd::DomainEntityKey& key) const {
  switch (key.entity_type) {
    case cd::DomainEntityType::ApiCollection: {
      OSTREL_TRY_ASSIGN(auto row, domain::collection_on(conn, key.workspace_id, key.entity_id, true));
      if (row.deleted_at) {
        return cd::DomainSnapshot(tombstone(key, std::move(*row.deleted_at), row.revision, key.parent_entity_id));
      }
      return cd::DomainSnapshot(cd::ApiCollectionSnapshot{
          std::move(row.id), std::move(row.workspace_id), std::move(row.name), std::move(row.description),
          std::move(row.created_at), std::move(row.updated_at), row.revision});
    }
    case cd::DomainEntityType::ApiFolder: {
      OSTREL_TRY_ASSIGN(auto row, domain::folder_on(conn, key.workspace_id, key.entity_id, true));
      if (row.deleted_at) {
        return cd::DomainSnapshot(
            tombstone(key, std::move(*row.deleted_at), row.revision,
                      std::string(domain::parent_entity_of(row.parent_folder_id, row.collection_id))));
      }
      return cd::DomainSnapshot(cd::ApiFolderSnapshot{
          std::move(row.id), std::move(row.workspace_id), std::move(row.collection_id), std::move(row.parent_folder_id),
          std::move(row.name), row.sort_order, std::move(row.created_at), std::move(row.updated_at), row.revision});
    }
    case cd::DomainEntityType::ApiRequest: {
      OSTREL_TRY_ASSIGN(auto row, domain::request_on(conn, key.workspace_id, key.entity_id, true));
      if (row.deleted_at) {
        return cd::DomainSnapshot(
            tombstone(key, std::move(*row.deleted_at), row.revision,
                      std::string(domain::parent_entity_of(row.parent_folder_id, row.collection_id))));
      }
      OSTREL_TRY_ASSIGN(auto snapshot, request_snapshot(std::move(row)));
      return cd::DomainSnapshot(std::move(snapshot));
    }
    default:
      return fail(AppError::validation("API snapshot requires an API domain entity type"));
  }
}

Status ApiClientService::restore_bundle_token_on(core::sqlite::Connection& conn, std::string_view workspace_id,
                                                 std::string_view request_id, std::string_view field,
                                                 std::string_view pointer, std::string_view value) const {
  // The column comes from this fixed table only; outside text never reaches the SQL.
  struct TokenColumn {
    std::string_view field;
    std::string_view column;
  };
  static constexpr TokenColumn kTokenColumns[] = {
      {"url", "url"}, {"auth", "auth_json"}, {"query", "query_json"}, {"headers", "headers_json"}};
  const TokenColumn* token_column = std::ranges::find(kTokenColumns, field, &TokenColumn::field);
  if (token_column == std::ranges::end(kTokenColumns)) return fail(AppError::validation("WORKSPACE_BUNDLE_INVALID"));
  const std::string_view column = token_column->column;
  const std::string select_sql =
      fmt::format("SELECT {} FROM api_requests WHERE workspace_id = ?1 AND id = ?2 AND deleted_at IS NULL", column);
  const std::string update_sql =
      fmt::format("UPDATE api_requests SET {} = ?1 WHERE workspace_id = ?2 AND id = ?3 AND deleted_at IS NULL", column);

  OSTREL_TRY_ASSIGN(auto row, conn.query_one(select_sql, {workspace_id, request_id}));
  if (!row) return fail(core::sqlite::row_not_found());
  OSTREL_TRY_ASSIGN(auto stored, row->text(column));

  // Every copy of the value made here is wiped before it is released.
  std::vector<core::sqlite::Param> params{core::sqlite::Param(), core::sqlite::Param(workspace_id),
                                          core::sqlite::Param(request_id)};
  std::string& updated = params[0].text;
  params[0].kind = core::sqlite::Param::Kind::Text;
  if (field == "url" && pointer.empty()) {
    updated.assign(value);
  } else {
    auto document = json::parse(stored);
    if (!document) return fail(AppError::serialization(document.error().to_string()));
    json::Value* target = json::resolve_pointer(*document, pointer);
    if (target == nullptr || !target->is_string()) return fail(AppError::validation("WORKSPACE_BUNDLE_INVALID"));
    *target = json::Value(std::string(value));
    updated = json::to_string(*document);
    std::string& placed = target->as_string();
    OPENSSL_cleanse(placed.data(), placed.capacity());
  }
  auto written = conn.execute(update_sql, params);
  OPENSSL_cleanse(updated.data(), updated.capacity());
  if (!written) return fail(std::move(written).error());
  return {};
}

}  // namespace ostrel::http
