// The workspace commands: create, rename, settings, active and default workspace, and the
// start-up seeding.
#include "ostrel/bus/workspace_commands.hpp"
#include "bus_names.hpp"
#include "ostrel/workspace/commands.hpp"

namespace ostrel::bus {

using core::models::Workspace;

namespace {

// Runs workspace changes as domain commands: each method pairs a context with an activity and
// hands both to execute_domain_command, along with a callback that calls the workspace module on
// the connection it is given. What the callback yields, failures included, comes back as the
// method's own result. Context and activity carry the same action name, so a renamed action has to
// change in both. Callbacks capture the string views by reference, so the caller's text must stay
// valid until the command returns. The seeding command differs in using a system context and
// dropping its value.
CommandActivity workspace_activity(std::string_view action, std::string_view workspace_id, Value details) {
  CommandActivity activity;
  activity.action = std::string(action);
  activity.workspace_id = std::string(workspace_id);
  activity.target_id = std::string(workspace_id);
  activity.details = std::move(details);
  return activity;
}

// Gives a details object with a single member: one_member("name", Value("Docs")) yields
// {"name":"Docs"}.
Value one_member(std::string key, Value value) {
  Value details = Value::object();
  details.insert(std::move(key), std::move(value));
  return details;
}

}  // namespace

Result<Workspace> WorkspaceCommands::create_workspace_with_options(std::string_view name,
                                                                   std::optional<std::string_view> environment_type,
                                                                   std::optional<std::string_view> mcp_policy) const {
  const auto context = CommandContext::local("workspace.create");
  CommandActivity activity;
  // The caller has no id to name yet, so workspace_id and target_id keep their defaults when the
  // activity is handed over.
  activity.action = "workspace.create";
  // A bare flag stands for the fields that were set; the name, environment type and policy are not
  // copied into the activity here.
  activity.details = one_member("businessFields", Value(true));
  return execute_domain_command(
      context, std::move(activity), [&](core::sqlite::Connection& conn, const CommandContext& ctx) {
        // Absent options travel on as nullopt. No default is picked at this level.
        return workspace::create_with_options_on(conn, ctx, name, environment_type, mcp_policy);
      });
}

Result<Workspace> WorkspaceCommands::rename_workspace(std::string_view workspace_id, std::string_view name) const {
  const auto context = CommandContext::local("workspace.rename");
  // The details are built before the callback runs, so they hold the name as the caller typed it:
  // "  Docs " goes into the activity with its spaces.
  return execute_domain_command(context,
                                workspace_activity("workspace.rename", workspace_id, one_member("name", Value(name))),
                                [&](core::sqlite::Connection& conn, const CommandContext& ctx) {
                                  return workspace::rename_on(conn, ctx, workspace_id, name);
                                });
}

Result<Workspace> WorkspaceCommands::update_workspace_environment(std::string_view workspace_id,
                                                                  std::string_view environment_type) const {
  const auto context = CommandContext::local("workspace.environment.update");
  return execute_domain_command(context,
                                workspace_activity("workspace.environment.update", workspace_id,
                                                   one_member("environmentType", Value(environment_type))),
                                [&](core::sqlite::Connection& conn, const CommandContext& ctx) {
                                  return workspace::update_environment_type_on(conn, ctx, workspace_id,
                                                                               environment_type);
                                });
}

Result<Workspace> WorkspaceCommands::update_workspace_mcp_policy(std::string_view workspace_id,
                                                                 std::string_view mcp_policy) const {
  const auto context = CommandContext::local("workspace.mcp_policy.update");
  // Environment type and policy are changed by separate commands. Changing both takes two calls,
  // and the second can fail after the first has succeeded.
  return execute_domain_command(
      context,
      workspace_activity("workspace.mcp_policy.update", workspace_id, one_member("mcpPolicy", Value(mcp_policy))),
      [&](core::sqlite::Connection& conn, const CommandContext& ctx) {
        return workspace::update_mcp_policy_on(conn, ctx, workspace_id, mcp_policy);
      });
}

Result<WorkspaceState> WorkspaceCommands::set_active_workspace(std::string_view workspace_id) const {
  // Local state only: the activity is handed over but, without mutations, never recorded.
  const auto context = CommandContext::local("workspace.activate");
  return execute_domain_command(
      context, workspace_activity("workspace.activate", workspace_id, one_member("lastOpenedAtChanged", Value(true))),
      [&](core::sqlite::Connection& conn, const CommandContext&) {
        // set_active_on takes just the connection and the id, which is why the callback leaves its
        // context parameter unnamed.
        return workspace::set_active_on(conn, workspace_id);
      });
}

Result<WorkspaceState> WorkspaceCommands::set_default_workspace(std::string_view workspace_id) const {
  const auto context = CommandContext::local("workspace.default.set");
  // The details stay an empty object, as the target id already names the workspace that was
  // chosen.
  return execute_domain_command(context, workspace_activity("workspace.default.set", workspace_id, Value::object()),
                                [&](core::sqlite::Connection& conn, const CommandContext&) {
                                  return workspace::set_default_on(conn, workspace_id);
                                });
}

Status WorkspaceCommands::ensure_default_workspace() const {
  const auto context = system_context("workspace.ensure_default");
  CommandActivity activity;
  activity.action = "workspace.ensure_default";
  OSTREL_TRY(execute_domain_command(context, std::move(activity),
                                    [](core::sqlite::Connection& conn, const CommandContext& ctx) {
                                      return workspace::ensure_default_workspace_on(conn, ctx);
                                    }));
  // The value of the command is discarded. OSTREL_TRY has already returned any error, so reaching
  // this line means the seeding succeeded.
  return {};
}

}  // namespace ostrel::bus
