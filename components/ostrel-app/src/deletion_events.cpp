#include "ostrel/app/deletion_events.hpp"

#include <utility>

namespace ostrel::app {

namespace json = core::json;
using core::domain::DomainEntityType;

std::string_view entity_type_name(DomainEntityType type) noexcept {
  switch (type) {
    case DomainEntityType::Workspace:
      return "workspace";
    case DomainEntityType::Connection:
      return "connection";
    case DomainEntityType::WorkspaceVariable:
      return "workspaceVariable";
    case DomainEntityType::WorkspaceEnvironment:
      return "workspaceEnvironment";
    case DomainEntityType::WorkspaceEnvironmentVariable:
      return "workspaceEnvironmentVariable";
    case DomainEntityType::ApiCollection:
      return "apiCollection";
    case DomainEntityType::ApiFolder:
      return "apiFolder";
    case DomainEntityType::ApiRequest:
      return "apiRequest";
    case DomainEntityType::SshTask:
      return "sshTask";
    case DomainEntityType::SshTaskStep:
      return "sshTaskStep";
  }
  return "unknown";
}

std::optional<json::Value> records_deleted_payload(std::span<const core::domain::DomainMutation> mutations) {
  json::Value records = json::Value::array();
  for (const auto& m : mutations) {
    if (m.operation != core::domain::DomainOperation::Delete) continue;
    json::Value record = json::Value::object();
    record.insert("entityType", std::string(entity_type_name(m.key.entity_type)));
    record.insert("workspaceId", m.key.workspace_id);
    record.insert("entityId", m.key.entity_id);
    records.push_back(std::move(record));
  }
  if (records.as_array().empty()) return std::nullopt;
  json::Value payload = json::Value::object();
  payload.insert("records", std::move(records));
  return payload;
}

void DeletionEvents::set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  core::MutexLock lock(mutex_);
  sink_ = std::move(next);
}

core::Status DeletionEvents::on_mutations(core::sqlite::Connection&, const core::domain::CommandContext&,
                                          std::span<const core::domain::DomainMutation> mutations) {
  std::shared_ptr<const Sink> sink;
  {
    core::MutexLock lock(mutex_);
    sink = sink_;
  }
  if (!sink) return {};
  if (auto payload = records_deleted_payload(mutations)) (*sink)(*payload);
  return {};
}

}  // namespace ostrel::app
