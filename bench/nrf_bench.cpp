// What the nRF transfer adds per chunk beyond moving the frame's bytes: a 256 KiB image sent to a
// bridge that acknowledges every frame at once, against the bare round trip of the same frames
// (write, peer reads the whole frame, answers one byte, read it back) on the same kind of
// pseudo-terminal.
//
//   build-nrf/bench/nrf_bench
//
// overhead_us_per_chunk is the figure to watch: it should stay far below a millisecond.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/pty.h"
#include "platform/serial_port.h"
#include "update/nrf_flasher.h"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t IMAGE_SIZE = 256 * 1024;
constexpr std::size_t CHUNKS = IMAGE_SIZE / CHUNK_SIZE;

// Acknowledges every complete chunk frame as soon as its last byte is in.
class InstantBridge {
 public:
  InstantBridge() : thread_([this] { run(); }) {}
  ~InstantBridge() {
    pty_.close();
    thread_.join();
  }
  const std::string& path() const { return pty_.slave_path(); }

 private:
  void run() {
    std::string buf;
    const std::string ack(1, static_cast<char>(NRF_ACK));
    for (;;) {
      auto data = pty_.read(65536, 100ms);
      if (!data) return;
      buf += *data;
      std::size_t pos = 0;
      while (buf.size() - pos >= 7) {
        const std::size_t n = static_cast<std::uint8_t>(buf[pos + 5]) |
                              (static_cast<std::uint8_t>(buf[pos + 6]) << 8);
        if (buf.size() - pos < 8 + n) break;
        pos += 8 + n;
        if (!pty_.write(ack)) return;
      }
      buf.erase(0, pos);
    }
  }

  PtyPair pty_;
  std::thread thread_;
};

SerialSettings nrf_settings() {
  SerialSettings s;
  s.baud = 115200;
  s.read_timeout = 2000ms;
  s.write_timeout = 5000ms;
  return s;
}

std::vector<std::uint8_t> image() {
  std::vector<std::uint8_t> data(IMAGE_SIZE);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  return data;
}

// Seconds per chunk for the bare round trip: the frames' own transfer and the one-byte answer.
double bare_round_trip_per_chunk(const std::vector<std::uint8_t>& data) {
  InstantBridge bridge;
  auto port = open_serial_port(bridge.path(), nrf_settings());
  std::vector<std::string> frames;
  for (std::size_t off = 0; off < data.size(); off += CHUNK_SIZE) {
    frames.push_back(build_chunk_frame(static_cast<std::uint32_t>(off),
                                       std::span(data).subspan(off, CHUNK_SIZE)));
  }
  auto start = Clock::now();
  for (const auto& f : frames) {
    port->write(f);
    if (port->read(1).empty()) throw std::runtime_error("bridge did not answer");
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / CHUNKS;
}

void BM_PtyFrameRoundTrip(benchmark::State& state) {
  const auto data = image();
  double total = 0;
  for (auto _ : state) {
    const double per_chunk = bare_round_trip_per_chunk(data);
    total += per_chunk;
    state.SetIterationTime(per_chunk * CHUNKS);
  }
  state.counters["us_per_chunk"] = total / static_cast<double>(state.iterations()) * 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}
BENCHMARK(BM_PtyFrameRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NrfSendBlock256K(benchmark::State& state) {
  const auto data = image();
  const LogFn quiet_log = [](const std::string&) {};
  double total = 0;
  double baseline = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The baseline is measured next to each transfer so both see the same machine load.
    baseline += bare_round_trip_per_chunk(data);
    InstantBridge bridge;
    auto port = std::shared_ptr<SerialPort>(open_serial_port(bridge.path(), nrf_settings()));
    NrfFlasher flasher(port, quiet_log);
    state.ResumeTiming();

    auto start = Clock::now();
    flasher.send_block(data, NRF_SOFT_ADDR, "soft");
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    total += elapsed;
    state.SetIterationTime(elapsed);

    state.PauseTiming();
    flasher.close();
    port->close();
    flasher.join();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_per_chunk"] = total / n / CHUNKS * 1e6;
  state.counters["bare_us_per_chunk"] = baseline / n * 1e6;
  state.counters["overhead_us_per_chunk"] = (total / n / CHUNKS - baseline / n) * 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}
BENCHMARK(BM_NrfSendBlock256K)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
