#include "session/update_launch.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/detached_thread.h"
#include "device/identifier.h"

namespace orvane {

namespace {

std::string without_hyphens(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

bool present(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

std::vector<std::string> missing_firmware_files(const FirmwareSet& fw, int skipmode) {
  std::vector<std::string> required = {"bossac"};
  if (skipmode < 1) {
    required.push_back("passthr");
    required.push_back("espflash");
  }
  if (skipmode != 2) {
    required.push_back("nrffirm");
    required.push_back("nrfsoft");
  }
  std::vector<std::string> missing;
  for (const auto& slot : required) {
    const std::string& path = fw.at(slot);
    if (present(path)) continue;
    missing.push_back(path.empty() ? slot : std::filesystem::path(path).filename().string());
  }
  return missing;
}

std::string resolve_device_name(const std::string& device_sn, const std::string& reported,
                                bool factory_reset) {
  if (factory_reset || reported.empty() || is_stuck_sn(reported)) {
    return without_hyphens(device_sn);
  }
  return reported;
}

bool valid_serial_number(const std::string& sn) {
  static const std::string PREFIX = "VKTN-";
  if (sn.size() != PREFIX.size() + 4 || sn.compare(0, PREFIX.size(), PREFIX) != 0) return false;
  for (std::size_t i = PREFIX.size(); i < sn.size(); ++i)
    if (sn[i] < '0' || sn[i] > '9') return false;
  return !is_stuck_sn(sn);
}

UpdateLauncher::UpdateLauncher(LaunchDeps deps, LaunchTiming timing)
    : d_(std::move(deps)), t_(timing) {}

UpdateLauncher::~UpdateLauncher() {
  wait_idle(std::chrono::hours(1));
}

bool UpdateLauncher::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(idle_mutex_);
  return idle_cv_.wait_for(lk, timeout, [&] { return !busy_.load(); });
}

void UpdateLauncher::set_idle() {
  // Notified under the lock: a waiting destructor may free the condition right after.
  std::lock_guard lk(idle_mutex_);
  busy_ = false;
  idle_cv_.notify_all();
}

void UpdateLauncher::refuse(const std::string& diag, const std::string& user) {
  d_.log(diag);
  d_.log(user);
  d_.emit(Event::UpdateRefused, {Json{{"reason", user}}});
  d_.emit(Event::UpdateDone, {});
  d_.emit(Event::DeviceLost, {});
  d_.watcher->detected_port.set(std::nullopt);
}

void UpdateLauncher::start_update(const std::string& port, const std::string& update_mode,
                                  const std::string& sn_stuckboot, bool factory_reset) {
  if (busy_.exchange(true)) {
    d_.log("[WARN] An update is already starting or running — Start Update ignored");
    return;
  }
  // Until the worker runs, every way out of here (refusal, fault) ends the busy period: a
  // leftover mark would ignore every later Start Update of the run.
  bool launched = false;
  struct IdleUnlessLaunched {
    UpdateLauncher& self;
    const bool& launched;
    ~IdleUnlessLaunched() {
      if (!launched) self.set_idle();
    }
  } guard{*this, launched};

  try {
    launched = launch(port, update_mode, sn_stuckboot, factory_reset);
  } catch (const std::exception& e) {
    refuse(std::string("[ERROR] Cannot start update: ") + e.what(),
           "❌ The update could not start and nothing was written to the device. Please try "
           "again.");
  } catch (...) {
    refuse("[ERROR] Cannot start update: unknown error",
           "❌ The update could not start and nothing was written to the device. Please try "
           "again.");
  }
}

bool UpdateLauncher::launch(const std::string& port, const std::string& update_mode,
                            const std::string& sn_stuckboot, bool factory_reset) {
  // 1. No update while a firmware download runs.
  if (!d_.firmwares_ready->is_set()) {
    d_.log("[INFO] Waiting for firmware download to complete...");
    if (!d_.firmwares_ready->wait_for(t_.firmware_wait)) {
      refuse("[ERROR] Cannot start update: firmware download still running",
             "❌ Firmware download did not complete. Please restart the app.");
      return false;
    }
  }

  // 2. Another program holding the port would break the flash half-way.
  if (auto holder = d_.port_holder(port)) {
    refuse("[ERROR] Cannot start update: port " + port + " is held by '" + *holder + "'",
           "❌ Please close " + *holder + " and try again.");
    return false;
  }

  // 3. Serial number and name to write back.
  std::string sn;
  std::string name;
  if (update_mode == "stuck" || update_mode == "boot") {
    // Only a real serial number is worth keeping over the typed one: a placeholder read from
    // the device would be written back over the number the user typed.
    const std::string previous = d_.identifier->device_id();
    if (valid_serial_number(previous) && previous != sn_stuckboot) {
      sn = previous;
      d_.log("[INFO] Preserving known SN " + previous +
             " (cascade stuck detected, ignoring fallback " + sn_stuckboot + ")");
    } else {
      sn = sn_stuckboot;
    }
    if (!valid_serial_number(sn)) {
      refuse("[ERROR] Cannot start update: invalid serial number " +
                 Json(sn).dump(-1, ' ', false, Json::error_handler_t::replace),
             "❌ Enter the serial number as VKTN- followed by four digits, as on the device "
             "label (for example VKTN-0123).");
      return false;
    }
    name = without_hyphens(sn);
  } else {
    sn = d_.identifier->device_id();
    name = resolve_device_name(sn, d_.identifier->device_name(), factory_reset);
  }

  // 4. A device that keeps failing is left alone until the application restarts.
  if (const int n = fail_count(sn); n >= SN_FAIL_LIMIT) {
    refuse("[DIAG] " + sn + " failed " + std::to_string(n) +
               "× this session — auto re-flash stopped (suspected hardware: cable/chip/marginal "
               "flash).",
           "❌ This device failed " + std::to_string(n) +
               " times. Check the USB cable or recover via SWD/J-Link — contact support before "
               "retrying.");
    return false;
  }

  // 5. Every file the steps will need, read once for the whole update.
  const FirmwareSet fw = d_.firmware_paths();
  const int skipmode = d_.watcher->skipmode.load();
  if (const auto missing = missing_firmware_files(fw, skipmode); !missing.empty()) {
    refuse("[ERROR] Cannot start update: firmware files missing or empty: " + join(missing, ", "),
           "❌ Firmware files are incomplete. Please check your internet connection and restart "
           "the app.");
    return false;
  }

  // 6. Launch.
  d_.watcher->is_updating = true;
  try {
    auto work = [this, port, sn, name, fw, skipmode] { worker(port, sn, name, fw, skipmode); };
    if (d_.spawn) {
      d_.spawn(std::move(work));
    } else {
      // Detached: closing the window ends the process under a running update, which nothing
      // may wait for; this object's own end waits for the worker through busy_.
      start_detached(std::move(work));
    }
  } catch (...) {
    d_.watcher->is_updating = false;
    throw;
  }
  return true;
}

void UpdateLauncher::worker(std::string port, std::string sn, std::string name, FirmwareSet fw,
                            int skipmode) {
  bool failed = true;
  try {
    failed = d_.run_sequence->run(port, sn, name, fw, skipmode, d_.log, d_.emit);
  } catch (const std::exception& e) {
    d_.log(std::string("[ERROR] update crashed: ") + e.what());
  } catch (...) {
    d_.log("[ERROR] update crashed: unknown error");
  }
  record_update_result(sn, failed);
  d_.emit(Event::UpdateResult, {Json{{"failed", failed}}});
  on_update_done();
}

void UpdateLauncher::record_update_result(const std::string& sn, bool failed) {
  if (sn.empty()) return;
  std::lock_guard lk(fail_mutex_);
  if (failed) {
    ++sn_fail_count_[sn];
  } else {
    sn_fail_count_.erase(sn);
  }
}

int UpdateLauncher::fail_count(const std::string& sn) const {
  std::lock_guard lk(fail_mutex_);
  const auto it = sn_fail_count_.find(sn);
  return it == sn_fail_count_.end() ? 0 : it->second;
}

void UpdateLauncher::on_update_done() {
  d_.watcher->is_updating = false;

  // A new start replaces the pending end: only the newest update's timer ends the quiet period.
  post_update_.store(true);
  try {
    post_update_timer_.start(t_.post_update, [this] { post_update_.store(false); });
  } catch (const std::system_error& e) {
    // A quiet period that never ends would swallow a much later report.
    post_update_.store(false);
    d_.log(std::string("[ERROR] post-update timer not started: ") + e.what());
  }

  d_.emit(Event::UpdateDone, {});
  d_.emit(Event::DeviceLost, {});
  d_.watcher->detected_port.set(std::nullopt);
  set_idle();
}

bool UpdateLauncher::take_post_update() {
  return post_update_.exchange(false);
}

}  // namespace orvane
