// Helpers of the domain-command transaction, shared with the tests.
#pragma once

#include <span>

#include "ostrel/bus/command_bus.hpp"

namespace ostrel::bus::transaction {

// The mutation whose entity a Local command created when its activity names no target:
// the only mutation, else the last Upsert. Nothing for other origins or no mutations.
const DomainMutation* resolve_created_entity(const CommandContext& context, const CommandActivity& activity,
                                             std::span<const DomainMutation> mutations);

}  // namespace ostrel::bus::transaction
