/*
 * Paces stress-test updates. Each readiness event arms one start, which a one-shot timer fires
 * after the configured delay through the front-end's start action, and each UpdateResult counts an
 * update and disarms. `armed` and `updates_done` change together under `arm_lock`, so at most one
 * start is pending or running at a time. Closing sets `closed` under `timer_mu`, so no timer
 * starts after `close`, and the destructor closes before anything else goes away.
 */
#include "app/automation.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/one_shot_timer.h"

namespace orvane {

struct Automation::Impl {
  explicit Impl(AutomationSettings s) : settings(std::move(s)) {}

  const AutomationSettings settings;

  mutable std::mutex arm_lock;  // guards armed and updates_done together
  bool armed = false;
  int updates_done = 0;

  std::mutex timer_mu;  // makes closing and starting the timer one step each
  bool closed = false;  // under timer_mu: no start once set
  OneShotTimer timer;   // last: gone before what its callback uses

  void log(const std::string& line) const {
    if (settings.log) settings.log(line);
  }

  void disarm() {
    std::lock_guard lk(arm_lock);
    armed = false;
  }

  void arm(const std::optional<std::string>& fill_sn) {
    int n = 0;
    {
      std::lock_guard lk(arm_lock);
      // A second readiness event while armed is ignored, and a target of 0 never arms because
      // updates_done >= 0 always holds. Example: target 3, updates_done 2 arms and logs "update
      // 3/3"; after that result, updates_done is 3 and no further start happens.
      if (armed || updates_done >= settings.target) return;
      armed = true;
      n = updates_done + 1;
    }
    log("[STRESS] >>> update " + std::to_string(n) + "/" + std::to_string(settings.target));
    start_timer(fill_sn);
  }

  void start_timer(const std::optional<std::string>& fill_sn) {
    try {
      std::lock_guard lk(timer_mu);
      if (closed) return;
      // fill_sn is captured by value because the caller's optional is gone by the time the timer
      // fires.
      timer.start(settings.delay, [this, fill_sn] {
        if (!settings.start || !settings.start(fill_sn)) {
          disarm();  // let the next readiness event try again
          log("[STRESS] the update could not be started");
        }
      });
    } catch (const std::system_error& e) {
      log(std::string("[ERROR] automation timer not started: ") + e.what());
      disarm();
    }
  }

  void close() {
    // Setting `closed` under the same mutex as start_timer means a racing start either ran before,
    // and is cancelled here, or sees `closed` and does nothing.
    std::lock_guard lk(timer_mu);
    closed = true;
    timer.cancel();
  }

  void note_update_done() {
    int done = 0;
    {
      std::lock_guard lk(arm_lock);
      // Every UpdateResult counts, armed or not, and the log line appears only when a target is
      // set.
      done = ++updates_done;
      armed = false;
    }
    if (settings.target != 0) {
      log("[STRESS] <<< update " + std::to_string(done) + "/" + std::to_string(settings.target) +
          " terminé");
    }
  }

  void on_event(Event event, const JsonArgs& args) {
    // The mode is the event's second argument when it is a string, otherwise empty.
    const std::string mode =
        (args.size() >= 2 && args[1].is_string()) ? args[1].get<std::string>() : std::string();
    switch (event) {
      case Event::DeviceReady:
      case Event::DeviceAlreadyUpToDate:
      case Event::DeviceReadyFactoryReset:
        arm(std::nullopt);
        break;
      case Event::DeviceFound:
        // A found device arms only in the stuck or bootloader mode, where the serial number must
        // be typed.
        if (mode == "stuck" || mode == "boot") arm(settings.sim_sn);
        break;
      case Event::UpdateResult:
        note_update_done();
        break;
      default:
        break;
    }
  }
};

Automation::Automation(AutomationSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

Automation::~Automation() {
  close();
}

void Automation::close() {
  impl_->close();
}

void Automation::on_event(Event event, const JsonArgs& args) {
  impl_->on_event(event, args);
}

bool Automation::armed() const {
  std::lock_guard lk(impl_->arm_lock);
  return impl_->armed;
}

int Automation::updates_done() const {
  std::lock_guard lk(impl_->arm_lock);
  return impl_->updates_done;
}

}  // namespace orvane
