/*
 * Runs one headless identify or update against a single device. It picks the device from the bus,
 * gets the firmware selection ready, waits for the watcher to announce the device and let it
 * settle, identifies it, reports it, and may then start the update. A Tracker receives the
 * session's events and log lines and keeps one State under its mutex, and the run's waits read
 * that State through predicates. Interrupts go through on_interrupt, which shares stop_m_, phase_,
 * exited_ and stop_ with the run: a first interrupt during the update asks the sequence to stop
 * between steps, and a second one exits at once. end and stop_now write the result, and their
 * hints come from what left_state says the device was left in.
 */
#include "headless/device_run.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "common/text.h"
#include "device/port_holder.h"
#include "firmware/firmware.h"
#include "headless/station_bus.h"
#include "platform/serial_port.h"
#include "protocol/usb_ids.h"
#include "session/companion.h"
#include "session/sim_settings.h"

namespace orvane::headless_detail {

// What an update that ended early left on the device. `done` is the last step done, `running`
// the step it ended in (0: it ended between two steps); `forced`: cut short inside that step.
struct LeftState {
  // The sentence the run prints, without a final full stop; callers append "." and the finish
  // hint.
  std::string text;
  bool unfinished = true;    // the device needs the update finished
  bool app_written = false;  // it may run the new application: only a factory reset redoes it
};

namespace {

// The running step is looked at first, then the last one done. Steps 1 and 3 always name the
// bootloader, while 2, 4 and 5 only count when forced; otherwise the answer comes from done. For
// example, (2, 3, false) gives the STEP-3 bootloader text with app_written true, and (2, 2, false)
// falls through to done 2, the passthrough text.
LeftState left_state(int done, int running, bool forced) {
  switch (running) {
    case 1:
    case 3:
      return {"STEP-" + std::to_string(running) +
                  " did not complete: the device may be left in its bootloader (boot mode)" +
                  (forced ? " with its application area half-written" : ""),
              true, running == 3};
    case 2:
      // A step 2 that ended by itself leaves the device as its last done step did, so the second
      // switch answers.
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
      // Only this case and the default report nothing left to finish; every other answer keeps
      // unfinished true.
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
    // A done of 5, or anything above it, means the whole sequence was written.
    default:
      return {"every step was written", false};
  }
}

// 3 for "STEP-3"; 0 for anything else.
int step_number(const std::string& name) {
  // Only exactly six characters count: "STEP-12" is seven long and gives 0, and so does "STEP-6",
  // whose digit is out of range.
  if (name.size() != 6 || !name.starts_with("STEP-")) return 0;
  const char n = name.back();
  return n >= '1' && n <= '5' ? n - '0' : 0;
}

// Stuck and boot modes are their own key, since they carry no verdict. A missing verdict is
// "unknown", and any verdict event other than the three named reads as up to date.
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

// Turns a verdict key into the line the report shows; "unknown" and any key not listed read
// "unknown".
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

// A word as a POSIX shell reads it back unchanged.
std::string shell_word(const std::string& word) {
  // A word made only of letters, digits and the listed punctuation needs no quotes. The empty word
  // is not plain, so it comes out as ''.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._/-+:=@,", c) != nullptr;
  });
  if (plain) return word;
  std::string quoted = "'";
  // Inside single quotes only the quote itself is special, so each one closes the quote, adds an
  // escaped quote and reopens: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// Each event updates the State under m_, and waiters are woken only after the lock is released.
// Events not listed return without waking anyone.
void Tracker::on_event(Event event, const JsonArgs& args) {
  {
    std::lock_guard lk(m_);
    // Missing or non-string arguments read as "", so a DeviceFound without a port still sets port
    // to "" and announces it.
    auto text = [&](std::size_t i) {
      return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : "";
    };
    switch (event) {
      case Event::DeviceFound:
        s_.port = text(0);
        s_.mode = text(1);
        // announced keeps every port ever reported, so run can tell that its chosen port was seen
        // even if the device has left again since.
        s_.announced.insert(*s_.port);
        s_.last_change = Clock::now();
        break;
      case Event::DeviceLost:
        s_.port.reset();
        // lost only grows; identify compares it with its value before connecting to detect a loss
        // during the identification.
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
        // An object without "reason" still sets refused to "", and that ends update's wait as a
        // refusal.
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
        // A started step becomes the running one; done, skipped and failed all leave no step
        // running. "STEP-4" started sets 4, and its StepDone then sets step_running to 0 and
        // last_done to 4.
        s_.step_running = event == Event::StepStarted ? n : 0;
        if (event == Event::StepDone) s_.last_done = n;
        if (event == Event::StepFailed) s_.step_failed = n;
        break;
      }
      default:
        return;
    }
  }
  // Notified outside the lock, so woken waiters can take m_ at once.
  cv_.notify_all();
}
// The log line sets the running step as soon as it appears. No waiter is woken here; the next
// event does that.
void Tracker::on_log(const std::string& line) {
  // The sequence names a step in the log just before it tells its start as an event.
  static constexpr std::string_view RUNNING = "[INFO] Running: ";
  if (!line.starts_with(RUNNING)) return;
  std::lock_guard lk(m_);
  s_.step_running = step_number(line.substr(RUNNING.size()));
}

