// A whole simulated update (standard device, all five steps) through the real sequence: its wall
// time against the pauses the sequence must make. The figure to watch is the overhead.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "firmware/firmware_sets.h"
#include "platform/process_runner.h"
#include "sim/sim_steps.h"
#include "update/update_sequence.h"

namespace {

void BM_SimulatedStandardUpdate(benchmark::State& state) {
  using namespace orvane;
  SimUpdateSteps steps;
  SerialLayer serial;  // the simulated steps touch no port
  RealProcessRunner processes;
  const FirmwareSet fw = resolve_set(std::filesystem::path(ORVANE_SOURCE_ROOT) / "firmwares");
  std::atomic<long> lines{0};
  const LogFn log = [&](const std::string&) { ++lines; };
  const EmitFn emit = [](Event, const JsonArgs&) {};
  double paused_ms = 0;
  double wall_ms = 0;
  for (auto _ : state) {
    SequenceTiming timing;
    timing.sleep = [&](std::chrono::milliseconds d) {
      paused_ms += static_cast<double>(d.count());
      std::this_thread::sleep_for(d);
    };
    const auto t0 = std::chrono::steady_clock::now();
    const bool failed = run_update_sequence("/dev/sim", "VKTN-9001", "SIM9001", fw, 0, log, emit,
                                            steps, {serial, processes}, timing);
    wall_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (failed) state.SkipWithError("the simulated update failed");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = wall_ms / n;
  state.counters["pauses_ms"] = paused_ms / n;
  state.counters["overhead_ms"] = (wall_ms - paused_ms) / n;
  state.counters["lines"] = static_cast<double>(lines.load()) / n;
}
BENCHMARK(BM_SimulatedStandardUpdate)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
