// The flow engine's sources use core's SQLite parameters unqualified; the few names of core
// itself stay declared one by one.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::flow {

using namespace ostrel::core::sqlite;

namespace json = core::json;

using core::AppError;
using core::ErrorKind;
using core::fail;
using core::Result;
using core::Status;

}  // namespace ostrel::flow
