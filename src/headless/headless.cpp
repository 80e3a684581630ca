#include "headless/headless.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/text.h"
#include "device/port_holder.h"
#include "device/usb_place.h"
#include "firmware/firmware.h"
#include "headless/station_bus.h"
#include "platform/crash_handler.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/unplug_sim.h"
#include "protocol/usb_ids.h"
#include "session/companion.h"
#include "session/composition.h"
#include "session/event_hub.h"
#include "session/paths.h"
#include "session/session.h"
#include "session/session_log.h"
#include "session/sim_settings.h"

namespace orvane {

void InterruptRouter::set(Handler handler) {
  std::lock_guard lk(m_);
  handler_ = std::move(handler);
}

bool InterruptRouter::deliver(Interrupt interrupt) {
  std::lock_guard lk(m_);
  if (!handler_) return false;
  handler_(interrupt);
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// 3 for "STEP-3"; 0 for anything else.
int step_number(const std::string& name) {
  if (name.size() != 6 || !name.starts_with("STEP-")) return 0;
  const char n = name.back();
  return n >= '1' && n <= '5' ? n - '0' : 0;
}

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

  void on_event(Event event, const JsonArgs& args) override {
    {
      std::lock_guard lk(m_);
      auto text = [&](std::size_t i) {
        return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : "";
      };
      switch (event) {
        case Event::DeviceFound:
          s_.port = text(0);
          s_.mode = text(1);
          s_.announced.insert(*s_.port);
          s_.last_change = Clock::now();
          break;
        case Event::DeviceLost:
          s_.port.reset();
          ++s_.lost;
          s_.last_change = Clock::now();
          break;
        case Event::DeviceInfo:
          s_.info = args.empty() ? Json() : args[0];
          break;
        case Event::DeviceInfoWifi:
          s_.wifi = text(0);
          break;
        case Event::DeviceInfoBle:
          s_.ble = text(0);
          break;
        case Event::DeviceReady:
        case Event::DeviceReadyFactoryReset:
        case Event::DeviceAlreadyUpToDate:
        case Event::DeviceDowngrade:
          s_.verdict = event;
          break;
        case Event::IdentificationEnded:
          s_.identification_ended = true;
          break;
        case Event::UpdateRefused:
          s_.refused = !args.empty() && args[0].is_object() ? args[0].value("reason", "") : "";
          break;
        case Event::UpdateResult:
          // A result that does not say it succeeded counts as failed.
          s_.failed = args.empty() || !args[0].is_object() || args[0].value("failed", true);
          break;
        case Event::StepStarted:
        case Event::StepDone:
        case Event::StepSkipped:
        case Event::StepFailed: {
          const int n =
              step_number(!args.empty() && args[0].is_object() ? args[0].value("name", "") : "");
          s_.step_running = event == Event::StepStarted ? n : 0;
          if (event == Event::StepDone) s_.last_done = n;
          if (event == Event::StepFailed) s_.step_failed = n;
          break;
        }
        default:
          return;
      }
    }
    cv_.notify_all();
  }
  void on_log(const std::string& line) override {
    // The sequence names a step in the log just before it tells its start as an event.
    static constexpr std::string_view RUNNING = "[INFO] Running: ";
    if (!line.starts_with(RUNNING)) return;
    std::lock_guard lk(m_);
    s_.step_running = step_number(line.substr(RUNNING.size()));
  }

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
  State wait_settled(milliseconds settle, Clock::time_point deadline) const {
    std::unique_lock lk(m_);
    for (;;) {
      const auto now = Clock::now();
      if (s_.port && now - s_.last_change >= settle) return s_;
      if (now >= deadline || s_.interrupted) return s_;
      cv_.wait_until(lk, std::min(deadline, s_.last_change + settle));
    }
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  State s_;
};

bool recovery_mode(const std::string& mode) {
  return mode == "stuck" || mode == "boot";
}

std::string verdict_key(const Tracker::State& s) {
  if (recovery_mode(s.mode)) return s.mode;
  if (!s.verdict) return "unknown";
  switch (*s.verdict) {
    case Event::DeviceReady:
      return "update-needed";
    case Event::DeviceReadyFactoryReset:
      return "factory-reset";
    case Event::DeviceDowngrade:
      return "downgrade";
    default:
      return "up-to-date";
  }
}

std::string verdict_text(const std::string& key, const std::string& target) {
  if (key == "update-needed") return "update needed (to v" + target + ")";
  if (key == "factory-reset") return "BLE version unreadable: a factory reset is required";
  if (key == "downgrade") return "the selected firmware v" + target + " is older (downgrade)";
  if (key == "up-to-date") return "up to date (v" + target + ")";
  if (key == "stuck") return "stuck mode: update it with the serial number of its label (--sn)";
  if (key == "boot") return "boot mode: update it with the serial number of its label (--sn)";
  if (key == "no-firmware")
    return "unknown: no firmware to compare with (none on disk, none downloaded)";
  return "unknown";
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// A word as a POSIX shell reads it back unchanged.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._/-+:=@,", c) != nullptr;
  });
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What an update that ended early left on the device. `done` is the last step done, `running`
// the step it ended in (0: it ended between two steps); `forced`: cut short inside that step.
struct LeftState {
  std::string text;
  bool unfinished = true;    // the device needs the update finished
  bool app_written = false;  // it may run the new application: only a factory reset redoes it
};

LeftState left_state(int done, int running, bool forced) {
  switch (running) {
    case 1:
    case 3:
      return {"STEP-" + std::to_string(running) +
                  " did not complete: the device may be left in its bootloader (boot mode)" +
                  (forced ? " with its application area half-written" : ""),
              true, running == 3};
    case 2:
      if (forced)
        return {
            "the device runs the passthrough image with its WiFi module half-written (it "
            "shows in stuck mode)"};
      break;
    case 4:
      if (forced)
        return {"the device runs its new application with its Bluetooth firmware half-written",
                true, true};
      break;
    case 5:
      if (forced)
        return {
            "the device runs its new firmware, but its name and serial number may not be "
            "written",
            true, true};
      break;
    default:
      break;
  }
  switch (done) {
    case 0:
      return {"nothing was written, the device is as it was", false};
    case 1:
    case 2:
      return {"the device is left running the passthrough image (it shows in stuck mode)"};
    case 3:
      return {
          "the device runs its new application, but the rest of the update (Bluetooth "
          "firmware, name and serial number) is not written yet",
          true, true};
    case 4:
      return {
          "the device runs its new application and Bluetooth firmware, but its name and "
          "serial number are not written yet",
          true, true};
    default:
      return {"every step was written", false};
  }
}

void list_line(HeadlessPrinter& printer, const BusDevice& d) {
  Json line = {
      {"port", d.port}, {"mode", d.mode}, {"lite", d.lite}, {"vid", d.vid}, {"pid", d.pid}};
  if (d.location) line["location"] = *d.location;
  printer.result(line, d.port + "  " + d.mode + (d.lite ? " lite" : "") + "  " + d.vid + ":" +
                           d.pid + (d.location ? "  at " + *d.location : ""));
}

// The simulated device as the bus would show it.
std::vector<BusDevice> sim_devices(const std::shared_ptr<SimDevice>& sim) {
  if (!sim) return {};
  const SimDeviceSettings s = sim_device_settings_from_env();
  BusDevice d{sim->slave_path(), s.mode, sim->lite(), ORVANE_VENDOR_ID, sim->vidpid()};
  if (s.mode == "stuck") d = {sim->slave_path(), s.mode, false, ADA_VENDOR_ID, ADA_PRODUCT_ID};
  if (s.mode == "boot") d = {sim->slave_path(), s.mode, sim->lite(), "", BOOT_PRODUCT_ID};
  return {d};
}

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

bool ask(const HeadlessDeps& d, const std::string& question) {
  d.err(question + " [y/N]");
  const auto answer = d.read_answer ? d.read_answer() : std::nullopt;
  const std::string a = answer ? ascii_lower(trim(*answer)) : "";
  return a == "y" || a == "yes";
}

// One run of identify or update: the core's objects, in the window's order.
class DeviceRun {
 public:
  DeviceRun(const HeadlessOptions& o, const HeadlessDeps& d, HeadlessPrinter& printer,
            std::shared_ptr<HeadlessPrinter> printer_ref,
            std::optional<StationRole> role = std::nullopt)
      : o_(o),
        d_(d),
        printer_(printer),
        role_(std::move(role)),
        tracker_(std::make_shared<Tracker>()),
        session_(session_options()) {
    session_.hub().add(std::move(printer_ref));
    session_.hub().add(tracker_);
  }

