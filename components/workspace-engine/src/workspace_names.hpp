// The workspace engine's sources and tests use core's records, domain types and SQLite
// parameters unqualified (the public headers spell them in full); the few names of core itself
// stay declared one by one.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::workspace {

using namespace ostrel::core::models;
using namespace ostrel::core::domain;
using namespace ostrel::core::sqlite;

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

}  // namespace ostrel::workspace
