// The largest SAMD image (0x2000 to the end of flash) written, verified and reset through the
// device emulator's bootloader: our flasher against Debian's bossac with --offset=0x2000, on the
// same emulator in the same run. The figure to watch is bytes_per_s (goal: ours not slower).
// Each iteration starts a fresh emulator; only the flasher's run is timed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/serial_port.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t IMAGE_SIZE = 0x40000 - 0x2000;

struct Workspace {
  fs::path dir;
  fs::path image;
  Workspace() {
    dir = fs::temp_directory_path() / ("orvane-samd-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    image = dir / "app.bin";
    std::string img(IMAGE_SIZE, '\0');
    for (std::size_t i = 0; i < img.size(); ++i)
      img[i] = static_cast<char>((i * 31 + i / 509) % 256);
    const char head[8] = {0x00, static_cast<char>(0x80), 0x00, 0x20, 0x01, 0x21, 0x00, 0x00};
    img.replace(0, 8, head, 8);
    std::ofstream(image, std::ios::binary)
        .write(img.data(), static_cast<std::streamsize>(img.size()));
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Workspace& workspace() {
  static const Workspace w;
  return w;
}

// One emulated device in its bootloader; its port path once it is on the bus.
class Emulator {
 public:
  explicit Emulator(const std::vector<std::string>& extra) {
    dir_ = workspace().dir / ("emu" + std::to_string(++count_));
    fs::create_directories(dir_);
    std::vector<std::string> argv = {ORVANE_EMULATOR, "--bus", (dir_ / "bus.json").string(),
                                     "--mode", "boot"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = orvane::start_process(argv, true);
  }
  ~Emulator() {
    ::kill(child_->pid(), SIGTERM);
    if (!child_->wait_for(10s)) child_->kill();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string port() const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        for (const auto& p : orvane::read_emulated_bus((dir_ / "bus.json").string())) {
          if (p.pid == "000b") return p.path;
        }
      } catch (const orvane::SerialError&) {
        // Written while read: try again.
      }
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

 private:
  static inline int count_ = 0;
  fs::path dir_;
  std::unique_ptr<orvane::ChildProcess> child_;
};

void flash_through_emulator(benchmark::State& state, const std::vector<std::string>& tool,
                            const std::vector<std::string>& emulator_args) {
  double seconds = 0;
  for (auto _ : state) {
    Emulator emu(emulator_args);
    const std::string port = emu.port();
    if (port.empty()) {
      state.SkipWithError("the emulator did not show its bootloader");
      return;
    }
    std::vector<std::string> argv = tool;
    for (const auto& a : {std::string("-p"), port, std::string("-e"), std::string("-w"),
                          std::string("-v"), std::string("-R"), workspace().image.string()}) {
      argv.push_back(a);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = orvane::run_process(argv, 120s);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.exit_code != 0 || r.out.find("Verify successful") == std::string::npos) {
      state.SkipWithError(("the flash failed: " + r.out + r.err).c_str());
      return;
    }
    state.SetIterationTime(took);
    seconds += took;
  }
  state.counters["bytes_per_s"] =
      static_cast<double>(IMAGE_SIZE) * static_cast<double>(state.iterations()) / seconds;
  state.counters["image_bytes"] = static_cast<double>(IMAGE_SIZE);
}

void BM_OurFlasher(benchmark::State& state) {
  flash_through_emulator(state, {ORVANE_FLASHER}, {});
}
void BM_DebianBossacOffset0x2000(benchmark::State& state) {
  flash_through_emulator(state, {"bossac", "--offset=0x2000"}, {});
}
// Ours against a monitor without the [Arduino:XYZ] extensions: the NVM controller's registers.
void BM_OurFlasherPlainMonitor(benchmark::State& state) {
  flash_through_emulator(state, {ORVANE_FLASHER}, {"--no-arduino-extensions"});
}

BENCHMARK(BM_OurFlasher)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DebianBossacOffset0x2000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurFlasherPlainMonitor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