// Returns once a port is present and nothing has arrived or left for settle, or at the deadline or
// an interrupt. Each wait ends at the earlier of the deadline and the end of the current settle
// window, and the loop rechecks, since last_change may have moved. With a settle of 500 ms and a
// last arrival at t, it returns at t + 500 ms if nothing changes.
Tracker::State Tracker::wait_settled(milliseconds settle, Clock::time_point deadline) const {
  std::unique_lock lk(m_);
  for (;;) {
    const auto now = Clock::now();
    if (s_.port && now - s_.last_change >= settle) return s_;
    if (now >= deadline || s_.interrupted) return s_;
    cv_.wait_until(lk, std::min(deadline, s_.last_change + settle));
  }
}

// The two modes in which the device is not identified and an update needs the serial number from
// its label.
bool recovery_mode(const std::string& mode) {
  return mode == "stuck" || mode == "boot";
}

// Comma-separated list; "" for no items.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// Gives at most one device: the simulated one, in the mode the simulator settings name. Stuck mode
// gets the ADA ids with lite false, and boot mode gets an empty vendor id and the boot product id.
std::vector<BusDevice> sim_devices(const std::shared_ptr<SimDevice>& sim) {
  if (!sim) return {};
  const SimDeviceSettings s = sim_device_settings_from_env();
  BusDevice d{sim->slave_path(), s.mode, sim->lite(), ORVANE_VENDOR_ID, sim->vidpid()};
  if (s.mode == "stuck") d = {sim->slave_path(), s.mode, false, ADA_VENDOR_ID, ADA_PRODUCT_ID};
  if (s.mode == "boot") d = {sim->slave_path(), s.mode, sim->lite(), "", BOOT_PRODUCT_ID};
  return {d};
}

// Without a reader, or with no answer, the question counts as declined. Only "y" or "yes", after
// trimming and lower-casing, accepts.
bool ask(const HeadlessDeps& d, const std::string& question) {
  d.err(question + " [y/N]");
  const auto answer = d.read_answer ? d.read_answer() : std::nullopt;
  const std::string a = answer ? ascii_lower(trim(*answer)) : "";
  return a == "y" || a == "yes";
}

// The injected exit lets tests go on. Otherwise std::_Exit ends the process without running
// destructors or atexit handlers.
void exit_now(const HeadlessDeps& d, int code) {
  if (d.exit_now) {
    d.exit_now(code);
  } else {
    std::_Exit(code);
  }
}

DeviceRun::DeviceRun(const HeadlessOptions& o, const HeadlessDeps& d, HeadlessPrinter& printer,
                     std::shared_ptr<HeadlessPrinter> printer_ref, std::optional<StationRole> role)
    : o_(o),
      d_(d),
      printer_(printer),
      role_(std::move(role)),
      tracker_(std::make_shared<Tracker>()),
      session_(session_options()) {
  // Both the printer and the tracker receive the session's events; the tracker is what the run's
  // waits read.
  session_.hub().add(std::move(printer_ref));
  session_.hub().add(tracker_);
}

