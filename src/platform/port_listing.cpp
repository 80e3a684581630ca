// The machine's serial ports, or, with an emulated bus, the ports its small file lists: one open
// and one parse per call (and one lock probe, which tells a killed emulator's leftover file),
// cheap enough for the watcher's tick and the port waits.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/json_limits.h"
#include "platform/life_lock.h"
#include "platform/macos_rules.h"
#include "platform/platform_info.h"
#include "platform/serial_port.h"
#include "platform/system_ports.h"

namespace orvane {
namespace {

// True only for exactly four characters from 0-9 and a-f: "00a1" passes, while "00A1" and "0a1"
// fail.
bool is_id_text(const std::string& s) {
  if (s.size() != 4) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An absent or null key gives nullopt; any non-string value throws, and read_emulated_bus reports
// that as bad content.
std::optional<std::string> optional_text(const nlohmann::json& port, const char* key) {
  auto it = port.find(key);
  if (it == port.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

}  // namespace

std::vector<PortInfo> read_emulated_bus(const std::string& file) {
  std::error_code ec;
  // A file that is plainly absent lists no ports; when the existence check itself fails, the open
  // below decides.
  if (!std::filesystem::exists(file, ec) && !ec) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SerialError("emulated bus " + file + ": cannot read it");
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto doc = parse_json<nlohmann::json>(text.str());
    if (const auto lock = optional_text(doc, "life_lock")) {
      const std::filesystem::path name(*lock);
      // The lock must be a bare name beside the bus file: "sub/x" differs from its filename "x"
      // and is refused, as are "." and "..".
      if (name.empty() || name != name.filename() || name == "." || name == "..") {
        throw std::invalid_argument("\"life_lock\" is not a file name");
      }
      // The writer is gone, and the ports it listed with it.
      if (!life_lock_held(std::filesystem::path(file).parent_path() / name)) return {};
    }
    std::vector<PortInfo> ports;
    // A missing "ports" key or a non-text "path" throws from nlohmann, which ends up in the
    // bad-content branch below.
    for (const auto& port : doc.at("ports")) {
      PortInfo p;
      p.path = port.at("path").get<std::string>();
      if (p.path.empty()) throw std::invalid_argument("empty port path");
      p.vid = optional_text(port, "vid");
      p.pid = optional_text(port, "pid");
      for (const auto& id : {p.vid, p.pid}) {
        if (id && !is_id_text(*id)) {
          throw std::invalid_argument("USB id \"" + *id + "\" is not four lowercase hex digits");
        }
      }
      p.serial_number = optional_text(port, "serial");
      p.description = optional_text(port, "description");
      p.location = optional_text(port, "location");
      if (p.location && p.location->empty()) throw std::invalid_argument("empty location");
      ports.push_back(std::move(p));
    }
    return ports;
  } catch (const std::system_error& e) {
    throw SerialError("emulated bus " + file + ": " + e.what());
  } catch (const std::exception& e) {
    throw SerialError("emulated bus " + file + ": bad content: " + e.what());
  }
}

// Splits the list and concatenates each file's ports in order; empty pieces are skipped, so
// "a::b:" reads only a and b.
std::vector<PortInfo> read_emulated_buses(const std::string& files, char separator) {
  std::vector<PortInfo> ports;
  std::size_t start = 0;
  // The <= lets the last piece run to the end of the string; start then passes the size and the
  // loop stops.
  while (start <= files.size()) {
    auto end = files.find(separator, start);
    if (end == std::string::npos) end = files.size();
    if (end > start) {
      auto part = read_emulated_bus(files.substr(start, end - start));
      ports.insert(ports.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
    }
    start = end + 1;
  }
  return ports;
}

std::vector<PortInfo> list_real_serial_ports() {
  const char* bus = std::getenv(EMULATED_BUS_ENV);
  // A non-empty variable replaces the system list entirely; Windows separates with ';', since its
  // paths contain ':' after a drive letter.
  if (bus && *bus) return read_emulated_buses(bus, host_info().os == Os::Windows ? ';' : ':');
  // On macOS the system list is narrowed by callout_ports_only; emulated lists never are.
  if (host_info().os == Os::Mac) return callout_ports_only(list_system_ports());
  return list_system_ports();
}

}  // namespace orvane
