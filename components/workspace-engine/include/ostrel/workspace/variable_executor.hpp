// Mutation builders of the variable and environment writes, and the repair of the active
// environment after a delete.
#pragma once

#include <cstdint>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::workspace::variable_executor {

using Executor = core::sqlite::Connection;

core::domain::DomainMutation entity_mutation(const core::domain::CommandContext& context,
                                             core::domain::DomainEntityType type,
                                             core::domain::DomainOperation operation, std::string_view workspace_id,
                                             std::string_view entity_id, std::int64_t revision);
core::domain::DomainMutation entity_mutation_with_parent(const core::domain::CommandContext& context,
                                                         core::domain::DomainEntityType type,
                                                         core::domain::DomainOperation operation,
                                                         std::string_view workspace_id, std::string_view entity_id,
                                                         std::string_view parent_entity_id, std::int64_t revision);

// After an environment was soft-deleted: when it was the active one, the first live
// environment (or none) becomes active.
core::Status update_active_environment_after_delete_on(Executor& ex, std::string_view workspace_id,
                                                       std::string_view deleted_environment_id,
                                                       std::string_view timestamp);

}  // namespace ostrel::workspace::variable_executor
