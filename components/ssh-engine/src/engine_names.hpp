// The core names the engine's sources share, declared once. A name only one or two files use
// is declared or qualified in that file.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::ssh {

using core::AppError;
using core::fail;
using core::sqlite::Param;

using core::domain::DomainEntityType;
using core::domain::DomainOperation;

using core::models::SshConnection;
using core::models::SshSessionEvent;
using core::models::SshSessionSummary;

}  // namespace ostrel::ssh
