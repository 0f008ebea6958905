// The test sync server and the names the sync tests use of it.
#pragma once

#include "sync_test_server.hpp"

namespace ostrel::sync {

using ostrel::testing::SyncFault;
using ostrel::testing::SyncRoute;
using ostrel::testing::SyncServerOptions;
using ostrel::testing::SyncTestServer;

}  // namespace ostrel::sync
