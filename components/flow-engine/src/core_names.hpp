// The names from core that the flow engine's sources use throughout, declared once for them.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::flow {

namespace json = core::json;

using core::AppError;
using core::ErrorKind;
using core::fail;
using core::Result;
using core::Status;
using core::sqlite::Param;

}  // namespace ostrel::flow
