// The seeded three-device run of the sync tests at length: page saves of each device's own
// variables (swaps, adds, deletes, moves, new values) with syncs between them, through the
// sync test server, until all three converge. A conflict, a held record or a difference at
// the end stops the benchmark with the first fault; the time is that of the whole run.
#include <benchmark/benchmark.h>

#include "three_devices_run.hpp"

namespace ostrel::sync::testing {
namespace {

void BM_ThreeDevicesSeededRun(benchmark::State& state) {
  const auto saves = static_cast<int>(state.range(0));
  std::uint32_t seed = 100;
  ThreeDevicesReport total;
  for (auto _ : state) {
    state.PauseTiming();
    ThreeDevices devices;
    if (auto failed = devices.start(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    ThreeDevicesRun run(devices.devices(), devices.workspace_id(), seed++);
    ThreeDevicesReport report;
    run.seed(3, report);
    state.ResumeTiming();
    run.run(saves, report);
    run.settle(report);
    total.saves += report.saves;
    total.syncs += report.syncs;
    if (!report.faults.empty()) {
      state.SkipWithError(("seed " + std::to_string(seed - 1) + ": " + report.faults.front()).c_str());
      return;
    }
  }
  state.counters["saves"] = benchmark::Counter(total.saves, benchmark::Counter::kAvgIterations);
  state.counters["syncs"] = benchmark::Counter(total.syncs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ThreeDevicesSeededRun)->Arg(400)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ostrel::sync::testing
