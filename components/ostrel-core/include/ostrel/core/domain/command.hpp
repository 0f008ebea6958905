// Domain command records: entity kinds and keys, mutations, command contexts, tombstones
// and incoming deletes. Plain values; none does I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::core::domain {

// The ten kinds of entity that take part in sync and bundles, in their fixed order.
enum class DomainEntityType : std::uint8_t {
  Workspace = 0,
  Connection = 1,
  WorkspaceVariable = 2,
  WorkspaceEnvironment = 3,
  WorkspaceEnvironmentVariable = 4,
  ApiCollection = 5,
  ApiFolder = 6,
  ApiRequest = 7,
  SshTask = 8,
  SshTaskStep = 9,
};

inline constexpr std::size_t domain_entity_type_count = 10;

inline constexpr std::array<DomainEntityType, domain_entity_type_count> all_domain_entity_types = {
    DomainEntityType::Workspace,
    DomainEntityType::Connection,
    DomainEntityType::WorkspaceVariable,
    DomainEntityType::WorkspaceEnvironment,
    DomainEntityType::WorkspaceEnvironmentVariable,
    DomainEntityType::ApiCollection,
    DomainEntityType::ApiFolder,
    DomainEntityType::ApiRequest,
    DomainEntityType::SshTask,
    DomainEntityType::SshTaskStep,
};

// Whether keys of this kind carry a parent entity id (environment variables, API folders
// and requests, SSH task steps).
constexpr bool has_parent_entity(DomainEntityType type) noexcept {
  return type == DomainEntityType::WorkspaceEnvironmentVariable || type == DomainEntityType::ApiFolder ||
         type == DomainEntityType::ApiRequest || type == DomainEntityType::SshTaskStep;
}

// The identity of one entity. Texts are kept exactly as given (no trimming, no checks).
struct DomainEntityKey {
  DomainEntityType entity_type = DomainEntityType::Workspace;
  std::string workspace_id;
  std::string entity_id;
  std::optional<std::string> parent_entity_id;

  static DomainEntityKey make(DomainEntityType type, std::string_view workspace_id, std::string_view entity_id) {
    DomainEntityKey key;
    key.entity_type = type;
    key.workspace_id = std::string(workspace_id);
    key.entity_id = std::string(entity_id);
    return key;
  }

  DomainEntityKey with_parent_entity_id(std::string_view parent) && {
    parent_entity_id = std::string(parent);
    return std::move(*this);
  }

  friend bool operator==(const DomainEntityKey&, const DomainEntityKey&) = default;
};

enum class DomainOperation : std::uint8_t { Upsert = 0, Delete = 1 };

// Local: issued on this device (desktop, MCP server, bundle import).
// External: materialises changes received from cloud sync.
// System: issued by the program itself (seeding the default workspace).
enum class CommandOrigin : std::uint8_t { Local = 0, External = 1, System = 2 };

struct CommandContext {
  std::string command_id;
  std::string actor;
  CommandOrigin origin = CommandOrigin::Local;

  // A context with a fresh command id and the given origin.
  static CommandContext make(std::string_view actor, CommandOrigin origin);
  static CommandContext local(std::string_view actor) { return make(actor, CommandOrigin::Local); }
  static CommandContext external(std::string_view actor) { return make(actor, CommandOrigin::External); }
  static CommandContext system(std::string_view actor) { return make(actor, CommandOrigin::System); }

  friend bool operator==(const CommandContext&, const CommandContext&) = default;
};

struct DomainMutation {
  DomainEntityKey key;
  std::int64_t revision = 0;
  DomainOperation operation = DomainOperation::Upsert;
  CommandOrigin origin = CommandOrigin::Local;

  DomainMutation with_parent_entity_id(std::string_view parent) && {
    key = std::move(key).with_parent_entity_id(parent);
    return std::move(*this);
  }

  friend bool operator==(const DomainMutation&, const DomainMutation&) = default;
};

// The mutation every engine builds: the context's origin, the given kind, operation,
// ids and revision; the parent id only when given.
DomainMutation make_mutation(const CommandContext& context, DomainEntityType type, DomainOperation operation,
                             std::string_view workspace_id, std::string_view entity_id,
                             std::optional<std::string_view> parent_entity_id, std::int64_t revision);

// What a workspace cascade reports it touched: the keys of its mutations in order, then
// the given keys (as a rule those of the rows already soft-deleted before it ran).
std::vector<DomainEntityKey> cascade_keys(const std::vector<DomainMutation>& mutations,
                                          std::vector<DomainEntityKey> then);

// A domain command's own result together with the mutations it produced, in order.
template <class T>
struct DomainCommandResult {
  T value;
  std::vector<DomainMutation> mutations;
};

// The snapshot of a deleted entity.
struct TombstoneSnapshot {
  DomainEntityKey key;
  std::string deleted_at;
  std::int64_t revision = 0;

  friend bool operator==(const TombstoneSnapshot&, const TombstoneSnapshot&) = default;
};

// One incoming delete.
struct ExternalDelete {
  DomainEntityKey key;
  std::string deleted_at;

  friend bool operator==(const ExternalDelete&, const ExternalDelete&) = default;
};

// An incoming change of one entity of a kind: that kind's upsert record or a delete.
// Upserts carry no revision; the applying engine decides the local one.
template <class Upsert>
struct ExternalApply {
  std::variant<Upsert, ExternalDelete> change;

  bool is_upsert() const noexcept { return std::holds_alternative<Upsert>(change); }
  const Upsert* upsert() const noexcept { return std::get_if<Upsert>(&change); }
  const ExternalDelete* remove() const noexcept { return std::get_if<ExternalDelete>(&change); }
  ExternalApply clone() const { return *this; }

  friend bool operator==(const ExternalApply&, const ExternalApply&) = default;
};

}  // namespace ostrel::core::domain
