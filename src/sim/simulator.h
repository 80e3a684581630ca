#pragma once
// The simulated VKT-N: a device console on a pseudo-terminal pair, and the watcher that
// announces it (a pseudo-terminal has no USB identity, so the real watcher would never see it).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/console.h"
#include "common/listener_thread.h"
#include "common/types.h"
#include "device/device_state.h"
#include "device/polling_thread.h"
#include "platform/pty.h"
#include "protocol/line_splitter.h"
#include "sim/console_responder.h"

namespace orvane {

// Longest wait of the simulated console for a client to make room for an answer; a client that
// stopped reading loses the answer instead of holding the device.
inline constexpr std::chrono::milliseconds SIM_WRITE_TIMEOUT{500};

class SimDevice {
 public:
  // An answer the client did not read in time is noted on `console`.
  SimDevice(std::string device_id = "VKTN-9999", std::string name = "SIM9999",
            std::string firmware = "1.5.30", std::string wifi_version = "2.0.0",
            std::string ble_version = "2.0.4", bool lite = false,
            std::optional<std::string> lite_pid = std::nullopt,
            ConsoleFn console = standard_output_console);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  const std::string& device_id() const { return device_id_; }
  const std::string& slave_path() const { return pty_.slave_path(); }
  const std::string& vidpid() const { return vidpid_; }
  bool lite() const { return lite_; }
  std::string firmware() const;

  // The next identification line reports this version (a reflashed device).
  void set_firmware(const std::string& version);
  // Stops answering and closes both sides of the pair: a client's reads see the hang-up.
  void close();

 private:
  // One read of the client's side and the answers to the lines it completes; false once the
  // pair is closed or failed.
  bool respond_once(LineSplitter& lines, const Gate& stop);
  void answer(const std::string& line, const Gate& stop);
  void write_line(const std::string& line, const Gate& stop);

  const std::string device_id_;
  const bool lite_;
  const std::string vidpid_;
  ConsoleResponder console_;
  const ConsoleFn notes_;

  PtyPair pty_;
  ListenerThread responder_;  // last: it uses the members above
};

struct SimWatcherTiming {
  std::chrono::milliseconds poll_interval{1000};
};

class SimWatcher : public Watcher {
 public:
  using Timing = SimWatcherTiming;

  // A failed tick is noted on `console`, and the loop goes on.
  SimWatcher(EmitFn emit, LogFn log, std::function<std::string()> target_getter, Timing timing = {},
             ConsoleFn console = standard_output_console);
  // Stops the loop and waits for its thread.
  ~SimWatcher() override;

  void set_device(std::shared_ptr<SimDevice> device, const std::string& mode = "normal");
  void start() override;
  // Ends the loop and forgets the announced port. Waits for a tick in progress, so no
  // announcement follows and the port stays forgotten.
  void stop() override;

  // One pass of the loop (public so tests can step it).
  void tick();

 private:
  void announce(const SimDevice& device, const std::string& mode);
  void guarded_tick();

  EmitFn emit_;
  LogFn log_;
  std::function<std::string()> target_getter_;
  Timing timing_;
  ConsoleFn console_;

  std::mutex device_mutex_;
  std::shared_ptr<SimDevice> device_;
  std::string mode_ = "normal";
  bool was_updating_ = false;  // guarded by device_mutex_

  PollingThread poller_;
};

}  // namespace orvane
