// The core names the secret store's sources and tests use, declared once for the component.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/credentials.hpp"

namespace ostrel::secrets {

using core::AppError;
using core::fail;

using core::models::CredentialCreateInput;
using core::models::CredentialMetadata;
using core::models::CredentialRotateInput;

}  // namespace ostrel::secrets
