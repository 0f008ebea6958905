// A small bundle that holds every record kind, for the bundle record tests.
#pragma once

#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::testing {

workspace_bundle::schema::WorkspaceBundle sample_bundle();

}  // namespace ostrel::bus::testing
