#include "api_client/internal.hpp"
#include "core_names.hpp"
#include "ostrel/core/models/record_io.hpp"
#include "ostrel/http/local_bundle.hpp"
#include "ostrel/http/secrets.hpp"

namespace ostrel::http::domain {

namespace {

// Snapshot of a stored list that keeps values that are whole variable templates.
core::Result<std::string> sanitize_list(std::string_view list_json, std::string_view auth_json, bool for_query) {
  auto original = core::models::from_json_text<std::vector<KeyValue>>(list_json);
  if (!original) return fail(AppError::serialization(original.error().message));
  OSTREL_TRY_ASSIGN(auto entries, secrets::snapshot_request_key_values(list_json, auth_json, for_query));
  for (std::size_t i = 0; i < entries.size() && i < original->size(); ++i) {
    if (local_bundle::is_bundle_variable_template((*original)[i].value)) entries[i].value = (*original)[i].value;
  }
  return core::models::to_json_text(entries);
}

}  // namespace

core::Result<core::models::ApiSavedRequest> sanitize_saved_request(core::models::ApiSavedRequest request) {
  auto target = secrets::auth_target_key(request.auth_json, true);
  request.url = secrets::transform_url(request.url, std::nullopt, secrets::Mode::Snapshot, detail::as_view(target));
  OSTREL_TRY_ASSIGN(request.headers_json, sanitize_list(request.headers_json, request.auth_json, false));
  OSTREL_TRY_ASSIGN(request.query_json, sanitize_list(request.query_json, request.auth_json, true));
  return request;
}

core::Status sanitize_portable_api_request(core::domain::ApiRequestSnapshot& snapshot) {
  const std::string auth = snapshot.auth_json;
  snapshot.auth_json = secrets::snapshot_auth_json(auth);
  auto target = secrets::auth_target_key(auth, true);
  snapshot.url = secrets::transform_url(snapshot.url, std::nullopt, secrets::Mode::Snapshot, detail::as_view(target));
  OSTREL_TRY_ASSIGN(snapshot.headers,
                    secrets::snapshot_request_key_values(core::models::to_json_text(snapshot.headers), auth, false));
  OSTREL_TRY_ASSIGN(snapshot.query,
                    secrets::snapshot_request_key_values(core::models::to_json_text(snapshot.query), auth, true));
  snapshot.body = secrets::snapshot_body(snapshot.body, snapshot.body_kind);
  return {};
}

}  // namespace ostrel::http::domain
