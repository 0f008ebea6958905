// Request authentication: the auth settings of a request (its authJson object) turned into
// one ordinary header or query row of the input.
#pragma once

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/api.hpp"

namespace ostrel::http::auth {

// Applies the auth object ("none", "basic", "bearer" or "api-key") to the input: a basic or
// bearer Authorization header, or the api key as a header or query pair. An enabled row of
// the same name already present wins (headers: trimmed, ASCII case ignored; query: exact).
// Serialization when authJson is not JSON; Validation "API_AUTH_UNSUPPORTED" for another
// type and "API_AUTH_INVALID" for a missing or non-string member or a bad "addTo".
core::Result<core::models::ApiRequestInput> materialize_auth(core::models::ApiRequestInput input);

}  // namespace ostrel::http::auth
