// The engine's sources use core's records, domain types and SQLite parameters unqualified; the
// few names of core itself stay declared one by one.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::db {

using namespace ostrel::core::models;
using namespace ostrel::core::domain;
using namespace ostrel::core::sqlite;

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

}  // namespace ostrel::db
