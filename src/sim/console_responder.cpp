/*
 * Answers the simulated device's console lines from one identity record guarded by one mutex.
 * Identification replies with an echo line and the pipe-separated line built by vktn_line. "$N"
 * and "$S" rewrite the record, so later identification lines report the new name or serial number.
 */
#include "sim/console_responder.h"

namespace orvane {

std::string vktn_line(const std::string& device_id, const std::string& name,
                      const std::string& firmware, bool lite) {
  // Field order is fixed: serial number at 0, name at 1, firmware at 4, the placeholder WiFi words
  // at 6 and 7, and the last field 2 for a lite device, 1 otherwise.
  const std::vector<std::string> fields = {device_id,
                                           name,
                                           "WIFI",
                                           "0.0.0.0",
                                           firmware,
                                           "1",
                                           SIM_WIFI_SSID,
                                           SIM_WIFI_PASSWORD,
                                           "STWF",
                                           "192.168.10.99",
                                           "255.255.255.0",
                                           "192.168.10.1",
                                           "0",
                                           "0",
                                           "0",
                                           "0",
                                           lite ? "2" : "1"};
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '|';
    line += fields[i];
  }
  return line;
}

std::vector<std::string> ConsoleResponder::answer(const std::string& line) {
  std::lock_guard lk(m_);
  const auto& id = identity_;
  if (line == "#?") {
    return {"[HW SERIAL]:#?", vktn_line(id.device_id, id.name, id.firmware, id.lite)};
  }
  // A lite identity leaves both version queries unanswered.
  if (line == "WIV" && !id.lite) return {"WIFI-V:" + id.wifi_version + "|"};
  if (line == "BLV" && !id.lite) return {"BLE-V:" + id.ble_version + "|"};
  // rfind at 0 tests for the prefix, and the rest of the line becomes the value, so a bare "$N"
  // sets an empty name.
  if (line.rfind("$N", 0) == 0) {
    identity_.name = line.substr(2);
    return {"new nameble=" + line.substr(2)};
  }
  if (line.rfind("$S", 0) == 0) {
    identity_.device_id = line.substr(2);
    return {"new namestring=" + line.substr(2)};
  }
  return {};
}

ConsoleIdentity ConsoleResponder::identity() const {
  std::lock_guard lk(m_);
  return identity_;
}

void ConsoleResponder::set_firmware(const std::string& version) {
  std::lock_guard lk(m_);
  identity_.firmware = version;
}

void ConsoleResponder::set_name(const std::string& name) {
  std::lock_guard lk(m_);
  identity_.name = name;
}

}  // namespace orvane
