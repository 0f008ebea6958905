// Materialisation of a bundle import plan on the caller's transaction: the engines'
// external apply, then the API templates, local paths, saved SQL and flows.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bus_impl.hpp"
#include "ostrel/bus/bundle_commands.hpp"
#include "ostrel/bus/flow_commands.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/flow/flow_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/http/local_bundle.hpp"
#include "ostrel/ssh/ssh_service.hpp"
#include "workspace_bundle/invalid.hpp"
#include "workspace_bundle/remap.hpp"
#include "workspace_bundle/restore.hpp"

namespace ostrel::bus {

namespace {

using core::domain::ExternalWorkspaceUpsert;
namespace restore = workspace_bundle::restore;

constexpr std::string_view kMaterializeActor = "workspace.bundle.materialize";

void append(std::vector<DomainMutation>& out, std::vector<DomainMutation>&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The new id of an old entity id of the plan, whatever its kind; else "WORKSPACE_BUNDLE_INVALID".
Result<std::string> mapped_id(const workspace_bundle::ImportPlan& plan, const std::string& old_id) {
  auto found = plan.id_map.find(old_id);
  if (found == plan.id_map.end()) return core::fail(workspace_bundle::invalid());
  return found->second.first;
}

}  // namespace

Result<std::vector<DomainMutation>> BundleCommands::import_bundle_on(core::sqlite::Connection& conn,
                                                                     workspace_bundle::ImportPlan plan) const {
  // A plan always opens its page with the new workspace; anything else is not a plan.
  if (plan.page.workspaces.empty()) return core::fail(workspace_bundle::invalid());
  auto* workspace = std::get_if<ExternalWorkspaceUpsert>(&plan.page.workspaces.front().change);
  if (workspace == nullptr) return core::fail(workspace_bundle::invalid());
  OSTREL_TRY_ASSIGN(workspace->name, workspace::WorkspaceService::bundle_name_on(conn, workspace->name));

  const CommandContext context = CommandContext::external(kMaterializeActor);
  std::vector<DomainMutation> mutations;

  // Each engine applies only its own lists of the page and drops the others, so each gets
  // its lists moved out of the plan rather than a copy of the whole page.
  core::domain::ExternalApplyPage& page = plan.page;
  core::domain::ExternalApplyPage workspace_page;
  workspace_page.workspaces = std::move(page.workspaces);
  workspace_page.workspace_variables = std::move(page.workspace_variables);
  workspace_page.workspace_environments = std::move(page.workspace_environments);
  workspace_page.workspace_environment_variables = std::move(page.workspace_environment_variables);
  OSTREL_TRY_ASSIGN(auto workspace_report,
                    workspace::WorkspaceService::apply_external_page_on(conn, context, std::move(workspace_page)));
  append(mutations, std::move(workspace_report.mutations));

  for (auto& entry : page.connections) {
    const auto* upsert = entry.upsert();
    if (upsert == nullptr) return core::fail(workspace_bundle::invalid());
    if (upsert->connection_type == "ssh") {
      OSTREL_TRY_ASSIGN(auto applied, ssh::SshService::apply_external_connection_on(conn, context, std::move(entry)));
      append(mutations, std::move(applied.mutations));
    } else {
      OSTREL_TRY_ASSIGN(auto applied,
                        db::DatabaseService::apply_external_connection_on(conn, context, std::move(entry)));
      append(mutations, std::move(applied.mutations));
    }
  }

  core::domain::ExternalApplyPage api_page;
  api_page.api_collections = std::move(page.api_collections);
  api_page.api_folders = std::move(page.api_folders);
  api_page.api_requests = std::move(page.api_requests);
  OSTREL_TRY_ASSIGN(auto api, impl_->api_client->apply_external_page_on(conn, context, std::move(api_page)));
  append(mutations, std::move(api.mutations));

  core::domain::ExternalApplyPage task_page;
  task_page.ssh_tasks = std::move(page.ssh_tasks);
  task_page.ssh_task_steps = std::move(page.ssh_task_steps);
  OSTREL_TRY_ASSIGN(auto tasks, ssh::SshService::apply_external_task_page_on(conn, context, std::move(task_page)));
  append(mutations, std::move(tasks.mutations));

  OSTREL_TRY(restore_local_fields_on(conn, plan));

  if (!plan.saved_sql.empty()) {
    const std::string now = workspace::WorkspaceService::rfc3339_now();
    core::sqlite::StatementCache sql(conn, true);
    for (const auto& [id, input] : plan.saved_sql) OSTREL_TRY(restore::saved_sql_on(sql, id, input, now));
  }

  if (!plan.flows.empty()) {
    const flow::FlowService flows = FlowCommands(*this).flow_service();
    for (const auto& definition : plan.flows) OSTREL_TRY(flows.import_definition_on(conn, definition));
  }

  for (auto& mutation : mutations) mutation.origin = CommandOrigin::Local;
  return mutations;
}

Status BundleCommands::restore_local_fields_on(core::sqlite::Connection& conn,
                                               const workspace_bundle::ImportPlan& plan) const {
  for (const auto& tmpl : plan.api_templates) {
    OSTREL_TRY_ASSIGN(std::string request_id, mapped_id(plan, tmpl.entity_id));
    if (!http::local_bundle::is_bundle_variable_template(tmpl.value)) return core::fail(workspace_bundle::invalid());
    OSTREL_TRY(impl_->api_client->restore_bundle_token_on(conn, plan.workspace_id, request_id, tmpl.field, tmpl.pointer,
                                                          tmpl.value));
  }
  // Paths are only stored: nothing on this machine is opened or followed here.
  for (const auto& path : plan.local_paths) {
    OSTREL_TRY_ASSIGN(std::string entity_id, mapped_id(plan, path.entity_id));
    OSTREL_TRY(restore::local_path_on(conn, path.field, plan.workspace_id, entity_id, path.path));
  }
  return {};
}

}  // namespace ostrel::bus
