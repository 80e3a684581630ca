#include "app/automation.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvane {

struct Automation::Impl : std::enable_shared_from_this<Automation::Impl> {
  explicit Impl(AutomationSettings s) : settings(std::move(s)) {}

  const AutomationSettings settings;

  mutable std::mutex arm_lock;  // guards armed and updates_done together
  bool armed = false;
  int updates_done = 0;

  // Pending timers wait on this; closing wakes and cancels them.
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  bool closed = false;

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
      if (armed || updates_done >= settings.target) return;
      armed = true;
      n = updates_done + 1;
    }
    log("[STRESS] >>> update " + std::to_string(n) + "/" + std::to_string(settings.target));
    start_timer(fill_sn);
  }

  // A one-shot timer that never keeps the process alive and ends early when closed.
  void start_timer(const std::optional<std::string>& fill_sn) {
    try {
      std::thread([self = shared_from_this(), fill_sn] {
        {
          std::unique_lock lk(self->timer_mu);
          if (self->timer_cv.wait_for(lk, self->settings.delay, [&] { return self->closed; }))
            return;
        }
        if (!self->settings.start || !self->settings.start(fill_sn)) {
          self->disarm();  // let the next readiness event try again
          self->log("[STRESS] the update could not be started");
        }
      }).detach();
    } catch (const std::system_error& e) {
      log(std::string("[ERROR] automation timer not started: ") + e.what());
      disarm();
    }
  }

  void note_update_done() {
    int done = 0;
    {
      std::lock_guard lk(arm_lock);
      done = ++updates_done;
      armed = false;
    }
    if (settings.target != 0) {
      log("[STRESS] <<< update " + std::to_string(done) + "/" + std::to_string(settings.target) +
          " terminé");
    }
  }

  void on_event(Event event, const JsonArgs& args) {
    const std::string mode =
        (args.size() >= 2 && args[1].is_string()) ? args[1].get<std::string>() : std::string();
    switch (event) {
      case Event::DeviceReady:
      case Event::DeviceAlreadyUpToDate:
      case Event::DeviceReadyFactoryReset:
        arm(std::nullopt);
        break;
      case Event::DeviceFound:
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
    : impl_(std::make_shared<Impl>(std::move(settings))) {}

Automation::~Automation() {
  close();
}

void Automation::close() {
  {
    std::lock_guard lk(impl_->timer_mu);
    impl_->closed = true;
  }
  impl_->timer_cv.notify_all();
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
