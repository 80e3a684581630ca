// The line handler and the update verdict of an identification session.

#include "device/identifier_impl.h"
#include "firmware/firmware.h"
#include "protocol/identification_line.h"

namespace orvane {
namespace {

// The longest run of digits and dots right after `prefix`.
std::string version_after(const std::string& line, std::string_view prefix) {
  std::size_t end = prefix.size();
  while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) {
    ++end;
  }
  return line.substr(prefix.size(), end - prefix.size());
}

}  // namespace

void Identifier::Impl::handle_line(const std::shared_ptr<IdSession>& s, const std::string& line) {
  const auto ident = parse_identification_line(line);
  if (ident && !s->got_reply.load()) {
    s->got_reply.store(true);
    // Only the serial number, name, firmware and edition are read; the WiFi network and
    // password stay in the line.
    const std::string& id = ident->id;
    const std::string& name = ident->name;
    const std::string& fw = ident->firmware;
    s->device_id.set(id);
    s->firmware.set(fw);
    set_identity(id, name);
    log("[INFO] ID: " + id + ", Name: " + name + ", Firmware Version: " + fw);
    if (ident->lite) {
      watcher.vktnlite.store(true);
      log("[INFO] VKT-N mini Lite");
      watcher.skipmode.store(2);
    }
    if (check_online) {
      check_online(id, name, fw, watcher.detected_pid.get(), watcher.vktnlite.load());
    }
    emit(Event::DeviceInfo, {Json{{"id", id}, {"name", name}, {"version", fw}}});
    // An unreadable firmware field fails here: no poll and no verdict for this session.
    if (compare_versions(fw, MODULE_POLL_MIN_VERSION) >= 0 && !watcher.vktnlite.load()) {
      spawn([this, s] { module_poll(s, /*wifi=*/true); });
      spawn([this, s] { module_poll(s, /*wifi=*/false); });
    } else {
      if (is_stuck_sn(id)) {
        log("[WARNING] Device possibly in stuck mode.");
        emit(Event::DeviceFound, {s->port_path, "stuck"});
      }
      watcher.skipmode.store(0);
      if (watcher.vktnlite.load()) watcher.skipmode.store(2);
      emit(Event::DeviceReady, {});
    }
  } else if (line.starts_with("WIFI-V:") && !s->got_wifi.load()) {
    const std::string v = version_after(line, "WIFI-V:");
    if (!v.empty()) {
      s->got_wifi.store(true);
      if (v == WIFI_CURRENT_VERSION) watcher.skipmode.store(1);
      log("[INFO] WiFi version: " + v);
      emit(Event::DeviceInfoWifi, {v});
    }
  } else if (line.starts_with("BLE-V:") && !s->got_ble.load()) {
    const std::string v = version_after(line, "BLE-V:");
    if (!v.empty()) {
      s->got_ble.store(true);
      log("[INFO] BLE version: " + v);
      emit(Event::DeviceInfoBle, {v});
    } else if (line.starts_with("BLE-V:---") && !watcher.vktnlite.load()) {
      s->ble_unreadable.store(true);
      s->got_ble.store(true);
      log("[INFO] BLE version: ?");
      emit(Event::DeviceInfoBle, {"?"});
    }
  }
  maybe_finish(*s);
}

void Identifier::Impl::maybe_finish(IdSession& s) {
  {
    std::lock_guard lk(decision_m);
    if (s.finished) return;
    const bool modules = (s.got_wifi.load() && s.got_ble.load()) || watcher.vktnlite.load();
    if (!(s.got_reply.load() && modules)) return;
    s.finished = true;
  }

  const std::string id = s.device_id.get();
  if (is_stuck_sn(id)) {
    emit(Event::DeviceFound, {s.port_path, "stuck"});
    watcher.skipmode.store(0);
    if (watcher.vktnlite.load()) watcher.skipmode.store(2);
  } else {
    const std::string fw = s.firmware.get();
    const std::string image = firmware_path ? firmware_path() : "";
    const std::string target = version_from_filename(image);
    const int cmp = compare_versions(target, fw);
    if (image.empty()) {
      // Without a target the device is neither up to date nor older: what it needs is told by
      // the firmware, once it can be obtained (Start Update then refuses for the missing files).
      log("[WARN] ⚠️ No firmware to compare with (none on disk, none downloaded): whether v" +
          fw + " is up to date is unknown");
      emit(Event::DeviceReady, {});
    } else if (cmp > 0) {
      log("[INFO] 🔄 UPDATE NEEDED! From v" + fw + " to v" + target + " 🔄");
      emit(Event::DeviceReady, {});
    } else if (s.ble_unreadable.load()) {
      log("[WARN] ⚠️ BLE version unreadable — a factory reset is required to recover");
      emit(Event::DeviceReadyFactoryReset, {});
    } else if (cmp < 0) {
      log("[INFO] ⬇️ Downgrade selected: device v" + fw + " → target v" + target);
      emit(Event::DeviceDowngrade, {});
    } else {
      log("[INFO] ✅ Device is up to date with v" + fw + " ✅");
      emit(Event::DeviceAlreadyUpToDate, {});
      watcher.skipmode.store(0);
    }
    if (watcher.vktnlite.load()) watcher.skipmode.store(2);
  }
  // On the reader thread: the close neither cancels the read nor waits for the reader.
  close(s, false);
}

}  // namespace orvane
