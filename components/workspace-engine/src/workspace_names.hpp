// The workspace engine's sources and tests use core's records, domain types and SQLite
// parameters unqualified (the public headers spell them in full).
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/workspace.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::workspace {

using namespace ostrel::core::models;
using namespace ostrel::core::domain;
#include "ostrel/core/core_names.inc"

}  // namespace ostrel::workspace
