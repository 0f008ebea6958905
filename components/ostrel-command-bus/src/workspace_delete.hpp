// The feature half of a workspace delete, shared with the tests.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/bus/command_bus.hpp"
#include "ostrel/db/database_service.hpp"
#include "ostrel/http/api_client.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::bus::domain_commands {

// What the feature half of a workspace cascade produced.
struct FeatureCascade {
  std::vector<DomainMutation> mutations;
  std::vector<core::domain::DomainEntityKey> keys;
  std::vector<ssh::SshConnectionCleanup> ssh_cleanups;
  std::vector<db::DatabaseConnectionCleanup> database_cleanups;
};

// Soft-deletes the workspace's API requests, folders and collections, SSH tasks and steps,
// SSH connections and database connections, in this order, on the caller's transaction.
// Without a time, the API and task steps take their own and the two connection steps share
// one taken before them.
Result<FeatureCascade> cascade_workspace_feature_entities_on(
    core::sqlite::Connection& conn, const http::ApiClientService& api, const ssh::SshService& ssh,
    const db::DatabaseService& database, std::string_view workspace_id, std::optional<std::string_view> deleted_at,
    const CommandContext& context);

}  // namespace ostrel::bus::domain_commands
