// The in-process ESP32 flasher against the emulator's ROM loader on a line paced at 115200 baud
// (the emulator's --pace-baud): a 1.2 MB image written and verified, from opening the port to
// the verified hash. The floor is the time the line needs for the bytes the flasher actually sent
// (compressed image, packet headers, SLIP escapes, the handshake and every command) at ten bits
// a byte.
//
//   build/bench/esp_bench
//
// ratio (wall time / floor) is the figure to watch: it should stay at or below 1.15.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "esp/flasher.h"
#include "platform/process.h"
#include "platform/serial_port.h"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t IMAGE_SIZE = 1200 * 1000;
constexpr int BAUD = 115200;

// Firmware-like bytes: stretches of noise between stretches that compress well.
std::string image_bytes() {
  std::string s(IMAGE_SIZE, '\0');
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < s.size(); ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (i / 64) % 2 ? static_cast<char>(i % 7) : static_cast<char>(x >> 24);
  }
  return s;
}

void BM_EspWrite115200(benchmark::State& state) {
  char tmpl[] = "/tmp/orvane-esp-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto bus = (dir / "bus.json").string();
  auto emu = start_process(
      {ORVANE_EMULATOR, "--bus", bus, "--mode", "stuck", "--pace-baud", std::to_string(BAUD)});
  std::string port;
  for (auto until = Clock::now() + 10s; port.empty() && Clock::now() < until;) {
    for (const auto& p : read_emulated_bus(bus)) port = p.path;
    if (port.empty()) std::this_thread::sleep_for(10ms);
  }
  if (port.empty()) {
    state.SkipWithError("the emulator did not show its port");
    return;
  }
  const std::string image = image_bytes();
  for (auto _ : state) {
    const auto start = Clock::now();
    SerialSettings s;
    s.baud = BAUD;
    s.write_timeout = 3s;
    auto serial = open_serial_port(port, s);
    const esp::WriteReport r = esp::write_flash(*serial, image, {}, [](std::string_view) {});
    serial->close();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double floor = static_cast<double>(r.wire_bytes) * 10.0 / BAUD;
    state.SetIterationTime(wall);
    state.counters["image_bytes"] = static_cast<double>(r.image_bytes);
    state.counters["compressed_bytes"] = static_cast<double>(r.payload_bytes);
    state.counters["sent_bytes"] = static_cast<double>(r.wire_bytes);
    state.counters["wall_s"] = wall;
    state.counters["floor_s"] = floor;
    state.counters["ratio"] = wall / floor;
  }
  ::kill(emu->pid(), SIGTERM);
  emu->wait_for(10s);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EspWrite115200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
