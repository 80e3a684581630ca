// A test driver: runs the real update sequence in a process of its own against the device
// emulator (ORVANE_EMULATED_BUS), with the unplug injection enabled from ORVANE_UNPLUG_AT and
// ORVANE_UNPLUG_AFTER_S as the application enables it, and the engine's waits shortened.
// Standard output carries only what the application itself would print there (the injection's
// messages); every log line of the engine goes to standard error, one per line. Exit status: 1
// when the update failed, 0 when it succeeded, 2 for a usage error.
//
//   unplug_driver --port PATH --fw-dir DIR [--skipmode N] [--from STEP-k] [--fire hook|run|open]
//                 [--wait-ms MS] [--bossac PATH]
//
// --from: the steps before it succeed without touching the device (their work is taken as done).
// --fire: the moment from which the injection's delay runs, so that the unplug lands at a known
// place of the step: "hook" (the trigger point itself), "run" (the step's operation begins, its
// port found), "open" (the engine opened a port after the trigger). The driver waits until the
// unplug fired before it lets the engine go on.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/env.h"
#include "common/gate.h"
#include "common/synced.h"
#include "platform/process_runner.h"
#include "platform/serial_port.h"
#include "platform/unplug_sim.h"
#include "update/engine_hooks.h"
#include "update/real_steps.h"
#include "update/step_context.h"
#include "update/update_sequence.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

constexpr auto GUARD = 20s;  // the unplug thread must fire well within this

struct Args {
  std::map<std::string, std::string> v;
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = v.find(key);
    return it == v.end() ? fallback : it->second;
  }
};

// The real steps with the engine's waits shortened.
RealStepOptions step_options(const Args& a) {
  const std::chrono::milliseconds wait(std::stoi(a.get("wait-ms", "1500")));
  RealStepOptions o;
  o.boot = {BOOT_TOUCH_HOLD, wait, 50ms};
  o.port_timeout = wait;
  o.port_poll = 50ms;
  o.bossac.tool = a.get("bossac");
  o.bossac.flash_timeout = 20s;
  o.bossac.checks.info_timeout = 10s;
  o.esp32.poll = 50ms;
  o.nrf.timings.after_open = o.nrf.timings.after_handshake = o.nrf.timings.after_erase = 100ms;
  o.nrf.timings.ack_timeout = 500ms;
  o.serial_flash.timings.port_timeout = wait;
  o.serial_flash.timings.port_poll = 50ms;
  o.serial_flash.timings.name_settle = o.serial_flash.timings.serial_settle =
      o.serial_flash.timings.resend_settle = 100ms;
  o.serial_flash.timings.verify_wait = 500ms;
  return o;
}

// The steps of the run: the real ones, each first marking its moment, or taken as done before
// the step named by --from.
class Driver final : public RealUpdateSteps {
 public:
  explicit Driver(const Args& a)
      : RealUpdateSteps(step_options(a)),
        fire_(a.get("fire", "hook")),
        from_(std::stoi(a.get("from", "STEP-1").substr(5))),
        at_(env_get(UNPLUG_AT_ENV)) {}

  // Before any thread runs: the delay waits for the chosen moment, the hook and the steps' serial
  // layer's open mark the moments.
  void install() {
    UnplugOptions o;
    o.pause = [this](std::chrono::duration<double> d) {
      moment_.wait();
      std::this_thread::sleep_for(d);
    };
    unplug_sim().set_options(o);
    enable_if_requested();
    set_trigger_handler([this](const std::string& label) {
      if (at_ && *at_ == label && label == "WAIT_BOOT") wait_off_bus(touched_.get());
      unplug_trigger_when(label);
      if (at_ && *at_ == label) {
        armed_ = true;
        if (fire_ == "hook") let_fire();
      }
    });
    serial_.open = [this](const std::string& path, const SerialSettings& s) {
      auto port = open_serial_port(path, s);
      if (fire_ == "open") let_fire();
      return port;
    };
  }

  // The I/O the steps run through: the machine's ports and programs.
  const StepContext& io() const { return io_; }

