// The names from core that the engine's sources use throughout, declared once for them.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::http {

namespace json = core::json;
namespace text = core::text;

using core::AppError;
using core::fail;
using core::domain::CommandContext;
using core::domain::DomainCommandResult;
using core::domain::DomainEntityKey;
using core::domain::DomainEntityType;
using core::domain::DomainOperation;
using core::models::ApiCollection;
using core::models::ApiCollectionExportFormat;
using core::models::ApiCollectionFolder;
using core::models::ApiHistoryDetail;
using core::models::ApiRequestInput;
using core::models::ApiSavedRequest;
using core::models::KeyValue;
using Connection = core::sqlite::Connection;

}  // namespace ostrel::http
