#pragma once
// The VKT-N's text console as the device answers it: identification ("#?"), module versions
// ("WIV", "BLV"), name and serial number ("$N", "$S"). Shared by the simulated device and the
// device emulator. Thread-safe: the answering thread and a controlling thread may use it at once.
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

// Placeholder words of the identification line's WiFi fields (network name, password).
inline constexpr const char* SIM_WIFI_SSID = "simnet";
inline constexpr const char* SIM_WIFI_PASSWORD = "simsecret";

// The 17-field identification line of a simulated device.
std::string vktn_line(const std::string& device_id, const std::string& name,
                      const std::string& firmware, bool lite);

struct ConsoleIdentity {
  std::string device_id;  // serial number, field 0
  std::string name;
  std::string firmware;
  std::string wifi_version;
  std::string ble_version;
  bool lite = false;
};

class ConsoleResponder {
 public:
  explicit ConsoleResponder(ConsoleIdentity identity) : identity_(std::move(identity)) {}

  // The lines (without their LF) that answer one received line, already trimmed; none for a
  // line the console does not know. "$N" and "$S" set the name and serial number reported
  // afterwards.
  std::vector<std::string> answer(const std::string& line);

  ConsoleIdentity identity() const;
  void set_firmware(const std::string& version);
  void set_name(const std::string& name);

 private:
  mutable std::mutex m_;
  ConsoleIdentity identity_;
};

}  // namespace orvane