  // What a run does before it looks for a device: the firmware folder cleaned, the folder named
  // checked; the firmware chosen (and the latest set fetched) once `firmware`.
  int prepare(bool firmware) {
    // What interrupted downloads left is cleared before anything reads or fetches a set; among
    // other runs, once by the station before any run starts.
    if (!device_role()) session_.picker().clean_firmware_folder();
    if (o_.folder) {
      std::error_code ec;
      if (!std::filesystem::is_directory(*o_.folder, ec))
        return end(EXIT_USAGE, "usage", "--folder: " + o_.folder->string() + " is not a folder.");
    }
    if (!firmware) return EXIT_OK;
    if (const int code = prepare_firmware(); code != EXIT_OK) return code;
    // Not knowing the target is not being up to date: nothing to write, nothing to compare.
    if (session_.selection().current_firmware_path().empty())
      return end(EXIT_REFUSED, "no-firmware",
                 "No firmware could be obtained (none on disk, none downloaded): nothing was "
                 "written.");
    return EXIT_OK;
  }

  // The firmware version an update writes ("" before it is chosen).
  std::string target() {
    const std::string image = session_.selection().current_firmware_path();
    return image.empty() ? "" : version_from_filename(image);
  }

  RunSummary summary() const {
    RunSummary r;
    {
      std::lock_guard lk(stop_m_);
      r.ended = ended_.has_value();
      r.outcome = ended_.value_or("");
      r.code = exited_.value_or(EXIT_OK);
      r.to = target_;
    }
    const Tracker::State s = tracker_->state();
    if (s.info.is_object()) r.from = s.info.value("version", std::string());
    return r;
  }

  bool confirm(const std::string& question) { return ask(d_, question); }

  int run() {
    if (const int code = prepare(false); code != EXIT_OK) return code;
    const auto chosen = choose_device();
    if (!chosen.port) return chosen.code;
    if (o_.command == HeadlessCommand::Update) {
      if (const int code = prepare(true); code != EXIT_OK) return code;
    }
    session_.state().firmwares_ready.set();
    session_.watcher().start();

    const auto deadline = Clock::now() + d_.timing.device_wait;
    auto s = tracker_->wait_until(deadline, [&](const Tracker::State& st) {
      return st.announced.count(*chosen.port) > 0 || st.interrupted;
    });
    if (const auto code = exited()) return *code;
    if (s.announced.count(*chosen.port) == 0)
      return end(EXIT_NO_DEVICE, "no-device",
                 "The device on " + *chosen.port + " was not seen again.");
    s = tracker_->wait_settled(d_.timing.settle, deadline);
    if (const auto code = exited()) return *code;
    if (!s.port) return end(EXIT_DEVICE_LOST, "device-lost", "The device left the bus.");

    if (!recovery_mode(s.mode)) {
      if (const int code = identify(*s.port); code != EXIT_OK) return code;
      s = tracker_->state();
    }
    const std::string target = this->target();
    {
      std::lock_guard lk(stop_m_);
      target_ = target;
    }
    const std::string verdict =
        target.empty() && !recovery_mode(s.mode) ? "no-firmware" : verdict_key(s);
    report_device(s, verdict, target);
    if (o_.command == HeadlessCommand::Identify) return end(EXIT_OK, "identified", "");
    return update(s, verdict, target);
  }

