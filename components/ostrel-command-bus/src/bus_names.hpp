// The bus sources use core's records (flows' among them), domain types and local database
// unqualified; the few names of core itself stay declared one by one.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/flow.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::flow {}

namespace ostrel::bus {

// `flow::` stays the flow engine: core's `models::flow`, made visible by the directive below,
// would make it ambiguous.
namespace flow = ostrel::flow;

using namespace ostrel::core::models;
using namespace ostrel::core::models::flow;
using namespace ostrel::core::domain;
using namespace ostrel::core::sqlite;

using core::AppError;
using core::ErrorKind;
using core::fail;
using core::json::Value;

}  // namespace ostrel::bus
