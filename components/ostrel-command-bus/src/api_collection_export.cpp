// Collection export: the native, Postman and OpenAPI documents of one collection.
#include "bus_impl.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/exchange_export.hpp"
#include "ostrel/http/helpers.hpp"
#include "ostrel/http/openapi_export.hpp"

namespace ostrel::bus {

using core::models::ApiCollectionExportFormat;

// Checks both ids, picks one of two exporters by format, and reshapes what it returns into the
// bus's own export document. The first failure, from a check or from the exporter, ends the call
// with that error.
Result<ApiCollectionExportDocument> ApiCommands::api_collection_export(
    std::string_view workspace_id, std::string_view collection_id, ApiCollectionExportFormat format,
    std::vector<core::models::WorkspaceEnvironment> environments) const {
  OSTREL_TRY(http::helpers::validate_workspace_id(workspace_id));
  if (core::text::is_blank(collection_id)) {
    return core::fail(core::AppError::validation("api collection id cannot be empty"));
  }
  const http::ApiClientService& service = *impl_->api_client;
  // Json and Yaml go to the OpenAPI exporter; any other format goes to the exchange exporter. Only
  // the chosen branch runs, and only the OpenAPI one receives the environments, so they have no
  // effect on the other formats.
  Result<http::exchange::ExportedDocument> exported =
      format == ApiCollectionExportFormat::Json || format == ApiCollectionExportFormat::Yaml
          ? http::openapi_export::export_collection_openapi(service, workspace_id, collection_id, format,
                                                            std::move(environments))
          : http::exchange::export_collection_exchange(service, workspace_id, collection_id, format);
  if (!exported) return core::fail(std::move(exported.error()));
  std::vector<std::string> blanked;
  blanked.reserve(exported->blanked.size());
  for (const http::exchange::BlankedPlace& b : exported->blanked) {
    // Flattens each blanked place into one label: request "Login", part "header" and name "X-Key"
    // give "Login › header › X-Key". The order of the exporter's list is kept.
    blanked.push_back(b.request + " \u203a " + b.part + " \u203a " + b.name);
  }
  return ApiCollectionExportDocument{.content = std::move(exported->content),
                                     .file_name = std::move(exported->file_name),
                                     .media_type = std::move(exported->media_type),
                                     .warnings = std::move(exported->warnings),
                                     .blanked = std::move(blanked)};
}

}  // namespace ostrel::bus