  // An interrupt, on the listener's thread. Before the update nothing is at stake: the run ends
  // at once. During the update the first one lets the running step finish (a write cut short
  // can leave the device unusable) and the sequence stop before the next; a second one ends the
  // run at once.
  void on_interrupt(Interrupt interrupt) {
    std::unique_lock lk(stop_m_);
    const int count = ++interrupts_;
    if (exited_) return;
    const std::string sig = interrupt_name(interrupt);
    const Tracker::State s = tracker_->state();
    const std::string step = s.step_running ? "STEP-" + std::to_string(s.step_running) : "";
    if (phase_ == Phase::Preparing) {
      exited_ = EXIT_INTERRUPTED;
      lk.unlock();
      session_.hub().log_line("[WARN] Interrupted (" + sig +
                              ") before the update: nothing was written");
      std::string message = "Interrupted: nothing was written to the device.";
      if (recovery_mode(s.mode))
        message += " It is in " + s.mode + " mode: `" + finish_command(known_sn(s), false) +
                   "` updates it.";
      stop_now(EXIT_INTERRUPTED, "interrupted", message);
      return;
    }
    if (count == 1) {
      if (phase_ == Phase::Ending) return;  // the run is ending by itself
      stop_ = true;
      lk.unlock();
      printer_.finish();  // the notice goes below an open progress bar
      if (step.empty()) {
        session_.hub().log_line("[WARN] Interrupted (" + sig +
                                "): the update stops between two steps");
        d_.err("Interrupted: the update stops at its next safe point, between two steps.");
      } else {
        session_.hub().log_line("[WARN] Interrupted (" + sig + ") during " + step +
                                ": the update stops once that step is over");
        d_.err("Interrupted: " + step +
               " is finishing first, since stopping in the middle of a write could leave the "
               "device unusable. Interrupt again to stop at once (unsafe).");
      }
      return;
    }
    const int code = interrupt_exit_status(interrupt);
    exited_ = code;
    const bool updating = phase_ == Phase::Updating;
    lk.unlock();
    session_.hub().log_line("[WARN] Interrupted again (" + sig + ")" +
                            (step.empty() ? "" : " during " + step) + ": stopping at once");
    std::string message = "Stopped at once" + (step.empty() ? "" : " during " + step) + ".";
    if (updating) {
      const LeftState left = left_state(s.last_done, s.step_running, /*forced=*/true);
      message = "Stopped at once" + (step.empty() ? "" : " during " + step) + ": " + left.text +
                "." + finish_hint(s, left);
    }
    stop_now(code, "forced", message);
  }

 private:
  struct Chosen {
    std::optional<std::string> port;
    int code = EXIT_OK;
  };
  // The launcher's update: the sequence, with the serial number it writes noted for the messages
  // that tell how to finish an interrupted or failed update.
  class NotedUpdate final : public UpdateRunner {
   public:
    NotedUpdate(DeviceRun& run, UpdateSequence sequence)
        : run_(run), sequence_(std::move(sequence)) {}
    bool run(const std::string& port, const std::string& sn, const std::string& name,
             const FirmwareSet& fw, int skipmode, const LogFn& log, const EmitFn& emit) override {
      {
        std::lock_guard lk(run_.stop_m_);
        run_.update_sn_ = sn;
      }
      return sequence_.run(port, sn, name, fw, skipmode, log, emit);
    }

   private:
    DeviceRun& run_;
    UpdateSequence sequence_;
  };
  // The session of the run, with the command line's answers to the picker's questions and the
  // update noted above.
  SessionOptions session_options() {
    SessionOptions s;
    s.switches = d_.switches;
    s.user_data = d_.user_data;
    if (role_) {
      s.session_log = role_->log;
      if (role_->device()) s.log_prefix = "[" + role_->location + "] ";
    }
    s.firmwares = d_.firmwares;
    s.console = d_.err;
    s.source = d_.source;
    // Every part of the run sees the ports of the other devices of the bus hidden: the port
    // discovery of the update takes the first port of an identity, which must be this device's.
    s.list_ports = [this] { return visible_ports(); };
    s.watcher_poll = d_.timing.watcher_poll;
    s.check_online = d_.check_online;
    s.identifier_timing = d_.identifier_timing;
    s.launch_timing = d_.launch_timing;
    s.make_update = [this](const StepContext& io) -> std::shared_ptr<UpdateRunner> {
      SequenceTiming timing;
      if (d_.sequence_sleep) timing.sleep = d_.sequence_sleep;
      return std::make_shared<NotedUpdate>(
          *this, UpdateSequence(d_.steps ? d_.steps : make_update_steps(d_.switches, d_.err), io,
                                timing, &stop_));
    };
    // The folder named on the command line is the chooser's answer; the selection's workers run
    // on this thread, so the choice is made before the device is identified.
    s.choose_folder = [folder = o_.folder]() -> std::optional<std::filesystem::path> {
      return folder;
    };
    s.window_exists = [] { return true; };
    s.picker_spawn = [](std::function<void()> work) { work(); };
    return s;
  }

  // Preparing: nothing is written yet. Updating: from the launch to the update's result.
  enum class Phase { Preparing, Updating, Ending };

  // The status the run ended with when an interrupt ended it.
  std::optional<int> exited() {
    std::lock_guard lk(stop_m_);
    return exited_;
  }

  // The command's end: the message on standard error, the result line in JSON.
  int end(int code, const std::string& outcome, const std::string& message) {
    {
      std::lock_guard lk(stop_m_);
      if (exited_) return *exited_;  // an interrupt has told the end already
      phase_ = Phase::Ending;
    }
    // The result line comes last: nothing of the core speaks once the watcher and the
    // identification have stopped and the launcher is idle (its closing events are out).
    session_.watcher().stop();
    session_.identifier().stop();
    session_.identifier().wait_idle(d_.timing.verdict_settle);
    session_.launcher().wait_idle(std::chrono::hours(1));
    printer_.finish();
    // A success is told on standard output, anything else on standard error.
    if (!message.empty() && (code != EXIT_OK || printer_.mode() == OutputMode::Json))
      d_.err(message);
    if (!message.empty() && code == EXIT_OK && printer_.mode() != OutputMode::Json) {
      printer_.result({}, message);
      if (d_.out_closed && d_.out_closed()) d_.err(message);
    }
    if (printer_.mode() == OutputMode::Json)
      printer_.result(result_object(command(), outcome, code), "");
    std::lock_guard lk(stop_m_);
    exited_ = code;
    ended_ = outcome;
    return code;
  }

  std::string command() const { return role_ ? role_->command : command_name(o_.command); }
  bool device_role() const { return role_ && role_->device(); }

  // An end told from the interrupt listener's thread; the process ends with it.
  void stop_now(int code, const std::string& outcome, const std::string& message) {
    printer_.finish();
    d_.err(message);
    if (printer_.mode() == OutputMode::Json)
      printer_.result(result_object(command(), outcome, code), "");
    {
      std::lock_guard lk(stop_m_);
      ended_ = outcome;
    }
    tracker_->interrupt();  // the waits of the run end (when the process goes on: tests)
    if (d_.exit_now) {
      d_.exit_now(code);
    } else {
      std::_Exit(code);
    }
  }

