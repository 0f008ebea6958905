// The core names the workspace engine's sources and tests use, declared once for the component
// (the public headers spell them in full).
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::workspace {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

using core::domain::CommandContext;
using core::domain::DomainCommandResult;
using core::domain::DomainEntityKey;
using core::domain::DomainEntityType;
using core::domain::DomainMutation;
using core::domain::DomainOperation;
using core::domain::DomainSnapshot;
using core::domain::ExternalDelete;
using core::domain::ExternalMaterialization;
using core::domain::ExternalVariableValue;
using core::domain::ExternalWorkspaceEnvironmentUpsert;
using core::domain::ExternalWorkspaceEnvironmentVariableUpsert;
using core::domain::ExternalWorkspaceUpsert;
using core::domain::ExternalWorkspaceVariableUpsert;
using core::domain::SecretMaterialOutcome;
using core::domain::SnapshotVariableValue;
using core::domain::TombstoneSnapshot;

using core::models::Workspace;
using core::models::WorkspaceEnvironment;
using core::models::WorkspaceEnvironmentVariable;
using core::models::WorkspaceLayout;
using core::models::WorkspaceLayoutTab;
using core::models::WorkspaceSidebarWidths;
using core::models::WorkspaceState;
using core::models::WorkspaceVariable;
using core::models::WorkspaceVariableInput;

using core::sqlite::Param;

}  // namespace ostrel::workspace
