// Handlers of the workspace area: workspaces, their variables, environments, environment
// files and the window layout.
#pragma once

#include "ostrel/app/command_table.hpp"

namespace ostrel::desktop::workspace_commands {

using app::CommandCall;
using app::Reply;

Reply workspace_list(const CommandCall& call);
Reply workspace_create(const CommandCall& call);
Reply workspace_rename(const CommandCall& call);
Reply workspace_delete(const CommandCall& call);
Reply workspace_set_active(const CommandCall& call);
Reply workspace_set_default(const CommandCall& call);
Reply workspace_update_environment(const CommandCall& call);
Reply workspace_update_mcp_policy(const CommandCall& call);
Reply workspace_layout_get(const CommandCall& call);
Reply workspace_layout_update(const CommandCall& call);

Reply workspace_variables_list(const CommandCall& call);
Reply workspace_variables_replace(const CommandCall& call);
Reply workspace_variable_create(const CommandCall& call);
Reply workspace_variable_update(const CommandCall& call);
Reply workspace_variable_delete(const CommandCall& call);
Reply workspace_variables_resolve(const CommandCall& call);

Reply workspace_environments_list(const CommandCall& call);
Reply workspace_environment_create(const CommandCall& call);
Reply workspace_environment_update(const CommandCall& call);
Reply workspace_environment_update_metadata(const CommandCall& call);
Reply workspace_environments_reorder(const CommandCall& call);
Reply workspace_environment_delete(const CommandCall& call);
Reply workspace_environment_set_active(const CommandCall& call);
Reply workspace_environment_variable_create(const CommandCall& call);
Reply workspace_environment_variable_update(const CommandCall& call);
Reply workspace_environment_variable_delete(const CommandCall& call);
Reply workspace_environment_variables_replace(const CommandCall& call);

Reply workspace_environment_import_preview(const CommandCall& call);
Reply workspace_environment_import(const CommandCall& call);
Reply workspace_environment_export(const CommandCall& call);

Reply workspace_bundle_pick(const CommandCall& call);
Reply workspace_bundle_preview(const CommandCall& call);
Reply workspace_bundle_import(const CommandCall& call);
Reply workspace_bundle_export(const CommandCall& call);

}  // namespace ostrel::desktop::workspace_commands
