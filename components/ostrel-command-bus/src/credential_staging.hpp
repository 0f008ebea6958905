// Errors of connection credential staging, shared with the tests.
#pragma once

#include "ostrel/core/app_error.hpp"

namespace ostrel::bus::credential_commands {

// Validation "CONNECTION_CREDENTIAL_UNAVAILABLE".
core::AppError credential_unavailable();

}  // namespace ostrel::bus::credential_commands
