#pragma once
// The device emulator as a child process on its own bus file, and what its tests need to talk to
// it: waits on the bus, console lines over the serial layer, the state files.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "platform/digest.h"
#include "platform/process.h"
#include "platform/serial_port.h"
#include "support/firmware_fixture.h"

namespace orvane::test {

using namespace std::chrono_literals;

// The emulator is built beside the tests' folder: <build>/orvane-device-emulator.
inline std::filesystem::path emulator_exe() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
         "orvane-device-emulator";
}

using orvane::sha256_hex;

inline std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> f(1);
  for (char c : line) {
    if (c == '|') {
      f.emplace_back();
    } else {
      f.back() += c;
    }
  }
  return f;
}

class EmulatorProcess {
 public:
  // Starts the emulator with `args` after --bus, --state (in a fresh folder) and a short settle.
  explicit EmulatorProcess(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {
        emulator_exe().string(), "--bus",       bus().string(), "--state",
        state().string(),        "--settle-ms", "100"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = start_process(argv, true);
  }
  ~EmulatorProcess() {
    if (!stopped_) stop();
  }

  std::filesystem::path bus() const { return dir_ / "bus.json"; }
  std::filesystem::path state() const { return dir_ / "state"; }

  // The first port on the bus that passes `match`, once it is there (fails after 10 s).
  PortInfo wait_port(const std::function<bool(const PortInfo&)>& match) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& p : read_emulated_bus(bus().string())) {
        if (match(p)) return p;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no such port on the emulated bus";
    return {};
  }
  PortInfo wait_port(const std::string& vid, const std::string& pid) const {
    return wait_port([&](const PortInfo& p) { return p.vid == vid && p.pid == pid; });
  }
  // Waits until the bus no longer lists `path`.
  void wait_gone(const std::string& path) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool listed = false;
      for (const auto& p : read_emulated_bus(bus().string())) listed |= p.path == path;
      if (!listed) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << path << " stayed on the bus";
  }
  // Asks for the state files (SIGUSR1) and returns summary.json once rewritten.
  nlohmann::json summary() const {
    const auto file = state() / "summary.json";
    std::filesystem::remove(file);
    // Asked again every half second: a sanitizer runtime may hold a signal back, and an extra
    // dump does no harm.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto next_ask = std::chrono::steady_clock::now();
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() >= next_ask) {
        signal(SIGUSR1);
        next_ask += 500ms;
      }
      std::this_thread::sleep_for(10ms);
    }
    return read_summary();
  }
  // summary.json once `ready` holds for it, asked again until then (at most 10 s): the device
  // takes in what a client wrote before closing its port on its own time.
  nlohmann::json summary_when(const std::function<bool(const nlohmann::json&)>& ready) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto s = summary();
    while (!ready(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      s = summary();
    }
    return s;
  }
  nlohmann::json read_summary() const {
    std::ifstream in(state() / "summary.json");
    if (!in) {
      ADD_FAILURE() << "no summary.json";
      return {};
    }
    return nlohmann::json::parse(in);
  }
  void signal(int sig) const { ::kill(child_->pid(), sig); }
  // SIGTERM (or `sig`) and the exit code; the emulator's output is kept for a failure report.
  int stop(int sig = SIGTERM) {
    stopped_ = true;
    signal(sig);
    auto code = child_->wait_for(10s);
    if (!code) {
      child_->kill();
      ADD_FAILURE() << "emulator did not stop";
      return -1;
    }
    std::string out;
    while (auto part = child_->read_stdout(4096)) out += *part;
    EXPECT_EQ(out, "") << "emulator output";
    return *code;
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  bool stopped_ = false;
};

// The console of an application port: one line per call.
class Console {
 public:
  explicit Console(const std::string& path, int baud = 115200) {
    SerialSettings s;
    s.baud = baud;
    s.read_timeout = 50ms;
    s.write_timeout = 2000ms;
    port_ = open_serial_port(path, s);
  }
  void send(const std::string& line) { port_->write(line + "\n"); }
  // Next line (trimmed of CR, non-empty) within `timeout`, or nothing.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
        if (!l.empty()) return l;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pending_ += port_->read(256);
    }
  }
  SerialPort& port() { return *port_; }

 private:
  std::unique_ptr<SerialPort> port_;
  std::string pending_;
};

// The 1200-baud touch, as the updater does it: open at 1200 baud, a short wait, close.
inline void touch_1200(const std::string& path) {
  SerialSettings s;
  s.baud = 1200;
  auto port = open_serial_port(path, s);
  std::this_thread::sleep_for(100ms);
  port->close();
}

// The lines an engine step logs, from any thread; `has` looks for a part of a line.
struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& l) {
      std::lock_guard lk(m);
      lines.push_back(l);
    };
  }
  bool has(const std::string& part) {
    std::lock_guard lk(m);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool has_error() { return has("[ERROR]"); }
  std::string all() {
    std::lock_guard lk(m);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

}  // namespace orvane::test
