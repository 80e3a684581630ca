#pragma once
// One device's identify or update inside the command line: what the core tells of the device,
// the run with its interrupts, and what the runs of update --all and station share with it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/events.h"
#include "common/types.h"
#include "device/usb_place.h"
#include "headless/bus.h"
#include "headless/headless.h"
#include "headless/options.h"
#include "headless/printer.h"
#include "session/event_hub.h"
#include "session/session.h"
#include "session/session_log.h"

namespace orvane::headless_detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the core has told so far about the device, the identification and the update.
class Tracker : public EventObserver {
 public:
  struct State {
    std::set<std::string> announced;  // every port announced
    std::optional<std::string> port;  // the last announcement; none once lost
    std::string mode;
    Clock::time_point last_change = Clock::now();
    int lost = 0;
    std::optional<Event> verdict;
    bool identification_ended = false;
    Json info;
    std::string wifi;
    std::string ble;
    std::optional<std::string> refused;
    std::optional<bool> failed;
    // The update's steps: the one started and not yet done, skipped or failed (0: none), the
    // last one done, and the one that failed.
    int step_running = 0;
    int last_done = 0;
    int step_failed = 0;
    // An interrupt ended the run (its waits end at once).
    bool interrupted = false;
  };

  void on_event(Event event, const JsonArgs& args) override;
  void on_log(const std::string& line) override;

  State state() const {
    std::lock_guard lk(m_);
    return s_;
  }

  void interrupt() {
    {
      std::lock_guard lk(m_);
      s_.interrupted = true;
    }
    cv_.notify_all();
  }

  // Waits until `pred(state)` holds or `deadline` passes; the state then.
  template <class Pred>
  State wait_until(Clock::time_point deadline, Pred pred) const {
    std::unique_lock lk(m_);
    cv_.wait_until(lk, deadline, [&] { return pred(s_); });
    return s_;
  }

  // Waits as long as it takes (an update always ends with its result).
  template <class Pred>
  State wait(Pred pred) const {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return pred(s_); });
    return s_;
  }

  // Waits until the announcements have been quiet for `settle` with a device present, or until
  // `deadline`.
  State wait_settled(milliseconds settle, Clock::time_point deadline) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  State s_;
};

// Stuck or boot mode: the device is updated without being identified, with the serial number
// of its label.
bool recovery_mode(const std::string& mode);

// The items separated by commas.
std::string join(const std::vector<std::string>& items);

// The simulated device as the bus would show it.
std::vector<BusDevice> sim_devices(const std::shared_ptr<SimDevice>& sim);

// A device's run among others (update --all, station): the firmware folder is the station's
// (cleaned and brought up to date once, before any run), the session log is shared, and a
// device in stuck or boot mode without its label's serial number is skipped.
struct StationRole {
  std::shared_ptr<SessionLog> log;
  std::string location;  // "" for the station's own run, which prepares the firmware
  std::string command;   // of the device's result line
  bool device() const { return !location.empty(); }
};

// How a run ended, for the station's table.
struct RunSummary {
  bool ended = false;
  std::string outcome;
  int code = EXIT_OK;
  std::string from;  // the firmware the device reported, "" when unknown
  std::string to;    // the firmware chosen for it
};

// A yes-or-no question on standard error: true for an answer of y or yes.
bool ask(const HeadlessDeps& d, const std::string& question);

// Ends the process at once with `code` through `d.exit_now` (std::_Exit when it has none); tests
// give an exit_now that returns.
void exit_now(const HeadlessDeps& d, int code);

struct LeftState;

// One run of identify or update: the core's objects, in the window's order.
class DeviceRun {
 public:
  DeviceRun(const HeadlessOptions& o, const HeadlessDeps& d, HeadlessPrinter& printer,
            std::shared_ptr<HeadlessPrinter> printer_ref,
            std::optional<StationRole> role = std::nullopt);

  // What a run does before it looks for a device: the firmware folder cleaned, the folder named
  // checked; the firmware chosen (and the latest set fetched) once `firmware`.
  int prepare(bool firmware);

  // The firmware version an update writes ("" before it is chosen).
  std::string target();

  RunSummary summary() const;

  bool confirm(const std::string& question) { return ask(d_, question); }

  int run();

  // An interrupt, on the listener's thread. Before the update nothing is at stake: the run ends
  // at once. During the update the first one lets the running step finish (a write cut short
  // can leave the device unusable) and the sequence stop before the next; a second one ends the
  // run at once.
  void on_interrupt(Interrupt interrupt);

 private:
  struct Chosen {
    std::optional<std::string> port;
    int code = EXIT_OK;
  };
  // The launcher's update: the sequence, with the serial number it writes noted for the messages
  // that tell how to finish an interrupted or failed update.
  class NotedUpdate;
  // The session of the run, with the command line's answers to the picker's questions and the
  // update noted above.
  SessionOptions session_options();

  // Preparing: nothing is written yet. Updating: from the launch to the update's result.
  enum class Phase { Preparing, Updating, Ending };

  // The status the run ended with when an interrupt ended it.
  std::optional<int> exited();

  // The command's end: the message on standard error, the result line in JSON.
  int end(int code, const std::string& outcome, const std::string& message);

  std::string command() const { return role_ ? role_->command : command_name(o_.command); }
  bool device_role() const { return role_ && role_->device(); }

  // An end told from the interrupt listener's thread; the process ends with it.
  void stop_now(int code, const std::string& outcome, const std::string& message);

  // The serial number the update writes, or the best known before it starts.
  std::string known_sn(const Tracker::State& s);

  // The command that updates the device from where it was left, with the same firmware.
  std::string finish_command(const std::string& sn, bool factory_reset) const;

  std::string finish_hint(const Tracker::State& s, const LeftState& left);

  int prepare_firmware();

  std::vector<PortInfo> visible_ports() const;

  // The devices of ours the run sees.
  std::vector<BusDevice> devices() const;

  // The device named, or the only one on the bus; the others are hidden from then on.
  Chosen choose_device();

  int identify(const std::string& port);

  void report_device(const Tracker::State& s, const std::string& verdict,
                     const std::string& target);

  int update(const Tracker::State& s, const std::string& verdict, const std::string& target);

  bool device_on_bus();

  const HeadlessOptions& o_;
  const HeadlessDeps& d_;
  HeadlessPrinter& printer_;
  const std::optional<StationRole> role_;
  // What interrupts change; declared before the core's objects, whose threads read it.
  mutable std::mutex stop_m_;
  Phase phase_ = Phase::Preparing;
  int interrupts_ = 0;
  std::optional<int> exited_;
  std::optional<std::string> ended_;  // the outcome once the run ended
  std::string target_;
  std::string update_sn_;
  std::atomic<bool> stop_{false};  // the update sequence stops before its next step
  // The ports of the other devices of the bus.
  mutable std::mutex hidden_m_;
  std::set<std::string> hidden_;
  std::optional<UsbPlace> place_;
  std::shared_ptr<Tracker> tracker_;
  // The core, as in the window; last, so that it stops before anything above goes.
  Session session_;
};

// The process's interrupts go to `run` while it lives.
class RouteInterrupts {
 public:
  RouteInterrupts(InterruptRouter* router, DeviceRun& run) : router_(router) {
    if (router_) router_->set([&run](Interrupt i) { run.on_interrupt(i); });
  }
  ~RouteInterrupts() {
    if (router_) router_->set({});
  }
  RouteInterrupts(const RouteInterrupts&) = delete;
  RouteInterrupts& operator=(const RouteInterrupts&) = delete;

 private:
  InterruptRouter* router_;
};

}  // namespace orvane::headless_detail
