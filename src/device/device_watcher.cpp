/*
 * Each tick lists the serial ports and tries the rules in table order, each taking the first USB
 * port whose ids match it. A matched port not yet announced is stored in the shared state, logged
 * and emitted with its mode, and a stuck device is pushed into its bootloader. When no rule
 * matches and a port was announced, the device is reported lost. The poller calls guarded_tick,
 * and stop clears the announced port.
 */
#include "device/device_watcher.h"

#include <exception>
#include <thread>

#include "protocol/usb_ids.h"

namespace orvane {

struct DeviceWatcher::Rule {
  const UsbIdentity& usb;  // the ids and the mode announced
  int skipmode;            // -1 leaves it unchanged
  bool touch;              // push a stuck device into its bootloader
  const char* line;
};

// Built once, on the first call; the entries refer to the USB identities by reference.
const std::vector<DeviceWatcher::Rule>& DeviceWatcher::rules() {
  // Tried in this order on every tick.
  static const std::vector<Rule> table = {
      {USB_APPLICATION, -1, false, "✅ VKT-N Detected -> Click Connect Button"},
      {USB_STUCK, 0, true, "✅ VKT-N Detected in Stuck Mode -> Click Start Update Button"},
      {USB_BOOTLOADER, 0, false, "✅ VKT-N Detected in Boot Mode -> Click Start Update Button"},
      {USB_APPLICATION_LITE, 2, false, "✅ VKT-N Lite Detected -> Click Connect Button"},
      {USB_BOOTLOADER_LITE, 2, false,
       "✅ VKT-N Lite Detected in Boot Mode -> Click Start Update Button"},
  };
  return table;
}

DeviceWatcher::DeviceWatcher(EmitFn emit, LogFn log, SerialLayer& serial, Timing timing)
    : emit_(std::move(emit)),
      log_(std::move(log)),
      serial_(serial),
      timing_(timing),
      poller_("device-watcher", timing.poll_interval, [this] { guarded_tick(); }) {}

DeviceWatcher::~DeviceWatcher() {
  poller_.join();
}

void DeviceWatcher::start() {
  poller_.start();
}

void DeviceWatcher::stop() {
  poller_.stop();
  detected_port.set(std::nullopt);
}

void DeviceWatcher::guarded_tick() {
  try {
    tick();
  } catch (...) {
    // Enumeration errors are frequent and transient: the next tick tries again.
  }
}

// Turns a failed touch into false, so tick can log it instead of the whole tick being dropped by
// guarded_tick.
bool DeviceWatcher::touch_1200(const std::string& path) {
  try {
    touch_1200_baud(serial_, path, timing_.touch_hold);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void DeviceWatcher::tick() {
  // While updating, nothing is listed, so a port that vanishes during flashing is neither
  // re-announced nor reported lost.
  if (is_updating.load()) return;

  const std::vector<PortInfo> ports = serial_.list();
  const auto& table = rules();
  std::vector<const PortInfo*> candidates(table.size(), nullptr);
  for (std::size_t r = 0; r < table.size(); ++r) {
    for (const auto& p : ports) {
      if (!p.vid || !p.pid) continue;  // not a USB device: never a VKT-N
      if (!usb_id_matches(p, table[r].usb.id)) continue;
      candidates[r] = &p;
      break;
    }
  }

  bool any = false;
  for (std::size_t r = 0; r < table.size(); ++r) {
    const PortInfo* c = candidates[r];
    if (c == nullptr) continue;
    any = true;
    // A path already announced is skipped, so the log, the event and the touch happen only once
    // per new path.
    if (detected_port.get() == c->path) continue;
    const Rule& rule = table[r];
    detected_port.set(c->path);
    detected_pid.set(c->pid);
    vktnlite.store(rule.usb.lite);
    log_(rule.line);
    emit_(Event::DeviceFound, {c->path, rule.usb.mode});
    if (rule.skipmode >= 0) skipmode.store(rule.skipmode);
    if (rule.touch && !touch_1200(c->path)) {
      log_("❌ Erreur : impossible de passer en Boot Mode automatiquement");
    }
  }

  // Loss needs every rule to be without a match. Exceptions from the callback are swallowed, so
  // DeviceLost is still emitted.
  if (!any && detected_port.get()) {
    log_("Device disconnected");
    detected_port.set(std::nullopt);
    if (auto cb = on_physical_disconnect.get()) {
      try {
        cb();
      } catch (...) {
        // The device is gone either way; the page must still hear of it.
      }
    }
    emit_(Event::DeviceLost, {});
  }
}

}  // namespace orvane
