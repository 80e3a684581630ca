#pragma once
// The test automation: with a target of N updates it starts an update each time a device is
// ready (or found stuck or in its bootloader, with the test serial number), until N updates
// have ended. It watches the core's events like any front-end and starts an update through the
// front-end's own start action, after a delay.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/event_hub.h"

namespace orvane {

struct AutomationSettings {
  int target = 0;                         // updates to start; 0: off
  std::string sim_sn = "1234";            // typed for a stuck or bootloader device
  std::chrono::milliseconds delay{1500};  // between arming and the start
  // The front-end's Start Update, with the serial number to type when given; false when it
  // could not be started (the next readiness then tries again).
  std::function<bool(const std::optional<std::string>& fill_sn)> start;
  LogFn log;  // the "[STRESS]" lines
};

class Automation : public EventObserver {
 public:
  explicit Automation(AutomationSettings settings);
  // Cancels a pending start.
  ~Automation() override;
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  void on_event(Event event, const JsonArgs& args) override;
  void on_log(const std::string&) override {}

  // Cancels a pending start; nothing starts after this.
  void close();
  // A start is pending or its update runs.
  bool armed() const;
  int updates_done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
