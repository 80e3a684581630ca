#pragma once
// The identification session: opens the device's console port, asks who the device is ("#?"),
// polls the WiFi and Bluetooth module versions, and takes the update verdict once.
//
// Threads: every connect runs on a thread of its own; a session has a reader, the "#?" poll and
// up to two module polls. None of them is joined by the caller, but the object's destructor
// ends the session and waits until every one of them has left, so none outlives it.
//
// A connect for another path while a session is live first ends that session (as stop does,
// without the manual line), then starts the new one: the earlier reader and polls never act on
// the new port.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/types.h"
#include "device/device_state.h"
#include "device/identification_control.h"
#include "device/port_holder.h"
#include "platform/serial_port.h"

namespace orvane {

inline constexpr int VKTN_MAX_TRIES = 10;
inline constexpr int VKTN_WRITE_FAIL_STUCK = 3;

// Firmware at or above this version answers the module polls.
inline constexpr const char* MODULE_POLL_MIN_VERSION = "1.5.30";
// A WiFi module at exactly this version needs no WiFi steps.
inline constexpr const char* WIFI_CURRENT_VERSION = "2.0.0";

// Factory placeholder serial numbers: the device has not received its own.
inline constexpr const char* STUCK_SNS[] = {"VKTN-0000", "VKTN-0001", "VKTN_0000",
                                            "VKTN_0001", "VKTN_0021", "VKTN_0030"};
bool is_stuck_sn(const std::string& sn);

// The device check-in: serial number, name, firmware, USB product id, Lite flag. Returns at once.
using CheckOnlineFn =
    std::function<void(const std::string& sn, const std::string& name, const std::string& fw,
                       const std::optional<std::string>& pid, bool lite)>;

struct IdentifierTiming {
  std::chrono::milliseconds poll_interval{1000};       // between "#?" writes
  std::chrono::milliseconds retry_after_failure{300};  // after a failed "#?" write
  int max_tries = VKTN_MAX_TRIES;                      // "#?" writes before the stuck verdict
  int write_fail_stuck = VKTN_WRITE_FAIL_STUCK;        // failed writes in a row, likewise
  std::chrono::milliseconds wifi_poll_interval{1000};  // between "WIV" ticks
  std::chrono::milliseconds ble_poll_interval{1000};   // between "BLV" ticks
  int module_stuck_tick = 4;                           // the tick that reports a silent module
  std::chrono::milliseconds close_wait{1000};          // longest wait for the reader on close
  std::chrono::milliseconds hint_interval{15000};      // between two port-held hints
  std::chrono::milliseconds read_timeout{100};         // of the session's port
  std::chrono::milliseconds write_timeout{500};        // of the session's port
  HolderLimits holder_limits{};                        // companion-app and holder checks
};

class Identifier : public IdentificationControl {
 public:
  using Timing = IdentifierTiming;

  // `serial` opens the device's port; `holder_system` runs the companion-app checks. Failures
  // that no log line reports (a session thread's, a close's) are noted on `console`, as are the
  // companion-app checks' unless `holder_system` names a console of its own.
  Identifier(EmitFn emit, LogFn log, DeviceState& watcher,
             std::function<std::string()> current_firmware_path, SerialLayer& serial,
             HolderSystem holder_system, CheckOnlineFn check_online = {}, Timing timing = {},
             ConsoleFn console = standard_output_console);
  // Ends the session and waits for all of its threads.
  ~Identifier() override;
  Identifier(const Identifier&) = delete;
  Identifier& operator=(const Identifier&) = delete;

  void connect(const std::string& port_path) override;
  void stop() override;
  void abort_connect(const std::string& reason = "") override;
  void clear_identity() override;
  std::string device_id() const override;
  std::string device_name() const override;

  // Waits until no thread of this object runs (tests); false when the time ran out.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane
