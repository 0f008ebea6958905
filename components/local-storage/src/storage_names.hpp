// The core names the local storage sources use, declared once for the component.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::storage {

using core::AppError;
using core::fail;
using core::Result;
using core::Status;

using core::sqlite::Param;
using core::sqlite::Row;

}  // namespace ostrel::storage
