#include "headless/bus.h"

#include <array>

#include "device/device_watcher.h"

namespace orvane {
namespace {

struct IdRule {
  const char* vid;  // nullptr: any vendor
  const char* pid;
  const char* mode;
  bool lite;
};

// The watcher's order: the first rule a port matches gives its mode.
constexpr std::array<IdRule, 5> RULES{{
    {ORVANE_VENDOR_ID, ORVANE_PRODUCT_ID, "normal", false},
    {ADA_VENDOR_ID, ADA_PRODUCT_ID, "stuck", false},
    {nullptr, BOOT_PRODUCT_ID, "boot", false},
    {ORVANE_VENDOR_ID, ORVANE_LITE_ID, "normal", true},
    {ORVANE_VENDOR_ID, ORVANE_BOOT_LITE_ID, "boot", true},
}};

}  // namespace

std::optional<BusDevice> classify_port(const PortInfo& port) {
  if (!port.vid || !port.pid) return std::nullopt;  // not a USB device: never ours
  for (const auto& r : RULES) {
    if (r.vid != nullptr && *port.vid != r.vid) continue;
    if (*port.pid != r.pid) continue;
    return BusDevice{port.path, r.mode, r.lite, *port.vid, *port.pid};
  }
  return std::nullopt;
}

std::vector<BusDevice> bus_devices(const std::vector<PortInfo>& ports) {
  std::vector<BusDevice> out;
  for (const auto& p : ports)
    if (auto d = classify_port(p)) out.push_back(std::move(*d));
  return out;
}

}  // namespace orvane
