// The local files of a workspace's transfer steps, as a bundle export lists them.
#include "ostrel/core/json.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

Result<std::vector<SshBundleTransferField>> SshService::bundle_transfer_fields_on(core::sqlite::Connection& conn,
                                                                                  std::string_view workspace_id) {
  OSTREL_TRY_ASSIGN(auto rows, conn.query("SELECT id, config_json, enabled FROM ssh_task_step WHERE workspace_id = ?1 "
                                          "AND deleted_at IS NULL AND step_type IN ('upload', 'download')",
                                          {core::sqlite::Param(workspace_id)}));
  std::vector<SshBundleTransferField> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    SshBundleTransferField field;
    OSTREL_TRY_ASSIGN(field.step_id, row.text("id"));
    OSTREL_TRY_ASSIGN(auto config_text, row.text("config_json"));
    OSTREL_TRY_ASSIGN(field.enabled, row.boolean("enabled"));
    auto config = core::json::parse(config_text);
    if (!config) return core::fail(core::AppError::serialization(config.error().to_string()));
    if (const auto* path = config->find("localPath"); path != nullptr && path->is_string()) {
      field.local_path = path->as_string();
    }
    out.push_back(std::move(field));
  }
  return out;
}

}  // namespace ostrel::ssh
