/*
 * Separates mixed lists of external changes into upserts and deletes, and checks records before
 * they are written or deleted. The checks return an error status and write nothing; only the
 * ownership check reads the database.
 */
#include "api_client/store_internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/domain.hpp"
#include "ostrel/http/external_apply.hpp"

namespace ostrel::http::domain::external_apply {

using core::text::is_blank;

namespace {

// Order is kept within each half but lost between them: upsert 1, delete 1, upsert 2 becomes
// upserts 1, 2 and delete 1. As the page apply runs upserts first, a delete wins over an upsert of
// the same id wherever it stood in the list.
template <class Upsert>
std::pair<std::vector<Upsert>, std::vector<ExternalDelete>> split(
    std::vector<core::domain::ExternalApply<Upsert>> items) {
  std::pair<std::vector<Upsert>, std::vector<ExternalDelete>> out;
  for (auto& item : items) {
    if (auto* upsert = std::get_if<Upsert>(&item.change)) {
      out.first.push_back(std::move(*upsert));
    } else {
      // Whatever is not an Upsert must be an ExternalDelete; std::get throws for any other
      // alternative.
      out.second.push_back(std::move(std::get<ExternalDelete>(item.change)));
    }
  }
  return out;
}

}  // namespace

// This and the two functions below give other files access to the local template, which deduces
// Upsert from the item type.
std::pair<std::vector<ExternalApiCollectionUpsert>, std::vector<ExternalDelete>> split_collections(
    std::vector<ExternalApiCollectionApply> items) {
  return split(std::move(items));
}

std::pair<std::vector<ExternalApiFolderUpsert>, std::vector<ExternalDelete>> split_folders(
    std::vector<ExternalApiFolderApply> items) {
  return split(std::move(items));
}

std::pair<std::vector<ExternalApiRequestUpsert>, std::vector<ExternalDelete>> split_requests(
    std::vector<ExternalApiRequestApply> items) {
  return split(std::move(items));
}

namespace helpers {

// Tests for blank values only; the format of the timestamps is not looked at.
Status validate_external_record(std::string_view id, std::string_view workspace_id, std::string_view created_at,
                                std::string_view updated_at) {
  if (is_blank(id) || is_blank(workspace_id) || is_blank(created_at) || is_blank(updated_at)) {
    return fail(AppError::validation("external API upsert requires ids and timestamps"));
  }
  return {};
}

Status validate_delete(const ExternalDelete& del, DomainEntityType expected) {
  // The caller's SELECT is fixed to one table, so a key of another type would have its id looked
  // up among the wrong entities.
  if (del.key.entity_type != expected) {
    return fail(AppError::validation("external delete entity type does not match its apply collection"));
  }
  if (is_blank(del.key.workspace_id) || is_blank(del.key.entity_id) || is_blank(del.deleted_at)) {
    return fail(AppError::validation("external delete requires ids and deleted_at"));
  }
  return {};
}

Status validate_parent(const ExternalDelete& del, std::string_view local_parent_id) {
  if (del.key.parent_entity_id && *del.key.parent_entity_id != local_parent_id) {
    return fail(AppError::validation("external API delete parent entity does not match local metadata"));
  }
  return {};
}

Status validate_owner(Connection& conn, std::string_view table, std::string_view entity_id,
                      std::string_view workspace_id) {
  core::sqlite::StatementCache sql(conn);
  return validate_owner(sql, table, entity_id, workspace_id);
}

// A table name cannot be bound as a parameter, so it picks one of three fixed statements. An
// unknown name is a config error, because it comes from the calling code and not from the record.
Status validate_owner(core::sqlite::StatementCache& runner, std::string_view table, std::string_view entity_id,
                      std::string_view workspace_id) {
  std::string_view sql;
  if (table == "api_requests") {
    sql = "SELECT workspace_id FROM api_requests WHERE id = ?1";
  } else if (table == "api_collections") {
    sql = "SELECT workspace_id FROM api_collections WHERE id = ?1";
  } else if (table == "api_collection_folders") {
    sql = "SELECT workspace_id FROM api_collection_folders WHERE id = ?1";
  } else {
    return fail(AppError::config("unsupported API entity table"));
  }
  OSTREL_TRY_ASSIGN(auto row, runner.query_one(sql, {entity_id}));
  // A free id passes, which lets the upsert go on to insert it. Deleted rows are read too, so they
  // still hold their id for their workspace.
  if (!row) return {};
  OSTREL_TRY_ASSIGN(auto owner, row->text("workspace_id"));
  if (owner != workspace_id) return fail(AppError::validation("external API entity workspace ownership mismatch"));
  return {};
}

}  // namespace helpers

namespace requests {

// Parses the text only to check it: the parsed object is dropped, and upsert_request goes on with
// the JSON text. A missing timeout passes, as does one equal to kMaxTimeoutMs.
Status validate_request_settings_json(std::string_view settings_json) {
  auto settings = core::models::from_json_text<core::models::ApiRequestSettings>(settings_json);
  if (!settings) return fail(AppError::validation("external API request settings are invalid"));
  if (settings->timeout_ms && *settings->timeout_ms > kMaxTimeoutMs) {
    return fail(
        AppError::validation("external API request timeout must be between 0 and 9007199254740991 milliseconds"));
  }
  return {};
}

}  // namespace requests

}  // namespace ostrel::http::domain::external_apply