  // The serial number the update writes, or the best known before it starts.
  std::string known_sn(const Tracker::State& s) {
    {
      std::lock_guard lk(stop_m_);
      if (!update_sn_.empty()) return update_sn_;
    }
    if (o_.sn) return normalise_serial(*o_.sn);
    return s.info.is_object() ? s.info.value("id", std::string()) : std::string();
  }

  // The command that updates the device from where it was left, with the same firmware.
  std::string finish_command(const std::string& sn, bool factory_reset) const {
    std::string cmd = "orvane-updater --headless update";
    if (o_.version) cmd += " --version " + shell_word(*o_.version);
    if (o_.folder) cmd += " --folder " + shell_word(o_.folder->string());
    cmd += " --sn " + (valid_serial_number(sn) ? sn : "<the serial number of its label>");
    if (factory_reset) cmd += " --factory-reset";
    return cmd + " --yes";
  }

  std::string finish_hint(const Tracker::State& s, const LeftState& left) {
    if (!left.unfinished) return "";
    return " To finish the update: " + finish_command(known_sn(s), left.app_written);
  }

  int prepare_firmware() {
    if (o_.folder) {
      session_.picker().select_firmware_debug_folder();
    } else if (o_.version) {
      // The channel's index names the versions it offers (the window reads it at its boot).
      if (!d_.switches.sim) session_.picker().read_channel_index(session_.hub().log_fn());
      session_.picker().select_firmware_version(*o_.version);
      if (!session_.selection().find_version_entry(*o_.version))
        return end(EXIT_REFUSED, "refused",
                   "Firmware v" + *o_.version +
                       " is not available (not on disk, not offered by the server): nothing was "
                       "written.");
    } else if (!d_.switches.sim && !firmware_dir_override_from_env() &&
               !d_.switches.skip_download && !device_role()) {
      // What the window's boot does: the latest set brought up to date, else the local sets.
      session_.picker().refresh_catalog_and_latest(session_.hub().log_fn());
    }
    return EXIT_OK;
  }

  std::vector<PortInfo> visible_ports() const {
    auto ports = d_.list_ports ? d_.list_ports() : list_serial_ports();
    std::lock_guard lk(hidden_m_);
    std::erase_if(ports, [&](const PortInfo& p) { return hidden_.count(p.path) > 0; });
    if (place_) return std::move(split_bus(ports, {*place_}).owned.front());
    return ports;
  }

  // The devices of ours the run sees.
  std::vector<BusDevice> devices() const {
    return d_.switches.sim ? sim_devices(session_.sim_device()) : bus_devices(visible_ports());
  }

  // The device named, or the only one on the bus; the others are hidden from then on.
  Chosen choose_device() {
    const auto deadline = Clock::now() + d_.timing.device_wait;
    for (;;) {
      if (const auto code = exited()) return {std::nullopt, *code};
      const std::vector<PortInfo> listed =
          d_.switches.sim ? std::vector<PortInfo>{} : visible_ports();
      const std::vector<BusDevice> found =
          d_.switches.sim ? sim_devices(session_.sim_device()) : bus_devices(listed);
      std::optional<std::string> port;
      if (o_.port) {
        for (const auto& dev : found)
          if (dev.port == *o_.port) port = dev.port;
      } else if (found.size() == 1) {
        port = found.front().port;
      } else if (found.size() > 1) {
        std::vector<std::string> ports;
        for (const auto& dev : found) ports.push_back(dev.port);
        return {std::nullopt, end(EXIT_USAGE, "usage",
                                  "More than one device on the bus (" + join(ports) +
                                      "): name the port of the one to use.")};
      }
      if (port) {
        std::lock_guard lk(hidden_m_);
        // Among others, the device is followed by where it is plugged in and its USB serial,
        // where the bus tells them: its bootloader and passthrough come back under new paths,
        // and so may the other devices'.
        if (found.size() > 1) {
          for (const auto& p : listed)
            if (p.path == *port && (p.location || p.serial_number)) place_ = place_of(p);
        }
        for (const auto& dev : found)
          if (dev.port != *port) hidden_.insert(dev.port);
        return {port};
      }
      if (Clock::now() >= deadline) {
        return {std::nullopt,
                end(EXIT_NO_DEVICE, "no-device",
                    o_.port ? "No device of ours on " + *o_.port + "." : "No device found.")};
      }
      std::this_thread::sleep_for(d_.timing.bus_poll);
    }
  }

  int identify(const std::string& port) {
    // As the page's Connect: not while the companion app holds the port.
    const auto detect = d_.orvane_control_running
                            ? d_.orvane_control_running
                            : std::function<bool()>([this] { return session_.detect_companion(); });
    if (companion_check(detect, d_.err)) {
      session_.hub().log_line("[WARN] Orvane Control is running — it holds the port of this VKT-N");
      session_.identifier().abort_connect(OC_ABORT_REASON);
      return end(EXIT_REFUSED, "refused", "Quit Orvane Control, then try again.");
    }
    const int lost_before = tracker_->state().lost;
    session_.identifier().connect(port);
    const auto s = tracker_->wait_until(
        Clock::now() + d_.timing.identify_timeout, [&](const Tracker::State& st) {
          return st.verdict || st.identification_ended || st.lost > lost_before ||
                 recovery_mode(st.mode) || st.interrupted;
        });
    if (const auto code = exited()) return *code;
    if (s.lost > lost_before)
      return end(EXIT_DEVICE_LOST, "device-lost",
                 "The device left the bus during the identification.");
    if (!s.verdict && !recovery_mode(s.mode)) {
      session_.identifier().stop();
      return end(EXIT_FAILED, "failed",
                 s.identification_ended ? "The identification failed (see the log above)."
                                        : "The device did not identify itself in time.");
    }
    // The session ends right after its final verdict; it stays open only for a device whose
    // firmware reports no module versions.
    session_.identifier().wait_idle(d_.timing.verdict_settle);
    return EXIT_OK;
  }

