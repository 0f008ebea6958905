// The engine's sources use core's records, domain types and SQLite parameters unqualified; the
// few names of core itself stay declared one by one.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::ssh {

using namespace ostrel::core::models;
using namespace ostrel::core::domain;
using namespace ostrel::core::sqlite;

using core::AppError;
using core::fail;

}  // namespace ostrel::ssh
