// The private state behind every copy of a CommandBus. The pool, the workspace and activity
// services and the secret store are held by value; the feature engines by pointer, so that
// only the bus sources that use an engine include its header.
#pragma once

#include <memory>

#include "ostrel/bus/api_execution.hpp"
#include "ostrel/bus/command_bus.hpp"
#include "ostrel/secrets/secret_store.hpp"
#include "ostrel/storage/activity_log.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/workspace/workspace.hpp"

namespace ostrel::bus {

struct CommandBus::Impl {
  // Takes the engines built over the same pool and secret store. Defined with construction.
  Impl(storage::LocalDb pool, secrets::SecretStore secret_store, std::unique_ptr<const db::DatabaseService> database,
       std::unique_ptr<const ssh::SshService> ssh, std::unique_ptr<const http::ApiClientService> api_client,
       CommandBusExtensions extensions);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  storage::LocalDb pool;
  workspace::WorkspaceService workspaces;
  storage::ActivityLogService activity_log;
  secrets::SecretStore secret_store;
  std::unique_ptr<const db::DatabaseService> database;
  std::unique_ptr<const ssh::SshService> ssh;
  std::unique_ptr<const http::ApiClientService> api_client;
  ApiExecutionManager api_executions;
  CommandBusExtensions extensions;
};

}  // namespace ostrel::bus
