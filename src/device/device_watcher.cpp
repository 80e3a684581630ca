#include "device/device_watcher.h"

#include <pthread.h>

#include <exception>
#include <thread>

namespace orvane {

struct DeviceWatcher::Rule {
  const char* vid;  // nullptr: any vendor (but one must be reported)
  const char* pid;
  const char* mode;
  bool lite;
  int skipmode;  // -1 leaves it unchanged
  bool touch;    // push a stuck device into its bootloader
  const char* line;
};

const std::vector<DeviceWatcher::Rule>& DeviceWatcher::rules() {
  // Tried in this order on every tick.
  static const std::vector<Rule> table = {
      {ORVANE_VENDOR_ID, ORVANE_PRODUCT_ID, "normal", false, -1, false,
       "✅ VKT-N Detected -> Click Connect Button"},
      {ADA_VENDOR_ID, ADA_PRODUCT_ID, "stuck", false, 0, true,
       "✅ VKT-N Detected in Stuck Mode -> Click Start Update Button"},
      {nullptr, BOOT_PRODUCT_ID, "boot", false, 0, false,
       "✅ VKT-N Detected in Boot Mode -> Click Start Update Button"},
      {ORVANE_VENDOR_ID, ORVANE_LITE_ID, "normal", true, 2, false,
       "✅ VKT-N Lite Detected -> Click Connect Button"},
      {ORVANE_VENDOR_ID, ORVANE_BOOT_LITE_ID, "boot", true, 2, false,
       "✅ VKT-N Lite Detected in Boot Mode -> Click Start Update Button"},
  };
  return table;
}

DeviceWatcher::DeviceWatcher(EmitFn emit, LogFn log, SerialLayer& serial, Timing timing)
    : emit_(std::move(emit)), log_(std::move(log)), serial_(serial), timing_(timing) {}

DeviceWatcher::~DeviceWatcher() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(thread_m_);
    if (stop_) stop_->set();
    threads = std::move(retired_);
    threads.push_back(std::move(thread_));
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void DeviceWatcher::start() {
  std::lock_guard lk(thread_m_);
  if (thread_.joinable() && stop_ && !stop_->is_set()) return;
  // A stopped run ends at its next wait; it is joined at destruction rather than here, so a
  // restart never waits for a tick in progress.
  if (thread_.joinable()) retired_.push_back(std::move(thread_));
  stop_ = std::make_shared<Gate>();
  thread_ = std::thread([this, stop = stop_] { loop(stop); });
}

void DeviceWatcher::stop() {
  {
    std::lock_guard lk(thread_m_);
    if (stop_) stop_->set();
  }
  detected_port.set(std::nullopt);
}

void DeviceWatcher::loop(std::shared_ptr<Gate> stop) {
  pthread_setname_np(pthread_self(), "device-watcher");
  while (!stop->is_set()) {
    try {
      tick();
    } catch (...) {
      // Enumeration errors are frequent and transient: the next tick tries again.
    }
    if (stop->wait_for(timing_.poll_interval)) break;
  }
}

bool DeviceWatcher::touch_1200(const std::string& path) {
  try {
    SerialSettings s;
    s.baud = 1200;
    auto port = serial_.open(path, s);
    std::this_thread::sleep_for(timing_.touch_hold);
    port->close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void DeviceWatcher::tick() {
  if (is_updating.load()) return;

  const std::vector<PortInfo> ports = serial_.list();
  const auto& table = rules();
  std::vector<const PortInfo*> candidates(table.size(), nullptr);
  for (std::size_t r = 0; r < table.size(); ++r) {
    for (const auto& p : ports) {
      if (!p.vid || !p.pid) continue;  // not a USB device: never a VKT-N
      if (table[r].vid != nullptr && *p.vid != table[r].vid) continue;
      if (*p.pid != table[r].pid) continue;
      candidates[r] = &p;
      break;
    }
  }

  bool any = false;
  for (std::size_t r = 0; r < table.size(); ++r) {
    const PortInfo* c = candidates[r];
    if (c == nullptr) continue;
    any = true;
    if (detected_port.get() == c->path) continue;
    const Rule& rule = table[r];
    detected_port.set(c->path);
    detected_pid.set(c->pid);
    vktnlite.store(rule.lite);
    log_(rule.line);
    emit_("device-found", {c->path, rule.mode});
    if (rule.skipmode >= 0) skipmode.store(rule.skipmode);
    if (rule.touch && !touch_1200(c->path)) {
      log_("❌ Erreur : impossible de passer en Boot Mode automatiquement");
    }
  }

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
    emit_("device-lost", {});
  }
}

}  // namespace orvane