int DeviceRun::prepare(bool firmware) {
  // What interrupted downloads left is cleared before anything reads or fetches a set; among
  // other runs, once by the station before any run starts.
  if (!device_role()) session_.picker().clean_firmware_folder();
  // A --folder that is not a directory, or that cannot be checked, ends the run as a usage error.
  if (o_.folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*o_.folder, ec))
      return end(EXIT_USAGE, "usage", "--folder: " + o_.folder->string() + " is not a folder.");
  }
  // run calls this first with false, before a device is chosen, and again with true for an update
  // once one is; the clean-up and the folder check run both times.
  if (!firmware) return EXIT_OK;
  if (const int code = prepare_firmware(); code != EXIT_OK) return code;
  // Not knowing the target is not being up to date: nothing to write, nothing to compare.
  if (session_.selection().current_firmware_path().empty())
    return end(EXIT_REFUSED, "no-firmware",
               "No firmware could be obtained (none on disk, none downloaded): nothing was "
               "written.");
  return EXIT_OK;
}

// The target version is read from the file name of the selection's SAMD image. It is "" when there
// is none, which run turns into the no-firmware verdict.
std::string DeviceRun::target() {
  const std::string image = session_.selection().current_firmware_path();
  return image.empty() ? "" : version_from_filename(image);
}

