// The engine's sources use core's records, domain types and SQLite connection unqualified; the
// few names of core itself stay declared one by one.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::http {

using namespace ostrel::core::models;
using namespace ostrel::core::domain;
using namespace ostrel::core::sqlite;

namespace json = core::json;
namespace text = core::text;

using core::AppError;
using core::fail;

}  // namespace ostrel::http
