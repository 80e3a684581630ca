#include "headless/station.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/usb_place.h"
#include "headless/bus.h"
#include "headless/device_run.h"
#include "headless/station_bus.h"
#include "platform/serial_port.h"
#include "platform/signals.h"
#include "session/event_hub.h"
#include "session/session_log.h"

namespace orvane::headless_detail {
namespace {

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
          // A device on the bus that is not touched is not updated: the table and the status
          // say so.
          for (const auto& u : bus.untold) not_touched(u.port);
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

  void not_touched(const PortInfo& port) {
    std::lock_guard lk(m_);
    ended_rows_.push_back({{"location", location_label(port)},
                           {"serial", nullptr},
                           {"from", nullptr},
                           {"to", nullptr},
                           {"outcome", "not-touched"},
                           {"exit", EXIT_REFUSED},
                           {"seconds", nullptr}});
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
      if (now - *dev->absent_since < d_.timing.gone) continue;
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
      const std::string line =
          "The device left the bus: the next one plugged in here gets a run of its own.";
      board_.err(tag_lines(dev->location, line));
      if (log_) log_->write("[INFO] [" + dev->location + "] " + line);
    }
    std::lock_guard lk(m_);
    std::erase_if(devices_, [](const auto& dev) { return !dev->thread.joinable(); });
  }

  // The first interrupt: no new device, and every run to its safe end; a second: every run
  // stops at once, and the process ends once all have told where they left their device.
  void on_interrupt(Interrupt interrupt) {
    std::vector<std::shared_ptr<DeviceRun>> runs;
    bool again = false;
    bool none = false;
    {
      std::lock_guard lk(m_);
      again = interrupt_.has_value();
      if (!again) interrupt_ = interrupt;
      none = devices_.empty() && ended_rows_.empty();
      for (const auto& dev : devices_)
        if (dev->run) runs.push_back(dev->run);
      wake_.notify_all();
    }
    // Before any device is taken nothing is at stake (the question of update --all may be
    // waiting for an answer): the command ends at once.
    if (none && !told_.exchange(true)) {
      board_.err("Interrupted: no device was touched.");
      tell_table();
      result_line("interrupted", EXIT_INTERRUPTED);
      exit_now(d_, EXIT_INTERRUPTED);
      return;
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
    exit_now(d_, code);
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

int run_station(const HeadlessOptions& options, const HeadlessDeps& deps,
                const std::shared_ptr<HeadlessPrinter>& printer) {
  Station station(options, deps, printer);
  const int code = station.run();
  printer->finish();
  return code;
}

}  // namespace orvane::headless_detail
