// The local storage sources use core's SQLite parameters and rows unqualified; the few names of
// core itself stay declared one by one.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::storage {

using namespace ostrel::core::sqlite;

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

}  // namespace ostrel::storage