// The end fields are read together under stop_m_, so one summary reflects one end. The starting
// version is the one the device reported, "" until it is identified.
RunSummary DeviceRun::summary() const {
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

int DeviceRun::run() {
  if (const int code = prepare(false); code != EXIT_OK) return code;
  const auto chosen = choose_device();
  if (!chosen.port) return chosen.code;
  if (o_.command == HeadlessCommand::Update) {
    if (const int code = prepare(true); code != EXIT_OK) return code;
  }
  session_.state().firmwares_ready.set();
  session_.watcher().start();

  // One deadline covers both the announcement wait and the settle wait below.
  const auto deadline = Clock::now() + d_.timing.device_wait;
  auto s = tracker_->wait_until(deadline, [&](const Tracker::State& st) {
    return st.announced.count(*chosen.port) > 0 || st.interrupted;
  });
  // An interrupt may already have ended the run; its code wins over anything the wait saw.
  if (const auto code = exited()) return *code;
  if (s.announced.count(*chosen.port) == 0)
    return end(EXIT_NO_DEVICE, "no-device",
               "The device on " + *chosen.port + " was not seen again.");
  s = tracker_->wait_settled(d_.timing.settle, deadline);
  if (const auto code = exited()) return *code;
  if (!s.port) return end(EXIT_DEVICE_LOST, "device-lost", "The device left the bus.");

  // Stuck and boot devices are not identified, so their report carries only port, mode and
  // verdict.
  if (!recovery_mode(s.mode)) {
    if (const int code = identify(*s.port); code != EXIT_OK) return code;
    s = tracker_->state();
  }
  const std::string target = this->target();
  {
    std::lock_guard lk(stop_m_);
    target_ = target;
  }
  // Without a target, an identifiable device gets the no-firmware verdict; stuck and boot devices
  // keep their mode as the verdict.
  const std::string verdict =
      target.empty() && !recovery_mode(s.mode) ? "no-firmware" : verdict_key(s);
  report_device(s, verdict, target);
  if (o_.command == HeadlessCommand::Identify) return end(EXIT_OK, "identified", "");
  return update(s, verdict, target);
}

// Counts every interrupt, even after the run has ended, but acts only while exited_ is unset.
void DeviceRun::on_interrupt(Interrupt interrupt) {
  std::unique_lock lk(stop_m_);
  const int count = ++interrupts_;
  if (exited_) return;
  const std::string sig = interrupt_name(interrupt);
  const Tracker::State s = tracker_->state();
  const std::string step = s.step_running ? "STEP-" + std::to_string(s.step_running) : "";
  // Before the update starts nothing has been written, so the first interrupt already exits. If
  // the device sits in stuck or boot mode, the message adds the command that updates it.
  if (phase_ == Phase::Preparing) {
    exited_ = EXIT_INTERRUPTED;
    lk.unlock();
    session_.hub().log_line("[WARN] Interrupted (" + sig +
                            ") before the update: nothing was written");
    std::string message = "Interrupted: nothing was written to the device.";
    if (recovery_mode(s.mode))
      message +=
          " It is in " + s.mode + " mode: `" + finish_command(known_sn(s), false) + "` updates it.";
    stop_now(EXIT_INTERRUPTED, "interrupted", message);
    return;
  }
  // A first interrupt while updating only sets stop_, the flag each UpdateSequence gets through
  // make_update; while the run is ending it is ignored.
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
  // A second interrupt exits with the status the signal calls for; during the update it tells the
  // state the cut-short step left.
  const int code = interrupt_exit_status(interrupt);
  exited_ = code;
  const bool updating = phase_ == Phase::Updating;
  lk.unlock();
  session_.hub().log_line("[WARN] Interrupted again (" + sig + ")" +
                          (step.empty() ? "" : " during " + step) + ": stopping at once");
  std::string message = "Stopped at once" + (step.empty() ? "" : " during " + step) + ".";
  if (updating) {
    // forced is true, so the step in progress counts as cut short: with STEP-4 running, for
    // example, the text reports half-written Bluetooth firmware and the hint adds --factory-reset.
    const LeftState left = left_state(s.last_done, s.step_running, /*forced=*/true);
    message = "Stopped at once" + (step.empty() ? "" : " during " + step) + ": " + left.text + "." +
              finish_hint(s, left);
  }
  stop_now(code, "forced", message);
}

// Wraps the sequence only to record the serial number it is given, so hints after an interrupt or
// a failure name the number the update used.
class DeviceRun::NotedUpdate final : public UpdateRunner {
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

// Builds the session for a headless run: injected dependencies take the place of the real ones,
// and the picker, the chooser and the window checks are answered without any window.
SessionOptions DeviceRun::session_options() {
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
  // Injected steps and sleep replace the real ones; the sequence gets &stop_ so that a first
  // interrupt reaches it.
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
  // There is no window here: window_exists always answers true, and picker work runs inline on the
  // calling thread.
  s.window_exists = [] { return true; };
  s.picker_spawn = [](std::function<void()> work) { work(); };
  return s;
}

std::optional<int> DeviceRun::exited() {
  std::lock_guard lk(stop_m_);
  return exited_;
}

// Writes the one result of the run and returns its code; every normal exit path goes through here.
int DeviceRun::end(int code, const std::string& outcome, const std::string& message) {
  {
    std::lock_guard lk(stop_m_);
    if (exited_) return *exited_;  // an interrupt has told the end already
    // Once Ending is set, a first interrupt is a no-op, while a second one can still force an
    // exit.
    phase_ = Phase::Ending;
  }
  // The result line comes last: nothing of the core speaks once the watcher and the
  // identification have stopped and the launcher is idle (its closing events are out).
  session_.watcher().stop();
  session_.identifier().stop();
  session_.identifier().wait_idle(d_.timing.verdict_settle);
  // The launcher wait is bounded by one hour.
  session_.launcher().wait_idle(std::chrono::hours(1));
  printer_.finish();
  // A success is told on standard output, anything else on standard error.
  if (!message.empty() && (code != EXIT_OK || printer_.mode() == OutputMode::Json)) d_.err(message);
  if (!message.empty() && code == EXIT_OK && printer_.mode() != OutputMode::Json) {
    printer_.result({}, message);
    // When standard output is closed, the success message is repeated on standard error so it is
    // still seen.
    if (d_.out_closed && d_.out_closed()) d_.err(message);
  }
  if (printer_.mode() == OutputMode::Json)
    printer_.result(result_object(command(), outcome, code), "");
  // exited_ is set only after the output, so until then a second interrupt can still end the run
  // at once while end waits for the session to go idle.
  std::lock_guard lk(stop_m_);
  exited_ = code;
  ended_ = outcome;
  return code;
}

// Skips the orderly end: nothing is stopped or waited for. It prints, records the outcome,
// releases every tracker wait, then exits; the caller has already set exited_.
void DeviceRun::stop_now(int code, const std::string& outcome, const std::string& message) {
  printer_.finish();
  d_.err(message);
  if (printer_.mode() == OutputMode::Json)
    printer_.result(result_object(command(), outcome, code), "");
  {
    std::lock_guard lk(stop_m_);
    ended_ = outcome;
  }
  tracker_->interrupt();  // the waits of the run end (when the process goes on: tests)
  exit_now(d_, code);
}

// The serial number for hints, first found in this order: the one the update used, then --sn
// normalised, then the id the device reported, else "".
std::string DeviceRun::known_sn(const Tracker::State& s) {
  {
    std::lock_guard lk(stop_m_);
    if (!update_sn_.empty()) return update_sn_;
  }
  if (o_.sn) return normalise_serial(*o_.sn);
  return s.info.is_object() ? s.info.value("id", std::string()) : std::string();
}

// With version "2.1", no folder, a valid serial number and factory_reset true, it gives
// "orvane-updater --headless update --version 2.1 --sn <that number> --factory-reset --yes".
std::string DeviceRun::finish_command(const std::string& sn, bool factory_reset) const {
  std::string cmd = "orvane-updater --headless update";
  if (o_.version) cmd += " --version " + shell_word(*o_.version);
  if (o_.folder) cmd += " --folder " + shell_word(o_.folder->string());
  // A serial number that valid_serial_number rejects, "" included, is replaced by a placeholder
  // for the user to fill in.
  cmd += " --sn " + (valid_serial_number(sn) ? sn : "<the serial number of its label>");
  if (factory_reset) cmd += " --factory-reset";
  return cmd + " --yes";
}

// Empty when the device needs nothing finished. app_written adds --factory-reset, since only a
// factory reset redoes the application.
std::string DeviceRun::finish_hint(const Tracker::State& s, const LeftState& left) {
  if (!left.unfinished) return "";
  return " To finish the update: " + finish_command(known_sn(s), left.app_written);
}

// Sets the selection from the command line: a folder first, then a version, otherwise the latest
// set as the window's boot would bring it.
int DeviceRun::prepare_firmware() {
  if (o_.folder) {
    session_.picker().select_firmware_debug_folder();
  } else if (o_.version) {
    // The channel's index names the versions it offers (the window reads it at its boot).
    if (!d_.switches.sim) session_.picker().read_channel_index(session_.hub().log_fn());
    session_.picker().select_firmware_version(*o_.version);
    // The version must be found among the local or catalog entries after the selection; otherwise
    // the run ends refused before anything is written.
    if (!session_.selection().find_version_entry(*o_.version))
      return end(EXIT_REFUSED, "refused",
                 "Firmware v" + *o_.version +
                     " is not available (not on disk, not offered by the server): nothing was "
                     "written.");
  } else if (!d_.switches.sim && !firmware_dir_override_from_env() && !d_.switches.skip_download &&
             !device_role()) {
    // What the window's boot does: the latest set brought up to date, else the local sets.
    session_.picker().refresh_catalog_and_latest(session_.hub().log_fn());
  }
  return EXIT_OK;
}

// Hidden ports are those of the other devices seen when this one was chosen. When a place is
// recorded, the list is further cut to the first owned group split_bus gives for that place.
std::vector<PortInfo> DeviceRun::visible_ports() const {
  auto ports = d_.list_ports ? d_.list_ports() : list_serial_ports();
  std::lock_guard lk(hidden_m_);
  std::erase_if(ports, [&](const PortInfo& p) { return hidden_.count(p.path) > 0; });
  if (place_) return std::move(split_bus(ports, {*place_}).owned.front());
  return ports;
}

// In simulation the bus is the simulated device alone; otherwise it is the visible ports of ours.
std::vector<BusDevice> DeviceRun::devices() const {
  return d_.switches.sim ? sim_devices(session_.sim_device()) : bus_devices(visible_ports());
}

// Polls the bus every bus_poll until a device can be chosen, an interrupt has ended the run, or
// device_wait runs out.
DeviceRun::Chosen DeviceRun::choose_device() {
  const auto deadline = Clock::now() + d_.timing.device_wait;
  for (;;) {
    if (const auto code = exited()) return {std::nullopt, *code};
    const std::vector<PortInfo> listed =
        d_.switches.sim ? std::vector<PortInfo>{} : visible_ports();
    const std::vector<BusDevice> found =
        d_.switches.sim ? sim_devices(session_.sim_device()) : bus_devices(listed);
    std::optional<std::string> port;
    // With --port only that port is accepted, and polling goes on until it shows up as one of ours
    // or the deadline passes.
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
    // The "no device" message names the port when one was asked for.
    if (Clock::now() >= deadline) {
      return {std::nullopt,
              end(EXIT_NO_DEVICE, "no-device",
                  o_.port ? "No device of ours on " + *o_.port + "." : "No device found.")};
    }
    std::this_thread::sleep_for(d_.timing.bus_poll);
  }
}

// Connects the identifier to the port and waits for a verdict, the end of the identification, a
// loss, a recovery mode or an interrupt, for at most identify_timeout.
int DeviceRun::identify(const std::string& port) {
  // As the page's Connect: not while the companion app holds the port.
  const auto detect = d_.orvane_control_running
                          ? d_.orvane_control_running
                          : std::function<bool()>([this] { return session_.detect_companion(); });
  if (companion_check(detect, d_.err)) {
    session_.hub().log_line("[WARN] Orvane Control is running — it holds the port of this VKT-N");
    session_.identifier().abort_connect(OC_ABORT_REASON);
    return end(EXIT_REFUSED, "refused", "Quit Orvane Control, then try again.");
  }
  // The loss count before connecting, so that only a loss during this identification counts.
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
  // With neither a verdict nor a recovery mode, the session is stopped and the message tells a
  // failure reported by the identification apart from a timeout.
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

// The same facts go out twice: as the device object for JSON output and as aligned text lines.
// Identity lines are left out for stuck and boot, and the WiFi and BLE lines appear only when
// known.
void DeviceRun::report_device(const Tracker::State& s, const std::string& verdict,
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

// The refusals come in order: recovery mode without --sn (skipped for a station device, usage
// otherwise), then up to date, then factory reset needed; --factory-reset overrides the last two.
int DeviceRun::update(const Tracker::State& s, const std::string& verdict,
                      const std::string& target) {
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
  // --sn is used only for stuck and boot devices; on an identified device a different value is
  // warned about and ignored.
  if (!recovery && o_.sn &&
      normalise_serial(*o_.sn) != (s.info.is_object() ? s.info.value("id", "") : ""))
    d_.err("--sn " + *o_.sn + " is not used: the device reports its own serial number.");

  if (!o_.yes) {
    std::string question = (o_.factory_reset && !recovery ? "Factory reset" : "Update") +
                           std::string(" the device on ") + *s.port + " with firmware v" + target +
                           "?";
    // A non-blank release notice of the selection is shown above the question.
    if (const std::string notice = session_.picker().firmware_notice(); !trim(notice).empty())
      question = notice + "\n" + question;
    if (!confirm(question))
      return end(EXIT_REFUSED, "declined", "Not confirmed: nothing was written.");
  }

  {
    // The phase changes only after confirmation, so an interrupt while the question is open still
    // counts as before the update and exits at once; an interrupt that has already ended the run
    // returns its code.
    std::lock_guard lk(stop_m_);
    if (exited_) return *exited_;
    phase_ = Phase::Updating;
  }
  // As the page's Start Update: the identification session ends first.
  session_.identifier().stop();
  // A stuck or boot device is updated in its mode with the normalised serial number; an identified
  // one is updated as normal with no serial number.
  session_.launcher().start_update(*s.port, recovery ? s.mode : "normal",
                                   recovery ? normalise_serial(*o_.sn) : "", o_.factory_reset);
  // Waits with no deadline until the launcher reports a refusal or a result.
  const auto r = tracker_->wait(
      [](const Tracker::State& st) { return st.refused.has_value() || st.failed.has_value(); });
  if (r.refused) return end(EXIT_REFUSED, "refused", "Update refused: " + *r.refused);
  if (!*r.failed) return end(EXIT_OK, "completed", "Update completed.");

  bool stopped = false;
  {
    std::lock_guard lk(stop_m_);
    stopped = interrupts_ > 0;
  }
  // An interrupt that stopped the sequence between steps ends as interrupted. If a step itself
  // failed, the run ends as a failure even after an interrupt.
  if (stopped && r.step_failed == 0) {
    const LeftState left = left_state(r.last_done, r.step_running, /*forced=*/false);
    // With STEP-4 running this gives "during STEP-4"; with none running and last_done 2, it gives
    // "after STEP-2".
    const std::string where = r.step_running ? "during STEP-" + std::to_string(r.step_running)
                              : r.last_done  ? "after STEP-" + std::to_string(r.last_done)
                                             : "before its first step";
    std::string message =
        "Update interrupted " + where + ": " + left.text + "." + finish_hint(r, left);
    // A device left with every step written but still in stuck or boot mode still gets the command
    // that updates it.
    if (!left.unfinished && recovery)
      message +=
          " It is in " + s.mode + " mode: `" + finish_command(known_sn(r), false) + "` updates it.";
    return end(EXIT_INTERRUPTED, "interrupted", message);
  }
  // device_on_bus waits up to lost_grace for the device to show again, so a device that is only
  // restarting is not reported as lost.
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

// True as soon as any device of ours is visible, polling every bus_poll; false once lost_grace has
// passed without one.
bool DeviceRun::device_on_bus() {
  const auto deadline = Clock::now() + d_.timing.lost_grace;
  for (;;) {
    if (!devices().empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(d_.timing.bus_poll);
  }
}

}  // namespace orvane::headless_detail