  std::string trigger_bootloader(const StepContext& io, const std::string& port,
                                 const LogFn& log) override {
    if (stubbed()) return port;
    touched_.set(port);
    return RealUpdateSteps::trigger_bootloader(io, port, log);
  }
  std::string resolve_port(const StepContext& io, const std::string& port,
                           const PortTargets& targets, const LogFn& log,
                           const std::string& label) override {
    if (stubbed()) return port;
    return RealUpdateSteps::resolve_port(io, port, targets, log, label);
  }
  void bossac(const StepContext& io, const std::string& port, const std::string& image,
              const std::string& label, const LogFn& log) override {
    if (!begin_run()) RealUpdateSteps::bossac(io, port, image, label, log);
  }
  void esp32_flash(const StepContext& io, const std::string& port, const std::string& image,
                   const std::string& label, const LogFn& log) override {
    if (!begin_run()) RealUpdateSteps::esp32_flash(io, port, image, label, log);
  }
  void flash_nrf(const StepContext& io, const std::string& port, const std::string& nrffirm,
                 const std::string& nrfsoft, const LogFn& log) override {
    if (!begin_run()) RealUpdateSteps::flash_nrf(io, port, nrffirm, nrfsoft, log);
  }
  void flash_serial(const StepContext& io, const std::string& device_sn,
                    const std::string& device_name, const LogFn& log) override {
    if (!begin_run()) RealUpdateSteps::flash_serial(io, device_sn, device_name, log);
  }

  // The engine's log: to standard error, noting which step runs.
  LogFn log() {
    return [this](const std::string& line) {
      const std::string running = "[INFO] Running: STEP-";
      if (line.rfind(running, 0) == 0) step_ = std::stoi(line.substr(running.size()));
      std::lock_guard lk(m_);
      std::cerr << line << '\n' << std::flush;
    };
  }

 private:
  bool stubbed() const { return step_ < from_; }
  // True when the step's work is taken as done; otherwise marks the "run" moment.
  bool begin_run() {
    if (stubbed()) return true;
    if (fire_ == "run") let_fire();
    return false;
  }
  // A real device takes a moment to leave the bus after the 1200-baud touch; waiting for that
  // makes the bootloader's port, and not the port just left, the first one the injection finds.
  static void wait_off_bus(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + GUARD;
    while (std::chrono::steady_clock::now() < deadline) {
      bool listed = false;
      for (const auto& p : list_real_serial_ports()) listed |= p.path == path;
      if (!listed) return;
      std::this_thread::sleep_for(5ms);
    }
  }
  void let_fire() {
    if (!armed_) return;
    moment_.set();
    if (!unplug_sim().wait_unplugged(GUARD)) {
      std::cerr << "DRIVER: the unplug never fired" << std::endl;
      std::_Exit(3);
    }
  }

  const std::string fire_;
  const int from_;
  const std::optional<std::string> at_;
  SerialLayer serial_;
  RealProcessRunner processes_;
  const StepContext io_{serial_, processes_};
  Synced<std::string> touched_;  // the port of the last 1200-baud touch
  std::atomic<int> step_{0};
  std::atomic<bool> armed_{false};
  Gate moment_;
  std::mutex m_;
};

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) {
      std::cerr << "usage: see the head of unplug_driver.cpp" << std::endl;
      return 2;
    }
    a.v[key.substr(2)] = argv[i + 1];
  }
  if (argc % 2 == 0 || a.get("port").empty() || a.get("fw-dir").empty()) {
    std::cerr << "usage: see the head of unplug_driver.cpp" << std::endl;
    return 2;
  }
  Driver d(a);
  d.install();
  const std::string dir = a.get("fw-dir") + "/";
  FirmwareSet fw{dir + "passthr.bin", dir + "esp.bin", dir + "app.bin", dir + "firm.json",
                 dir + "soft.json"};
  const bool failed = run_update_sequence(
      a.get("port"), "VKTN-7777", "UNPLUGGED", fw, std::stoi(a.get("skipmode", "0")), d.log(),
      [](Event, const JsonArgs&) {}, d, d.io(),
      {[](std::chrono::milliseconds) {}});  // pauses between steps: none
  std::cout << std::flush;
  // Like the application: threads left behind (the unplug thread, an abandoned flasher's
  // reader) never keep the process alive.
  std::_Exit(failed ? 1 : 0);
}
