// Three devices saving their variables pages through the sync test server, seeded: swaps,
// adds, deletes, moves and new values of each device's own variables converge with no
// conflict nobody made and nothing held (the three-devices sync bench runs it at length).
#include <gtest/gtest.h>

#include "three_devices_run.hpp"

namespace ostrel::sync::testing {
namespace {

class ThreeDevicesTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ThreeDevicesTest, PageSavesOfEachDevicesOwnVariablesConvergeWithNoConflictNobodyMade) {
  ThreeDevices devices;
  ASSERT_EQ(devices.start(), "");
  ThreeDevicesRun run(devices.devices(), devices.workspace_id(), GetParam());
  ThreeDevicesReport report;
  run.seed(3, report);
  run.run(40, report);
  run.settle(report);
  for (const auto& fault : report.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(report.saves, 40);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ThreeDevicesTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace ostrel::sync::testing
