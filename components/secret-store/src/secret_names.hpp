// The secret store's sources and tests use core's credential records unqualified; the two names
// of core itself stay declared one by one.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/credentials.hpp"

namespace ostrel::secrets {

using namespace ostrel::core::models;

using core::AppError;
using core::fail;

}  // namespace ostrel::secrets