  void report_device(const Tracker::State& s, const std::string& verdict,
                     const std::string& target) {
    auto info = [&](const char* key) {
      return s.info.is_object() ? s.info.value(key, std::string()) : std::string();
    };
    Json device = {
        {"port", s.port.value_or("")}, {"mode", s.mode}, {"verdict", verdict}, {"target", target}};
    std::string text = "Port      " + s.port.value_or("") + " (" + s.mode + ")\n";
    if (!recovery_mode(s.mode)) {
      device["id"] = info("id");
      device["name"] = info("name");
      device["firmware"] = info("version");
      device["wifi"] = s.wifi;
      device["ble"] = s.ble;
      text += "Serial    " + info("id") + "\nName      " + info("name") + "\nFirmware  " +
              info("version") + "\n";
      if (!s.wifi.empty()) text += "WiFi      " + s.wifi + "\n";
      if (!s.ble.empty()) text += "BLE       " + s.ble + "\n";
    }
    text += "Verdict   " + verdict_text(verdict, target);
    printer_.result({{"device", device}}, text);
  }

  int update(const Tracker::State& s, const std::string& verdict, const std::string& target) {
    const bool recovery = recovery_mode(s.mode);
    if (recovery && !o_.sn && device_role())
      return end(EXIT_REFUSED, "skipped",
                 "Skipped: the device is in " + s.mode +
                     " mode and needs the label's serial number (--sn-file).");
    if (recovery && !o_.sn)
      return end(EXIT_USAGE, "usage",
                 "The device is in " + s.mode +
                     " mode: give the serial number of its label with --sn (VKTN-0123).");
    if (!recovery && verdict == "up-to-date" && !o_.factory_reset)
      return end(EXIT_OK, "up-to-date", "The device is already up to date: nothing to do.");
    if (!recovery && verdict == "factory-reset" && !o_.factory_reset)
      return end(EXIT_REFUSED, "refused",
                 "The device needs a factory reset: run again with --factory-reset.");
    if (!recovery && o_.sn &&
        normalise_serial(*o_.sn) != (s.info.is_object() ? s.info.value("id", "") : ""))
      d_.err("--sn " + *o_.sn + " is not used: the device reports its own serial number.");

    if (!o_.yes) {
      std::string question = (o_.factory_reset && !recovery ? "Factory reset" : "Update") +
                             std::string(" the device on ") + *s.port + " with firmware v" +
                             target + "?";
      if (const std::string notice = session_.picker().firmware_notice(); !trim(notice).empty())
        question = notice + "\n" + question;
      if (!confirm(question))
        return end(EXIT_REFUSED, "declined", "Not confirmed: nothing was written.");
    }

    {
      std::lock_guard lk(stop_m_);
      if (exited_) return *exited_;
      phase_ = Phase::Updating;
    }
    // As the page's Start Update: the identification session ends first.
    session_.identifier().stop();
    session_.launcher().start_update(*s.port, recovery ? s.mode : "normal",
                                     recovery ? normalise_serial(*o_.sn) : "", o_.factory_reset);
    const auto r = tracker_->wait(
        [](const Tracker::State& st) { return st.refused.has_value() || st.failed.has_value(); });
    if (r.refused) return end(EXIT_REFUSED, "refused", "Update refused: " + *r.refused);
    if (!*r.failed) return end(EXIT_OK, "completed", "Update completed.");

    bool stopped = false;
    {
      std::lock_guard lk(stop_m_);
      stopped = interrupts_ > 0;
    }
    if (stopped && r.step_failed == 0) {
      const LeftState left = left_state(r.last_done, r.step_running, /*forced=*/false);
      const std::string where = r.step_running ? "during STEP-" + std::to_string(r.step_running)
                                : r.last_done  ? "after STEP-" + std::to_string(r.last_done)
                                               : "before its first step";
      std::string message =
          "Update interrupted " + where + ": " + left.text + "." + finish_hint(r, left);
      if (!left.unfinished && recovery)
        message += " It is in " + s.mode + " mode: `" + finish_command(known_sn(r), false) +
                   "` updates it.";
      return end(EXIT_INTERRUPTED, "interrupted", message);
    }
    UpdateOutcome outcome{false, true, device_on_bus()};
    const int code = update_exit_code(outcome);
    // A failed step may have written part of its image: the same command as for an
    // interrupted update takes the device from wherever it was left.
    const std::string again =
        " To try again: " + finish_command(known_sn(r), r.last_done >= 3 || r.step_failed >= 4);
    return end(code, code == EXIT_DEVICE_LOST ? "device-lost" : "failed",
               (code == EXIT_DEVICE_LOST ? "Update failed: the device left the bus."
                                         : "Update failed (see the log above).") +
                   again);
  }

