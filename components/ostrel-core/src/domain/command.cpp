/*
 * Creates the records that describe a change: a context saying who issued a command and from
 * where, mutations that carry the origin over from that context, and the list of keys that a
 * cascade touched.
 */
#include "ostrel/core/domain/command.hpp"

#include "ostrel/core/id.hpp"

namespace ostrel::core::domain {

CommandContext CommandContext::make(std::string_view actor, CommandOrigin origin) {
  CommandContext context;
  context.command_id = id::new_id();
  context.actor = std::string(actor);
  context.origin = origin;
  return context;
}

DomainMutation make_mutation(const CommandContext& context, DomainEntityType type, DomainOperation operation,
                             std::string_view workspace_id, std::string_view entity_id,
                             std::optional<std::string_view> parent_entity_id, std::int64_t revision) {
  DomainMutation mutation;
  mutation.key = DomainEntityKey::make(type, workspace_id, entity_id);
  // Without a parent the key keeps what make() set.
  if (parent_entity_id) mutation.key.parent_entity_id = std::string(*parent_entity_id);
  mutation.revision = revision;
  mutation.operation = operation;
  mutation.origin = context.origin;
  return mutation;
}

// Keys of the mutations come first, then the extra ones, both in their given order; duplicates are
// kept.
std::vector<DomainEntityKey> cascade_keys(const std::vector<DomainMutation>& mutations,
                                          std::vector<DomainEntityKey> then) {
  std::vector<DomainEntityKey> keys;
  keys.reserve(mutations.size() + then.size());
  for (const auto& m : mutations) keys.push_back(m.key);
  for (auto& key : then) keys.push_back(std::move(key));
  return keys;
}

}  // namespace ostrel::core::domain
