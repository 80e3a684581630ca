/*
 * SimDevice answers console lines arriving on a pseudo-terminal pair through a ConsoleResponder,
 * on a responder thread that reads, splits and replies until stopped or the pair fails. SimWatcher
 * polls on its own thread. Once an update ends, it moves the device to the target firmware and
 * normal mode. While no port is detected, it announces the device, setting port, product id and
 * skip mode and logging a mode-specific line. set_device swaps the device under a mutex and clears
 * the port, so the next tick announces it.
 */
#include "sim/simulator.h"

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/this_process.h"
#include "protocol/line_splitter.h"
#include "protocol/usb_ids.h"

namespace orvane {

namespace {

// Keyed by mode and lite flag; stuck mode has no lite entry, so announce falls back to the plain
// line.
const std::map<std::pair<std::string, bool>, std::string>& detect_log() {
  static const std::map<std::pair<std::string, bool>, std::string> lines = {
      {{"normal", false}, "✅ VKT-N Detected -> Click Connect Button"},
      {{"normal", true}, "✅ VKT-N Lite Detected -> Click Connect Button"},
      {{"boot", false}, "✅ VKT-N Detected in Boot Mode -> Click Start Update Button"},
      {{"boot", true}, "✅ VKT-N Lite Detected in Boot Mode -> Click Start Update Button"},
      {{"stuck", false}, "✅ VKT-N Detected in Stuck Mode -> Click Start Update Button"},
  };
  return lines;
}

}  // namespace

SimDevice::SimDevice(std::string device_id, std::string name, std::string firmware,
                     std::string wifi_version, std::string ble_version, bool lite,
                     std::optional<std::string> lite_pid, ConsoleFn console)
    : device_id_(device_id),
      lite_(lite),
      vidpid_(lite_pid.value_or(ORVANE_PRODUCT_ID)),
      console_({std::move(device_id), std::move(name), std::move(firmware), std::move(wifi_version),
                std::move(ble_version), lite}),
      notes_(std::move(console)),
      // The splitter caps a line that a client never ends.
      responder_([this, named = false, lines = LineSplitter{}](const Gate& stop) mutable {
        // The mutable lambda keeps named across calls, so the thread is named on the first pass
        // only.
        if (!named) set_current_thread_name("sim-device");
        named = true;
        return respond_once(lines, stop);
      }) {}

SimDevice::~SimDevice() {
  close();
  responder_.join();  // it answers with this object's members
}

std::string SimDevice::firmware() const {
  return console_.identity().firmware;
}

void SimDevice::set_firmware(const std::string& version) {
  console_.set_firmware(version);
}

void SimDevice::close() {
  responder_.stop();
  // Closing the pair here, not only when the responder notices, ends a responder write that
  // waits for a client who stopped reading, and shows the client the hang-up at once.
  pty_.close();
}

bool SimDevice::respond_once(LineSplitter& lines, const Gate& stop) {
  // The short wait lets the loop notice the stop signal, so a close never blocks on it.
  auto data = pty_.read(256, std::chrono::milliseconds(100));
  if (!data) {
    pty_.close();  // read error or closed pair
    return false;
  }
  // Each complete line passes through valid_utf8 and trim before the console answers it.
  lines.feed(*data, [&](std::string_view line) { answer(trim(valid_utf8(line)), stop); });
  return true;
}

void SimDevice::answer(const std::string& line, const Gate& stop) {
  for (const auto& reply : console_.answer(line)) write_line(reply, stop);
}

void SimDevice::write_line(const std::string& line, const Gate& stop) {
  // A failed write is noted only when no stop was requested: once close runs, writes fail because
  // the pair is closed.
  if (!pty_.write(line + "\n", SIM_WRITE_TIMEOUT) && !stop.is_set()) {
    console_note(notes_, "[sim-device] answer dropped: the client did not read it in time");
  }
}

SimWatcher::SimWatcher(EmitFn emit, LogFn log, std::function<std::string()> target_getter,
                       Timing timing, ConsoleFn console)
    : emit_(std::move(emit)),
      log_(std::move(log)),
      target_getter_(std::move(target_getter)),
      timing_(timing),
      console_(std::move(console)),
      poller_("sim-watcher", timing.poll_interval, [this] { guarded_tick(); }) {}

SimWatcher::~SimWatcher() {
  poller_.join();
}

void SimWatcher::set_device(std::shared_ptr<SimDevice> device, const std::string& mode) {
  {
    std::lock_guard lk(device_mutex_);
    device_ = std::move(device);
    mode_ = mode;
  }
  detected_port.set(std::nullopt);
}

void SimWatcher::start() {
  poller_.start();
}

void SimWatcher::stop() {
  poller_.stop();
  detected_port.set(std::nullopt);
}

void SimWatcher::guarded_tick() {
  try {
    tick();
  } catch (const std::exception& e) {
    console_note(console_, std::string("[sim-watcher] ") + e.what());
  }
}

void SimWatcher::tick() {
  std::shared_ptr<SimDevice> device;
  std::string mode;
  // Read once, so the end-of-update check and the early return agree on one value.
  const bool updating = is_updating.load();
  {
    std::lock_guard lk(device_mutex_);
    // was_updating_ holds the previous tick's value, so this runs only on the first tick after
    // is_updating falls.
    if (was_updating_ && !updating && device_) {
      // The update is over: the device now runs the target firmware in its application.
      device_->set_firmware(target_getter_());
      mode_ = "normal";
    }
    was_updating_ = updating;
    device = device_;
    mode = mode_;
  }
  if (updating) return;
  // Announcing only while no port is set makes this once per device, until set_device or stop
  // clears the port.
  if (device && !detected_port.get()) announce(*device, mode);
}

void SimWatcher::announce(const SimDevice& device, const std::string& mode) {
  detected_port.set(device.slave_path());
  vktnlite = device.lite();
  // Skip mode 2 for lite, 0 otherwise; missing_firmware_files then requires only bossac for 2 and
  // all five files for 0.
  skipmode = device.lite() ? 2 : 0;
  // Normal mode reports vidpid, which is lite_pid when one was given, else ORVANE_PRODUCT_ID.
  detected_pid.set(mode == "boot"    ? BOOT_PRODUCT_ID
                   : mode == "stuck" ? ADA_PRODUCT_ID
                                     : device.vidpid());
  const auto& lines = detect_log();
  auto it = lines.find({mode, device.lite()});
  if (it == lines.end()) it = lines.find({mode, false});
  if (it == lines.end()) throw std::runtime_error("no detection line for mode '" + mode + "'");
  log_(it->second);
  emit_(Event::DeviceFound, {device.slave_path(), mode});
}

}  // namespace orvane
