// The core names the engine's sources share, declared once in the engine's namespace. A
// name only one source uses is declared there or written qualified.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::db {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;
using core::domain::CommandContext;
using core::domain::DomainOperation;
using core::models::DatabaseConnectionConfig;
using core::models::DatabaseConnectionInput;
using core::models::DatabaseForeignKey;
using core::models::DatabaseIndex;
using core::models::DatabaseQuerySafety;
using core::models::DatabaseResultColumn;
using core::models::DatabaseRow;
using core::models::DatabaseTable;
using core::models::DatabaseTableColumn;
using core::sqlite::Param;

}  // namespace ostrel::db
