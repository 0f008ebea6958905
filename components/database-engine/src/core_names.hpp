// The engine's sources use core's records, domain types and SQLite parameters unqualified.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::db {

using namespace ostrel::core::models;
using namespace ostrel::core::domain;
#include "ostrel/core/core_names.inc"

}  // namespace ostrel::db
