// Readers not yet available.
#include "exchange/readers.hpp"

namespace ostrel::http::openapi_import {

core::Result<exchange::NormalizedCollection> parse_import(std::string_view) {
  return core::fail(core::AppError::unsupported("OpenAPI import is not available"));
}

}  // namespace ostrel::http::openapi_import
