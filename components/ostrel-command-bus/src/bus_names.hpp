// The names from core that the bus sources share, declared once for the component. A source
// keeps a short list of its own for names only it uses.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::bus {

// Errors, JSON values and the local database.
using core::AppError;
using core::ErrorKind;
using core::fail;
using core::json::Value;
using core::sqlite::Connection;
using core::sqlite::Param;

// Domain entities and their snapshots.
using core::domain::DomainEntityKey;
using core::domain::DomainEntityType;
using core::domain::DomainOperation;
using core::domain::DomainSnapshot;

// Records the API, workspace and flow commands pass between them.
using core::models::ApiRequestInput;
using core::models::ApiSavedRequest;
using core::models::KeyValue;
using core::models::WorkspaceEnvironment;
using core::models::WorkspaceEnvironmentVariable;
using core::models::WorkspaceState;
using core::models::WorkspaceVariableInput;
using core::models::flow::FlowAction;
using core::models::flow::FlowCapability;
using core::models::flow::FlowDefinition;
using core::models::flow::FlowRun;
using core::models::flow::FlowRunInput;

}  // namespace ostrel::bus