  bool device_on_bus() {
    const auto deadline = Clock::now() + d_.timing.lost_grace;
    for (;;) {
      if (!devices().empty()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(d_.timing.bus_poll);
    }
  }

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

// Several devices on one output. On a terminal the last lines are one per device (location,
// serial number, step, percent), drawn again below every other line; elsewhere lines pass
// through whole. Standard error shares the terminal: its lines go above the device lines too.
class StationBoard {
 public:
  StationBoard(bool terminal, HeadlessPrinter::Sink out, LogFn err)
      : terminal_(terminal), out_(std::move(out)), err_(std::move(err)) {}

  void out(std::string_view text) {
    std::lock_guard lk(m_);
    clear_locked();
    out_(text);
    draw_locked();
  }
  void err(const std::string& line) {
    std::lock_guard lk(m_);
    clear_locked();
    err_(line);
    draw_locked();
  }
  void status(StationBus::DeviceId id, const std::string& text) {
    if (!terminal_) return;
    std::lock_guard lk(m_);
    const auto it =
        std::find_if(lines_.begin(), lines_.end(), [&](auto& l) { return l.first == id; });
    if (it != lines_.end() && it->second == text) return;
    clear_locked();
    if (it == lines_.end()) {
      lines_.emplace_back(id, text);
    } else {
      it->second = text;
    }
    draw_locked();
  }
  void drop(StationBus::DeviceId id) {
    std::lock_guard lk(m_);
    clear_locked();
    std::erase_if(lines_, [&](auto& l) { return l.first == id; });
    draw_locked();
  }
  // The device lines stay as they are; what follows is written below them.
  void close() {
    std::lock_guard lk(m_);
    lines_.clear();
    drawn_ = 0;
  }

 private:
  void clear_locked() {
    if (drawn_ > 0) out_("\033[" + std::to_string(drawn_) + "F\033[J");
    drawn_ = 0;
  }
  void draw_locked() {
    if (!terminal_ || lines_.empty()) return;
    std::string text;
    for (const auto& l : lines_) text += l.second + "\n";
    out_(text);
    drawn_ = lines_.size();
  }

  const bool terminal_;
  const HeadlessPrinter::Sink out_;
  const LogFn err_;
  std::mutex m_;
  std::vector<std::pair<StationBus::DeviceId, std::string>> lines_;
  std::size_t drawn_ = 0;
};

// Where a device is, as the station names it: its USB location, else its USB serial string,
// else its port path.
std::string location_label(const PortInfo& port) {
  if (port.location && !port.location->empty()) return *port.location;
  if (port.serial_number && !port.serial_number->empty()) return *port.serial_number;
  return port.path;
}

std::string device_line(const std::string& location, const std::string& serial,
                        const std::string& state) {
  auto pad = [](const std::string& s, std::size_t n) {
    return s.size() >= n ? s + " " : s + std::string(n - s.size(), ' ');
  };
  return pad(location, 14) + pad(serial.empty() ? "-" : serial, 11) + state;
}

// update --all and station: one DeviceRun per device, each on a thread of its own and on a
// session that sees the bus through the device's view.
class Station {
 public:
  Station(const HeadlessOptions& o, const HeadlessDeps& d, std::shared_ptr<HeadlessPrinter> printer)
      : o_(o),
        d_(d),
        printer_(std::move(printer)),
        command_(command_name(o.command)),
        board_(d.stdout_terminal && !o.json, d.out, d.err),
        bus_(d.list_ports ? d.list_ports : StationBus::ListFn(list_serial_ports)) {}

  ~Station() {
    for (auto& dev : devices_)
      if (dev->thread.joinable()) dev->thread.join();
  }

  int run() {
    const bool all = o_.command == HeadlessCommand::Update;
    if (d_.switches.sim) {
      d_.err(command_ +
             ": the simulated device (ORVANE_SIM) is one device: use update without --all.");
      return result_line("usage", EXIT_USAGE);
    }
    if (o_.sn_file) {
      SnFile file = read_sn_file(*o_.sn_file);
      if (!file.error.empty()) {
        d_.err(file.error);
        return result_line("usage", EXIT_USAGE);
      }
      serials_ = std::move(file.serials);
    }
    log_ = EventHub::open_session_log(d_.user_data, d_.switches.app_version);
    if (log_)
      log_->write("[INFO] " + command_ + (all ? " --all" : "") + ": every device on the bus");
    std::string target;
    {
      // The firmware folder is made ready once, before any device's run reads it.
      DeviceRun prep(o_, d_, *printer_, printer_, StationRole{log_, "", command_});
      const RouteInterrupts route(d_.interrupts, prep);
      if (const int code = prep.prepare(true); code != EXIT_OK) return code;
      target = prep.target();
    }
    if (d_.interrupts) d_.interrupts->set([this](Interrupt i) { on_interrupt(i); });
    const int code = watch(all, target);
    if (d_.interrupts) d_.interrupts->set({});
    for (auto& dev : devices_)
      if (dev->thread.joinable()) dev->thread.join();
    if (told_.exchange(true)) return code;  // a second interrupt has told the end
    return tell_end(code);
  }

 private:
  struct Device {
    StationBus::DeviceId id = 0;
    std::string location;
    HeadlessOptions options;
    HeadlessDeps deps;
    std::shared_ptr<HeadlessPrinter> printer;
    Clock::time_point started = Clock::now();
    std::atomic<long long> millis{-1};  // the run's length once it ended
    std::atomic<bool> broken{false};    // its run could not be made
    std::optional<Clock::time_point> absent_since;
    std::shared_ptr<DeviceRun> run;  // under the station's lock
    std::thread thread;
  };

  int result_line(const std::string& outcome, int code) {
    if (o_.json) printer_->result(result_object(command_, outcome, code), "");
    return code;
  }

  bool stopping() {
    std::lock_guard lk(m_);
    return interrupt_.has_value();
  }

  // Scans the bus until the command ends; its status when no device's run tells it.
  int watch(bool all, const std::string& target) {
    const auto started = Clock::now();
    auto last_change = started;
    std::set<std::string> last_fresh;
    bool taking = true;
    for (;;) {
      BusSplit bus;
      try {
        bus = bus_.scan();
      } catch (const std::exception& e) {
        tell_once("list", "The serial ports cannot be listed: " + std::string(e.what()));
      }
      tell_untold(bus.untold);
      if (stopping()) taking = false;
      const auto now = Clock::now();
      if (taking && all) {
        // The devices present at start: once the bus has been quiet for a moment.
        std::set<std::string> fresh;
        for (const auto& p : bus.fresh) fresh.insert(p.path);
        if (fresh != last_fresh) last_change = now;
        last_fresh = fresh;
        const bool settled = !fresh.empty() && now - last_change >= d_.timing.settle;
        if (settled || now - started >= d_.timing.device_wait) {
          taking = false;
          if (bus.fresh.empty()) {
            d_.err("No device found.");
            return EXIT_NO_DEVICE;
          }
          if (!o_.yes && !confirm_all(bus.fresh, target)) {
            d_.err("Not confirmed: nothing was written.");
            return EXIT_REFUSED;
          }
          for (const auto& p : bus.fresh) start(p);
        }
      } else if (taking) {
        for (const auto& p : bus.fresh) start(p);
      }
      if (!all) forget_gone(now);
      if (!taking && every_run_ended()) return EXIT_INTERRUPTED;
      std::unique_lock lk(m_);
      wake_.wait_for(lk, d_.timing.bus_poll);
    }
  }

  bool confirm_all(const std::vector<PortInfo>& ports, const std::string& target) {
    std::vector<std::string> where;
    for (const auto& p : ports) where.push_back(location_label(p));
    return ask(d_, "Update the " + std::to_string(ports.size()) + " device" +
                       (ports.size() == 1 ? "" : "s") + " on the bus (" + join(where) +
                       ") with firmware v" + target + "?");
  }

  bool every_run_ended() const {
    return std::all_of(devices_.begin(), devices_.end(),
                       [](const auto& dev) { return dev->millis.load() >= 0; });
  }

  // A line about the bus, once for as long as it holds.
  void tell_once(const std::string& key, const std::string& line) {
    if (!told_lines_.insert(key).second) return;
    board_.err(line);
    if (log_) log_->write("[WARN] " + line);
  }

  void tell_untold(const std::vector<UntoldPort>& untold) {
    std::set<std::string> now;
    for (const auto& u : untold) {
      const std::string key = "untold " + u.port.path + " " + u.reason;
      now.insert(key);
      if (told_lines_.count(key) > 0) continue;
      const std::string location = location_label(u.port);
      if (o_.json)
        printer_->result({{"device", {{"location", location}, {"serial", nullptr}}},
                          {"untold", {{"port", u.port.path}, {"reason", u.reason}}}},
                         "");
      tell_once(key, tag_lines(location, u.port.path + " is not touched: " + u.reason + "."));
    }
    // A port told apart again, or gone, is told anew if it comes back untold.
    std::erase_if(told_lines_,
                  [&](const std::string& k) { return k.starts_with("untold ") && !now.count(k); });
  }

  void start(const PortInfo& port) {
    auto dev = std::make_shared<Device>();
    dev->id = bus_.follow(port);
    dev->location = location_label(port);
    dev->options = o_;
    dev->options.command = HeadlessCommand::Update;
    dev->options.yes = true;  // asked once for all, or never (station)
    dev->options.sn.reset();
    const auto bus_device = classify_port(port);
    const auto sn = serials_.find(dev->location);
    if (bus_device && recovery_mode(bus_device->mode) && sn != serials_.end())
      dev->options.sn = sn->second;
    dev->deps = d_;
    dev->deps.list_ports = bus_.view(dev->id);
    dev->deps.out = [this](std::string_view text) { board_.out(text); };
    dev->deps.err = [this, location = dev->location](const std::string& line) {
      board_.err(tag_lines(location, line));
    };
    dev->deps.interrupts = nullptr;
    dev->deps.exit_now = [](int) {};  // a device's end is the station's to tell
    dev->deps.read_answer = nullptr;
    const StationBus::DeviceId id = dev->id;
    DeviceTag tag{
        dev->location, [this, id, location = dev->location](const std::string& serial,
                                                            const std::string& step, int percent) {
          board_.status(id, device_line(location, serial,
                                        step.empty() ? "identifying"
                                                     : step + " " + std::to_string(percent) + "%"));
        }};
    dev->printer = std::make_shared<HeadlessPrinter>(printer_->mode(), dev->deps.out, tag);
    if (dev->options.sn) dev->printer->set_serial(*dev->options.sn);
    board_.status(id, device_line(dev->location, dev->printer->serial(), "identifying"));
    if (log_)
      log_->write("[INFO] Device at " + place_text(place_of(port)) + " on " + port.path +
                  ": its own session");
    {
      std::lock_guard lk(m_);
      devices_.push_back(dev);
    }
    dev->thread = std::thread([this, dev] { run_device(*dev); });
  }

  void run_device(Device& dev) {
    std::string outcome;
    try {
      auto run = std::make_shared<DeviceRun>(dev.options, dev.deps, *dev.printer, dev.printer,
                                             StationRole{log_, dev.location, command_});
      std::optional<Interrupt> stop;
      {
        std::lock_guard lk(m_);
        dev.run = run;
        stop = interrupt_;
      }
      // Interrupted while it started: it ends as any run before its update does.
      if (stop) run->on_interrupt(*stop);
      run->run();
      outcome = run->summary().outcome;
    } catch (const std::exception& e) {
      dev.deps.err(std::string("The device's run failed: ") + e.what());
      dev.broken = true;
      outcome = "failed";
    }
    board_.status(dev.id, device_line(dev.location, dev.printer->serial(), outcome));
    dev.millis = std::chrono::duration_cast<milliseconds>(Clock::now() - dev.started).count();
    std::lock_guard lk(m_);
    wake_.notify_all();
  }

  // A device whose run ended is followed until it has left the bus for a moment (a device
  // coming back from its last reset is the same device); then its place is free again.
  void forget_gone(Clock::time_point now) {
    for (auto& dev : devices_) {
      if (dev->millis.load() < 0 || !dev->thread.joinable()) continue;
      bool present = true;
      try {
        present = !bus_.ports_of(dev->id).empty();
      } catch (const std::exception&) {
      }
      if (present) {
        dev->absent_since.reset();
        continue;
      }
      if (!dev->absent_since) dev->absent_since = now;
      if (now - *dev->absent_since < d_.timing.lost_grace) continue;
      dev->thread.join();
      std::shared_ptr<DeviceRun> run;
      {
        std::lock_guard lk(m_);
        run = std::move(dev->run);
      }
      Json ended = row(*dev, run.get());
      run.reset();  // its session goes
      {
        std::lock_guard lk(m_);
        ended_rows_.push_back(std::move(ended));
      }
      bus_.forget(dev->id);
      board_.drop(dev->id);
    }
    std::lock_guard lk(m_);
    std::erase_if(devices_, [](const auto& dev) { return !dev->thread.joinable(); });
  }

  // The first interrupt: no new device, and every run to its safe end; a second: every run
  // stops at once, and the process ends once all have told where they left their device.
  void on_interrupt(Interrupt interrupt) {
    std::vector<std::shared_ptr<DeviceRun>> runs;
    bool again = false;
    {
      std::lock_guard lk(m_);
      again = interrupt_.has_value();
      if (!again) interrupt_ = interrupt;
      for (const auto& dev : devices_)
        if (dev->run) runs.push_back(dev->run);
      wake_.notify_all();
    }
    if (!again) {
      board_.err("Interrupted (" + std::string(interrupt_name(interrupt)) +
                 "): no new device is taken; the running updates stop at their next safe point.");
      if (log_) log_->write("[WARN] Interrupted: no new device is taken");
    }
    for (const auto& run : runs) run->on_interrupt(interrupt);
    if (!again || told_.exchange(true)) return;
    const int code = interrupt_exit_status(interrupt);
    tell_table();
    result_line("forced", code);
    if (d_.exit_now) {
      d_.exit_now(code);
    } else {
      std::_Exit(code);
    }
  }

  Json row(const Device& dev, const DeviceRun* run) const {
    RunSummary s;
    if (run) s = run->summary();
    if (dev.broken) s = {true, "failed", EXIT_FAILED, "", ""};
    const long long millis = dev.millis.load();
    auto text_or_null = [](const std::string& t) { return t.empty() ? Json(nullptr) : Json(t); };
    return {{"location", dev.location},
            {"serial", text_or_null(dev.printer->serial())},
            {"from", text_or_null(s.from)},
            {"to", text_or_null(s.to)},
            {"outcome", s.ended ? s.outcome : "running"},
            {"exit", s.code},
            {"seconds", millis < 0 ? Json(nullptr) : Json(static_cast<double>(millis / 100) / 10)}};
  }

  std::vector<Json> rows() {
    std::lock_guard lk(m_);
    std::vector<Json> all = ended_rows_;
    for (const auto& dev : devices_) all.push_back(row(*dev, dev->run.get()));
    return all;
  }

  void tell_table() {
    board_.close();
    std::vector<Json> table = rows();
    if (o_.json) {
      for (auto& r : table) r.erase("exit");
      printer_->result({{"table", table}}, "");
      return;
    }
    if (table.empty()) return;
    auto text = [](const Json& j) { return j.is_string() ? j.get<std::string>() : "?"; };
    std::string out = device_line("Device", "Serial", "From → to           Outcome       Time");
    for (const auto& r : table) {
      const std::string versions = text(r["from"]) + " → " + text(r["to"]);
      std::string pad = versions;
      // "→" is three bytes and one column.
      pad.resize(std::max<std::size_t>(versions.size(), 22), ' ');
      std::string outcome = r["outcome"].get<std::string>();
      outcome.resize(std::max<std::size_t>(outcome.size(), 14), ' ');
      out += "\n" +
             device_line(r["location"].get<std::string>(),
                         r["serial"].is_string() ? r["serial"].get<std::string>() : "",
                         pad + outcome +
                             (r["seconds"].is_number()
                                  ? std::to_string(std::lround(r["seconds"].get<double>())) + " s"
                                  : "-"));
    }
    printer_->result({}, out);
  }

  int tell_end(int no_run_code) {
    std::vector<int> codes;
    for (const auto& r : rows()) codes.push_back(r["exit"].get<int>());
    const int code = codes.empty() ? no_run_code : station_exit_code(codes);
    tell_table();
    return result_line(station_outcome(code), code);
  }

  const HeadlessOptions& o_;
  const HeadlessDeps& d_;
  const std::shared_ptr<HeadlessPrinter> printer_;
  const std::string command_;
  StationBoard board_;
  StationBus bus_;
  std::map<std::string, std::string> serials_;
  std::shared_ptr<SessionLog> log_;
  std::set<std::string> told_lines_;  // the main thread's own
  std::atomic<bool> told_{false};     // the table and the command's result are out
  std::mutex m_;
  std::condition_variable wake_;
  std::optional<Interrupt> interrupt_;  // the first interrupt
  // Changed on the main thread, under m_.
  std::vector<std::shared_ptr<Device>> devices_;
  std::vector<Json> ended_rows_;  // of the devices forgotten
};

}  // namespace

int run_headless(const HeadlessOptions& options, const HeadlessDeps& deps) {
  auto printer = std::make_shared<HeadlessPrinter>(
      options.json ? OutputMode::Json
                   : (deps.stdout_terminal ? OutputMode::Terminal : OutputMode::Plain),
      deps.out);
  const std::string command = command_name(options.command);
  auto result_line = [&](const std::string& outcome, int code) {
    if (options.json) printer->result(result_object(command, outcome, code), "");
    return code;
  };
  if (options.command == HeadlessCommand::Update && !options.yes && !deps.stdin_terminal) {
    deps.err("update: no terminal to confirm on: add --yes.\n\n" + headless_usage());
    return result_line("usage", EXIT_USAGE);
  }
  if (options.command == HeadlessCommand::List) {
    std::vector<BusDevice> devices;
    if (deps.switches.sim) {
      SerialLayer serial;
      RealProcessRunner processes;
      const StepContext io{serial, processes};
      devices = sim_devices(make_watcher(
                                deps.switches, io, {}, {}, [] { return std::string(); },
                                deps.timing.watcher_poll, deps.err)
                                .sim_device);
    } else {
      devices = bus_devices(deps.list_ports ? deps.list_ports() : list_serial_ports());
    }
    for (const auto& d : devices) list_line(*printer, d);
    if (devices.empty()) deps.err("No device found.");
    return result_line(devices.empty() ? "no-device" : "listed",
                       devices.empty() ? EXIT_NO_DEVICE : EXIT_OK);
  }
  if (options.command == HeadlessCommand::Station || options.all) {
    Station station(options, deps, printer);
    const int code = station.run();
    printer->finish();
    return code;
  }
  DeviceRun run(options, deps, *printer, printer);
  int code = EXIT_OK;
  {
    const RouteInterrupts route(deps.interrupts, run);
    code = run.run();
  }
  printer->finish();
  return code;
}

int headless_main(int argc, char** argv) {
  // Before any other thread: Ctrl-C, SIGTERM and a closed terminal reach the running command, which
  // decides where the device can be left; a closed standard output ends nothing.
  static InterruptRouter router;
  std::optional<InterruptListener> listener;
  try {
    listener.emplace([](Interrupt i) {
      if (!router.deliver(i)) std::_Exit(interrupt_exit_status(i));
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "(interrupt handling skipped: %s )\n", e.what());
  }
  ignore_broken_pipe();

  std::vector<std::string> args(argv + 2, argv + argc);
  const HeadlessArgs parsed = parse_headless_args(args, std::cout, std::cerr);
  if (!parsed.options) {
    if (parsed.exit_code != EXIT_OK && parsed.json) {
      std::cout << result_object(parsed.command, "usage", parsed.exit_code).dump() << std::endl;
    }
    return parsed.exit_code;
  }

  HeadlessDeps deps;
  deps.stdout_terminal = stdout_is_terminal();
  deps.stdin_terminal = stdin_is_terminal();
  // Only the command's own lines reach standard output; notes and tools go to standard error.
  std::FILE* out = reserve_stdout();
  if (out == nullptr) out = stdout;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  deps.out = [out, closed](std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if ((!written || std::fflush(out) != 0) && !closed->exchange(true)) {
      // A reader that went away (`| head`) must not stop an update half-way.
      std::fputs("(standard output closed: the run goes on; the session log keeps every line)\n",
                 stderr);
    }
  };
  deps.out_closed = [closed] { return closed->load(); };
  deps.err = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
  };
  deps.read_answer = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  deps.interrupts = listener ? &router : nullptr;
  deps.exit_now = [out](int code) {
    std::fflush(out);
    std::fflush(stderr);
    std::_Exit(code);
  };
  // The unplug injection is armed before the first port listing.
  enable_if_requested(deps.err);
  install_crash_handler(user_data_dir() / "logs");
  deps.switches = read_switches(deps.err);
  deps.user_data = user_data_dir();

  return run_headless(*parsed.options, deps);
}

}  // namespace orvane
