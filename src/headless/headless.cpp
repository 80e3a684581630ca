#include "headless/headless.h"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "app/api.h"
#include "app/app_state.h"
#include "app/composition.h"
#include "app/event_hub.h"
#include "app/paths.h"
#include "app/server_firmware_source.h"
#include "app/sim_settings.h"
#include "common/text.h"
#include "firmware/firmware.h"
#include "firmware/picker.h"
#include "firmware/selection.h"
#include "platform/crash_handler.h"
#include "platform/terminal.h"
#include "platform/unplug_sim.h"
#include "server/server_context.h"
#include "server/services.h"
#include "update/port_holder.h"

namespace orvane {
namespace {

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
        default:
          return;
      }
    }
    cv_.notify_all();
  }
  void on_log(const std::string&) override {}

  State state() const {
    std::lock_guard lk(m_);
    return s_;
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
      if (now >= deadline) return s_;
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
  return "unknown";
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

void list_line(HeadlessPrinter& printer, const BusDevice& d) {
  printer.result(
      {{"port", d.port}, {"mode", d.mode}, {"lite", d.lite}, {"vid", d.vid}, {"pid", d.pid}},
      d.port + "  " + d.mode + (d.lite ? " lite" : "") + "  " + d.vid + ":" + d.pid);
}

std::vector<BusDevice> default_devices(const Switches& switches,
                                       const std::shared_ptr<SimDevice>& sim) {
  if (!switches.sim) return bus_devices(SerialLayer{}.list());
  if (!sim) return {};
  const SimDeviceSettings s = sim_device_settings_from_env();
  BusDevice d{sim->slave_path(), s.mode, sim->lite(), "a380", sim->vidpid()};
  if (s.mode == "stuck") d = {sim->slave_path(), s.mode, false, "239a", "800b"};
  if (s.mode == "boot") d = {sim->slave_path(), s.mode, sim->lite(), "", "000b"};
  return {d};
}

// One run of identify or update: the core's objects, in the window's order.
class DeviceRun {
 public:
  DeviceRun(const HeadlessOptions& o, const HeadlessDeps& d, HeadlessPrinter& printer,
            std::shared_ptr<HeadlessPrinter> printer_ref)
      : o_(o),
        d_(d),
        printer_(printer),
        hub_(d.switches.app_version, /*tee=*/false),
        tracker_(std::make_shared<Tracker>()),
        selection_({[] { return firmwares_dir(); }, firmware_dir_override_from_env(),
                    host_info().os, d.err}),
        server_(make_server_context(d.err)),
        source_(server_) {
    hub_.add(std::move(printer_ref));
    hub_.add(tracker_);
    hub_.init_session_log(d.user_data);
    parts_ = make_watcher(
        d.switches, io_, hub_.emit_fn(), hub_.log_fn(),
        [this] { return version_from_filename(selection_.current_firmware_path()); },
        d.timing.watcher_poll);
    CheckOnlineFn online;
    if (d.check_online) {
      online = *d.check_online;
    } else {
      online = [server = server_](const std::string& sn, const std::string& name,
                                  const std::string& fw, const std::optional<std::string>& pid,
                                  bool lite) { check_online(server, sn, name, fw, pid, lite); };
    }
    identifier_.emplace(
        hub_.emit_fn(), hub_.log_fn(), *parts_.watcher,
        [this] { return selection_.current_firmware_path(); }, serial_, HolderSystem{processes_},
        online, d.identifier_timing);

    LaunchDeps launch;
    launch.log = hub_.log_fn();
    launch.emit = hub_.emit_fn();
    launch.watcher = parts_.watcher.get();
    launch.identifier = &*identifier_;
    launch.firmwares_ready = &state_._firmwares_ready;
    launch.port_holder = [this](const std::string& port) { return _port_holder(io_, port); };
    launch.firmware_paths = [this] { return selection_.firmware_paths(); };
    launch.run_sequence = d.run_sequence ? d.run_sequence : make_run_sequence(d.switches, io_);
    launcher_.emplace(launch, d.launch_timing);

    PickerDeps picker;
    picker.selection = &selection_;
    picker.source = &source_;
    picker.sim = d.switches.sim;
    picker.is_updating = [w = parts_.watcher.get()] { return w->is_updating.load(); };
    picker.log = hub_.log_fn();
    picker.emit = hub_.emit_fn();
    picker.console = d.err;
    picker.firmwares_ready = &state_._firmwares_ready;
    // The folder named on the command line is the chooser's answer; the selection's workers run
    // on this thread, so the choice is made before the device is identified.
    picker.choose_folder = [folder = o.folder]() -> std::optional<std::filesystem::path> {
      return folder;
    };
    picker.window_exists = [] { return true; };
    picker.spawn = [](std::function<void()> work) { work(); };
    picker_.emplace(picker);

    // A real unplug: the identity of one device must never be written into the next one.
    parts_.watcher->on_physical_disconnect.set([id = &*identifier_] {
      id->clear_identity();
      id->stop();
    });
  }

  ~DeviceRun() {
    parts_.watcher->stop();
    if (launcher_) launcher_->wait_idle(std::chrono::hours(1));
  }

  int run() {
    // What interrupted downloads left is cleared before anything reads or fetches a set.
    picker_->clean_firmware_folder();
    if (o_.command == HeadlessCommand::Update) {
      if (const int code = prepare_firmware(); code != EXIT_OK) return code;
    }
    state_._firmwares_ready.set();
    parts_.watcher->start();

    const auto chosen = choose_device();
    if (!chosen.port) return chosen.code;
    const auto deadline = Clock::now() + d_.timing.device_wait;
    auto s = tracker_->wait_until(
        deadline, [&](const Tracker::State& st) { return st.announced.count(*chosen.port) > 0; });
    if (s.announced.count(*chosen.port) == 0)
      return end(EXIT_NO_DEVICE, "no-device",
                 "The device on " + *chosen.port + " was not seen again.");
    s = tracker_->wait_settled(d_.timing.settle, deadline);
    if (!s.port) return end(EXIT_DEVICE_LOST, "device-lost", "The device left the bus.");

    if (!recovery_mode(s.mode)) {
      if (const int code = identify(*s.port); code != EXIT_OK) return code;
      s = tracker_->state();
    }
    const std::string target = version_from_filename(selection_.current_firmware_path());
    const std::string verdict = verdict_key(s);
    report_device(s, verdict, target);
    if (o_.command == HeadlessCommand::Identify) return end(EXIT_OK, "identified", "");
    return update(s, verdict, target);
  }

 private:
  struct Chosen {
    std::optional<std::string> port;
    int code = EXIT_OK;
  };

  // The command's end: the message on standard error, the result line in JSON.
  int end(int code, const std::string& outcome, const std::string& message) {
    // The result line comes last: nothing of the core speaks once the watcher and the
    // identification have stopped and the launcher is idle (its closing events are out).
    parts_.watcher->stop();
    identifier_->stop();
    identifier_->wait_idle(d_.timing.verdict_settle);
    launcher_->wait_idle(std::chrono::hours(1));
    printer_.finish();
    // A success is told on standard output, anything else on standard error.
    if (!message.empty() && (code != EXIT_OK || printer_.mode() == OutputMode::Json))
      d_.err(message);
    if (!message.empty() && code == EXIT_OK && printer_.mode() != OutputMode::Json)
      printer_.result({}, message);
    if (printer_.mode() == OutputMode::Json) {
      printer_.result({{"result",
                        {{"command", o_.command == HeadlessCommand::Update ? "update" : "identify"},
                         {"outcome", outcome},
                         {"exit", code}}}},
                      "");
    }
    return code;
  }

  int prepare_firmware() {
    if (o_.folder) {
      std::error_code ec;
      if (!std::filesystem::is_directory(*o_.folder, ec))
        return end(EXIT_USAGE, "usage", "--folder: " + o_.folder->string() + " is not a folder.");
      picker_->select_firmware_debug_folder();
    } else if (o_.version) {
      picker_->prefetch_at_start();
      picker_->select_firmware_version(*o_.version);
      if (!selection_._find_version_entry(*o_.version))
        return end(EXIT_REFUSED, "refused",
                   "Firmware v" + *o_.version + " is not available: nothing was written.");
    } else if (!d_.switches.sim && !firmware_dir_override_from_env() &&
               !d_.switches.skip_download) {
      // What the window's boot does: the latest set brought up to date, else the local sets.
      picker_->_refresh_catalog_and_latest(hub_.log_fn());
    }
    return EXIT_OK;
  }

  Chosen choose_device() {
    const auto deadline = Clock::now() + d_.timing.device_wait;
    for (;;) {
      const std::vector<BusDevice> found = devices();
      if (o_.port) {
        for (const auto& dev : found)
          if (dev.port == *o_.port) return {dev.port};
      } else if (found.size() == 1) {
        return {found.front().port};
      } else if (found.size() > 1) {
        std::vector<std::string> ports;
        for (const auto& dev : found) ports.push_back(dev.port);
        return {std::nullopt, end(EXIT_USAGE, "usage",
                                  "More than one device on the bus (" + join(ports) +
                                      "): name the port of the one to use.")};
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
    const auto detect =
        d_.orvane_control_running ? d_.orvane_control_running : std::function<bool()>([this] {
          return detect_orvane_control({}, HolderSystem{processes_});
        });
    if (_orvane_control_running(detect, d_.err)) {
      hub_.log_line("[WARN] Orvane Control is running — it holds the port of this VKT-N");
      identifier_->abort_connect(OC_ABORT_REASON);
      return end(EXIT_REFUSED, "refused", "Quit Orvane Control, then try again.");
    }
    const int lost_before = tracker_->state().lost;
    identifier_->connect(port);
    const auto s = tracker_->wait_until(Clock::now() + d_.timing.identify_timeout,
                                        [&](const Tracker::State& st) {
                                          return st.verdict || st.identification_ended ||
                                                 st.lost > lost_before || recovery_mode(st.mode);
                                        });
    if (s.lost > lost_before)
      return end(EXIT_DEVICE_LOST, "device-lost",
                 "The device left the bus during the identification.");
    if (!s.verdict && !recovery_mode(s.mode)) {
      identifier_->stop();
      return end(EXIT_FAILED, "failed",
                 s.identification_ended ? "The identification failed (see the log above)."
                                        : "The device did not identify itself in time.");
    }
    // The session ends right after its final verdict; it stays open only for a device whose
    // firmware reports no module versions.
    identifier_->wait_idle(d_.timing.verdict_settle);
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

  bool confirm(const std::string& question) {
    d_.err(question + " [y/N]");
    const auto answer = d_.read_answer ? d_.read_answer() : std::nullopt;
    const std::string a = answer ? ascii_lower(trim(*answer)) : "";
    return a == "y" || a == "yes";
  }

  int update(const Tracker::State& s, const std::string& verdict, const std::string& target) {
    const bool recovery = recovery_mode(s.mode);
    if (recovery && !o_.sn)
      return end(EXIT_USAGE, "usage",
                 "The device is in " + s.mode +
                     " mode: give the serial number of its label with --sn (VKTN-0123).");
    if (!recovery && verdict == "up-to-date" && !o_.factory_reset)
      return end(EXIT_OK, "up-to-date", "The device is already up to date: nothing to do.");
    if (!recovery && verdict == "factory-reset" && !o_.factory_reset)
      return end(EXIT_REFUSED, "refused",
                 "The device needs a factory reset: run again with --factory-reset.");
    if (!recovery && o_.sn) d_.err("--sn is used only for a device in stuck or boot mode.");

    if (!o_.yes) {
      std::string question = (o_.factory_reset && !recovery ? "Factory reset" : "Update") +
                             std::string(" the device on ") + *s.port + " with firmware v" +
                             target + "?";
      if (const std::string notice = picker_->firmware_notice(); !trim(notice).empty())
        question = notice + "\n" + question;
      if (!confirm(question))
        return end(EXIT_REFUSED, "declined", "Not confirmed: nothing was written.");
    }

    // As the page's Start Update: the identification session ends first.
    identifier_->stop();
    launcher_->start_update(*s.port, recovery ? s.mode : "normal",
                            recovery ? normalise_serial(*o_.sn) : "", o_.factory_reset);
    const auto r = tracker_->wait(
        [](const Tracker::State& st) { return st.refused.has_value() || st.failed.has_value(); });
    if (r.refused) return end(EXIT_REFUSED, "refused", "Update refused: " + *r.refused);
    if (!*r.failed) return end(EXIT_OK, "completed", "Update completed.");

    UpdateOutcome outcome{false, true, device_on_bus()};
    const int code = update_exit_code(outcome);
    return end(code, code == EXIT_DEVICE_LOST ? "device-lost" : "failed",
               code == EXIT_DEVICE_LOST ? "Update failed: the device left the bus."
                                        : "Update failed (see the log above).");
  }

  std::vector<BusDevice> devices() const {
    return d_.list_devices ? d_.list_devices() : default_devices(d_.switches, parts_.sim_device);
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
  // The core's I/O, as in the window: every port and child process goes through these two.
  SerialLayer serial_;
  RealProcessRunner processes_;
  const StepContext io_{serial_, processes_};
  EventHub hub_;
  std::shared_ptr<Tracker> tracker_;
  AppState state_;
  FirmwareSelection selection_;
  const ServerContext server_;
  ServerFirmwareSource source_;
  WatcherParts parts_;
  std::optional<Identifier> identifier_;
  std::optional<UpdateLauncher> launcher_;
  std::optional<FirmwarePicker> picker_;
};

}  // namespace

int run_headless(const HeadlessOptions& options, const HeadlessDeps& deps) {
  auto printer = std::make_shared<HeadlessPrinter>(
      options.json ? OutputMode::Json
                   : (deps.stdout_terminal ? OutputMode::Terminal : OutputMode::Plain),
      deps.out);
  if (options.command == HeadlessCommand::Update && !options.yes && !deps.stdin_terminal) {
    deps.err("update: no terminal to confirm on: add --yes.\n\n" + headless_usage());
    return EXIT_USAGE;
  }
  if (options.command == HeadlessCommand::List) {
    std::shared_ptr<SimDevice> sim;  // the simulated device of this run
    SerialLayer serial;
    RealProcessRunner processes;
    const StepContext io{serial, processes};
    if (deps.switches.sim && !deps.list_devices)
      sim = make_watcher(deps.switches, io, {}, {}, [] { return std::string(); }).sim_device;
    const auto devices =
        deps.list_devices ? deps.list_devices() : default_devices(deps.switches, sim);
    for (const auto& d : devices) list_line(*printer, d);
    if (devices.empty()) deps.err("No device found.");
    return devices.empty() ? EXIT_NO_DEVICE : EXIT_OK;
  }
  DeviceRun run(options, deps, *printer, printer);
  const int code = run.run();
  printer->finish();
  return code;
}

int headless_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 2, argv + argc);
  const HeadlessArgs parsed = parse_headless_args(args, std::cout, std::cerr);
  if (!parsed.options) return parsed.exit_code;

  HeadlessDeps deps;
  deps.stdout_terminal = stdout_is_terminal();
  deps.stdin_terminal = stdin_is_terminal();
  // Only the command's own lines reach standard output; notes and tools go to standard error.
  std::FILE* out = reserve_stdout();
  if (out == nullptr) out = stdout;
  deps.out = [out](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
  deps.err = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
  };
  deps.read_answer = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  // The unplug injection is armed before the first port listing.
  enable_if_requested();
  install_crash_handler(user_data_dir() / "logs");
  deps.switches = read_switches();
  deps.user_data = user_data_dir();

  return run_headless(*parsed.options, deps);
}

}  // namespace orvane
