#pragma once
// Start Update: the checks that come before anything touches the device, the launch of the
// update worker, and the completion that hands the device back to the watcher.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/gate.h"
#include "common/one_shot_timer.h"
#include "common/types.h"
#include "device/device_state.h"
#include "device/identification_control.h"
#include "firmware/firmware_sets.h"
#include "update/update_sequence.h"

namespace orvane {

inline constexpr int SN_FAIL_LIMIT = 2;

// Required firmware files that are missing or empty, by base name (or slot key when unset).
std::vector<std::string> missing_firmware_files(const FirmwareSet& fw, int skipmode);
// The name STEP-5 writes.
std::string resolve_device_name(const std::string& device_sn, const std::string& reported,
                                bool factory_reset);
// A serial number fit to be written into a device: "VKTN-" and four digits, as on the device
// label, and not one of the factory placeholders.
bool valid_serial_number(const std::string& sn);

struct LaunchDeps {
  LogFn log;
  EmitFn emit;
  DeviceState* watcher = nullptr;
  IdentificationControl* identifier = nullptr;
  Gate* firmwares_ready = nullptr;
  // Name of the program holding the port, or none.
  std::function<std::optional<std::string>(const std::string& port)> port_holder;
  std::function<FirmwareSet()> firmware_paths;
  std::shared_ptr<UpdateRunner> run_sequence;  // the update itself, on the worker thread
  // Runs the update worker on a thread of its own (default: a detached std::thread); throws
  // when it cannot.
  std::function<void(std::function<void()> work)> spawn;
};

struct LaunchTiming {
  std::chrono::milliseconds firmware_wait{180'000};
  std::chrono::milliseconds post_update{15'000};
};

// What a front-end's commands ask of the update: UpdateLauncher below.
class UpdateControl {
 public:
  virtual ~UpdateControl() = default;
  // Start Update: the checks, then the update on a worker thread.
  virtual void start_update(const std::string& port, const std::string& update_mode,
                            const std::string& sn_stuckboot, bool factory_reset) = 0;
  // Within the quiet period after an update: true once, and the flag is cleared (the
  // up-to-date report of the automatic re-detection is swallowed once).
  virtual bool take_post_update() = 0;
};

class UpdateLauncher final : public UpdateControl {
 public:
  explicit UpdateLauncher(LaunchDeps deps, LaunchTiming timing = {});
  // Waits for a running launch or update to end: the worker uses this object to the last.
  ~UpdateLauncher() override;

  // The page's Start Update. Blocks while it waits for the firmware gate; the update itself
  // runs on a worker thread. A call while an update is being launched or runs is ignored with
  // a log line, so a second worker never runs beside the first.
  void start_update(const std::string& port, const std::string& update_mode,
                    const std::string& sn_stuckboot, bool factory_reset = false) override;
  void on_update_done();
  void record_update_result(const std::string& sn, bool failed);

  bool take_post_update() override;
  bool post_update() const { return post_update_.load(); }
  int fail_count(const std::string& sn) const;
  // True once no launch or update runs (false when the time ran out first).
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  // The checks and the launch; true once the worker runs (it then ends the busy period).
  bool launch(const std::string& port, const std::string& update_mode,
              const std::string& sn_stuckboot, bool factory_reset);
  void refuse(const std::string& diag, const std::string& user);
  void worker(std::string port, std::string sn, std::string name, FirmwareSet fw, int skipmode);
  void set_idle();

  LaunchDeps d_;
  LaunchTiming t_;
  // From the first check to the end of the completion: one launch or update at a time.
  std::atomic<bool> busy_{false};
  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  mutable std::mutex fail_mutex_;
  std::map<std::string, int> sn_fail_count_;
  std::atomic<bool> post_update_{false};
  // Ends the quiet period; declared last, so that it is gone before what it clears.
  OneShotTimer post_update_timer_;
};

}  // namespace orvane
