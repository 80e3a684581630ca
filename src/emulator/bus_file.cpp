/*
 * Writes the port listing as indented JSON and swaps it in by renaming a temporary file. The JSON
 * is an object holding an optional life_lock name and a ports array. Each entry carries the path
 * and only those optional fields the port has.
 */
#include "emulator/bus_file.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane::emu {

void write_bus_file(const std::filesystem::path& file, const std::vector<PortInfo>& ports,
                    const std::filesystem::path& life_lock) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : ports) {
    nlohmann::ordered_json entry;
    entry["path"] = p.path;
    if (p.vid) entry["vid"] = *p.vid;
    if (p.pid) entry["pid"] = *p.pid;
    if (p.serial_number) entry["serial"] = *p.serial_number;
    if (p.description) entry["description"] = *p.description;
    if (p.location) entry["location"] = *p.location;
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc;
  // Only the file name is stored, since the lock lives beside the bus file.
  if (!life_lock.empty()) doc["life_lock"] = life_lock.filename().string();
  doc["ports"] = std::move(list);

  static std::atomic<unsigned> counter{0};
  auto tmp = file;
  // The process id and an atomic per-process counter keep concurrent writers off one temporary
  // file.
  tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << '\n';
    out.flush();
    // This is checked after the flush, so a failed write throws before any rename.
    if (!out) throw std::runtime_error("cannot write bus file " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    // The temporary file is removed before throwing.
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("cannot replace bus file " + file.string() + ": " + ec.message());
  }
}

}  // namespace orvane::emu
