// The local storage sources use core's SQLite parameters and rows unqualified.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::storage {

#include "ostrel/core/core_names.inc"

}  // namespace ostrel::storage
