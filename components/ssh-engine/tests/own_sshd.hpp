// The test-support sshd of a test's own, in the engine tests' namespace.
#pragma once

#include "ssh_test_support.hpp"
#include "stoppable_servers.hpp"

namespace ostrel::ssh::testing {

using ostrel::testing::free_loopback_port;
using ostrel::testing::OwnSshd;
using ostrel::testing::process_tree;
using ostrel::testing::processes_serving;
using ostrel::testing::StoppedProcesses;

}  // namespace ostrel::ssh::testing
