#pragma once
// The USB identities the device shows in its five modes.
#include <array>
#include <optional>
#include <string>

#include "platform/serial_port.h"

namespace orvane {

// Ids as the port layer writes them: four lowercase hexadecimal digits.
inline constexpr const char* ORVANE_VENDOR_ID = "a380";
inline constexpr const char* ORVANE_PRODUCT_ID = "f085";
inline constexpr const char* ORVANE_LITE_ID = "f086";
inline constexpr const char* ADA_VENDOR_ID = "239a";
inline constexpr const char* ADA_PRODUCT_ID = "800b";
inline constexpr const char* BOOT_PRODUCT_ID = "000b";
inline constexpr const char* ORVANE_BOOT_LITE_ID = "000c";

// One USB identity; no vendor matches any vendor.
struct UsbId {
  std::optional<std::string> vid;
  std::string pid;
};

// True when the port's product id is `id`'s, and so is its vendor id unless `id` takes any.
bool usb_id_matches(const PortInfo& port, const UsbId& id);

// An identity with the mode the watcher announces for it.
struct UsbIdentity {
  UsbId id;
  std::string mode;  // "normal", "stuck" or "boot"
  bool lite;
};

inline const UsbIdentity USB_APPLICATION{{ORVANE_VENDOR_ID, ORVANE_PRODUCT_ID}, "normal", false};
inline const UsbIdentity USB_APPLICATION_LITE{{ORVANE_VENDOR_ID, ORVANE_LITE_ID}, "normal", true};
// A device whose SAMD runs no application of ours; the passthrough image shows the same ids
// (except on Windows, where it keeps the application's).
inline const UsbIdentity USB_STUCK{{ADA_VENDOR_ID, ADA_PRODUCT_ID}, "stuck", false};
// The generic SAMD bootloader of any vendor, and the Lite device's own.
inline const UsbIdentity USB_BOOTLOADER{{std::nullopt, BOOT_PRODUCT_ID}, "boot", false};
inline const UsbIdentity USB_BOOTLOADER_LITE{{ORVANE_VENDOR_ID, ORVANE_BOOT_LITE_ID}, "boot", true};

// Every identity of the device.
inline const std::array<UsbIdentity, 5> USB_IDENTITIES = {
    USB_APPLICATION, USB_STUCK, USB_BOOTLOADER, USB_APPLICATION_LITE, USB_BOOTLOADER_LITE};

}  // namespace orvane
