#pragma once
// Finding the device again while it re-enumerates under its three USB identities (bootloader,
// passthrough, application), the 1200-baud touch that sends the SAMD into its bootloader, and
// the logged pause the whole engine uses.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "platform/platform_info.h"
#include "platform/serial_port.h"
#include "platform/step_context.h"
#include "protocol/boot_touch.h"
#include "protocol/usb_ids.h"

namespace orvane {

// A USB identity to wait for (protocol/usb_ids.h).
using PortTarget = UsbId;
using PortTargets = std::vector<PortTarget>;

// The SAMD bootloader: the generic one of any vendor, and the Lite device's.
inline const PortTargets BOOT_TARGETS = {USB_BOOTLOADER.id, USB_BOOTLOADER_LITE.id};
// The device's application: standard and Lite.
inline const PortTargets APP_TARGETS = {USB_APPLICATION.id, USB_APPLICATION_LITE.id};
// The passthrough image: on Windows it keeps the application's ids.
const PortTargets& passthru_targets(Os os);
// The passthrough targets of the machine this process runs on.
const PortTargets& passthru_targets();

// True when the port has USB ids and matches the target / any target of the list.
bool port_matches(const PortInfo& port, const PortTarget& target);
bool port_matches(const PortInfo& port, const PortTargets& targets);

// Sleeps for the given time; the engine's pauses go through one so tests can make them instant.
using SleepFn = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds d);

inline constexpr std::chrono::milliseconds DOT_STEP{500};
inline constexpr std::chrono::milliseconds PORT_WAIT_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds PORT_POLL{250};

// Pauses for the largest multiple of 500 ms within `ms`, logging "[WAIT] Waiting" with one to
// three dots every 500 ms. Shorter than 500 ms: no pause, no line.
void sleep_with_dots(std::chrono::milliseconds ms, const LogFn& log,
                     const SleepFn& sleep = real_sleep);

// The path of the first listed port matching `targets`, or nothing once `timeout` ran out.
// Logs a "[WAIT]" line every fourth miss; never throws for a missing port. A failed listing
// counts as a miss (logged once per run of failures).
std::optional<std::string> wait_for_port(const SerialLayer& layer, const PortTargets& targets,
                                         const LogFn& log,
                                         std::chrono::milliseconds timeout = PORT_WAIT_TIMEOUT,
                                         std::chrono::milliseconds poll = PORT_POLL);

// The port of the device found again under `targets` (a new identity, so a new port); throws
// "[WAIT] <label> port not found after re-enumeration".
std::string resolve_port(const StepContext& io, const PortTargets& targets, const LogFn& log,
                         const std::string& label,
                         std::chrono::milliseconds timeout = PORT_WAIT_TIMEOUT,
                         std::chrono::milliseconds poll = PORT_POLL);

struct BootTiming {
  std::chrono::milliseconds hold = BOOT_TOUCH_HOLD;  // port held open at 1200 baud
  std::chrono::milliseconds timeout = PORT_WAIT_TIMEOUT;
  std::chrono::milliseconds poll = PORT_POLL;
};

// Touches `port_path` at 1200 baud and returns the bootloader's port once it is listed. When the
// listing no longer shows `port_path` (the device left the bus, after a failed attempt), the
// device is first found again under any of its identities: in its bootloader, that port is
// returned untouched; otherwise the port it came back on is touched. Throws "[BOOT] ..." when the
// touch fails or no device or bootloader port shows up.
std::string trigger_bootloader(const StepContext& io, const std::string& port_path,
                               const LogFn& log, const BootTiming& timing = {});

}  // namespace orvane
