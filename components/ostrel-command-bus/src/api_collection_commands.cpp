// Commands on API collections.
#include "api_commands_activity.hpp"
#include "bus_impl.hpp"
#include "bus_names.hpp"
#include "ostrel/bus/api_commands.hpp"
#include "ostrel/http/api_client.hpp"

namespace ostrel::bus {

using core::models::ApiCollection;

// Runs each change to a collection as a domain command: a CommandContext names the action, one
// lambda has the API client service write through the connection it is given, and an activity
// describes the change. Create and rename build that activity from the collection the service
// returned, so it carries the resulting id and name. Delete builds it beforehand from its
// arguments.
Result<ApiCollection> ApiCommands::api_collection_create(std::string_view workspace_id, std::string_view name) const {
  const auto context = CommandContext::local("api.collection.create");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->create_collection_on(conn, ctx, workspace_id, name);
      },
      [&](const ApiCollection& c) {
        return api_commands::activity(workspace_id, "api.collection.create", c.id, {{"name", Value(c.name)}});
      });
}

// The logged name is c.name from the returned collection, not the name argument, so the activity
// follows what the service reports. The action text appears in both the context and the activity;
// change the two together.
Result<ApiCollection> ApiCommands::api_collection_rename(std::string_view workspace_id, std::string_view collection_id,
                                                         std::string_view name) const {
  const auto context = CommandContext::local("api.collection.rename");
  return execute_domain_command_with_activity(
      context,
      [&](Connection& conn, const CommandContext& ctx) {
        return impl_->api_client->rename_collection_on(conn, ctx, workspace_id, collection_id, name);
      },
      [&](const ApiCollection& c) {
        return api_commands::activity(workspace_id, "api.collection.rename", c.id, {{"name", Value(c.name)}});
      });
}

Result<std::vector<ApiCollection>> ApiCommands::api_collection_delete(std::string_view workspace_id,
                                                                      std::string_view collection_id) const {
  const auto context = CommandContext::local("api.collection.delete");
  // The target id is already known here, so the activity needs no result lambda. Both detail flags
  // are fixed text for this action, not computed from what was removed.
  return execute_domain_command(context,
                                api_commands::activity(workspace_id, "api.collection.delete", collection_id,
                                                       {{"softDelete", Value(true)}, {"cascade", Value(true)}}),
                                [&](Connection& conn, const CommandContext& ctx) {
                                  return impl_->api_client->delete_collection_on(conn, ctx, workspace_id,
                                                                                 collection_id);
                                });
}

}  // namespace ostrel::bus
