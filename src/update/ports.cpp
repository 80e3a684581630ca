/*
 * Finds the device's serial ports by USB identity and drives the SAMD into its bootloader.
 * wait_for_listed polls the serial layer's listing until a port matches the targets or the
 * deadline passes. wait_for_port turns that into a path, and resolve_port turns it into a path or
 * an exception. trigger_bootloader first asks still_listed whether the old path is still there;
 * when it is gone, it finds the device again under any identity. It then does the 1200-baud touch
 * and waits for a bootloader identity.
 */
#include "update/ports.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include "update/engine_hooks.h"

namespace orvane {

namespace {
using Clock = std::chrono::steady_clock;

// On Windows the passthrough image is waited for under the application's own ids; elsewhere only
// USB_STUCK's id is a target.
const PortTargets PASSTHRU_TARGETS_WINDOWS = APP_TARGETS;
const PortTargets PASSTHRU_TARGETS_OTHER = {USB_STUCK.id};
}  // namespace

const PortTargets& passthru_targets(Os os) {
  return os == Os::Windows ? PASSTHRU_TARGETS_WINDOWS : PASSTHRU_TARGETS_OTHER;
}

const PortTargets& passthru_targets() {
  return passthru_targets(host_info().os);
}

bool port_matches(const PortInfo& port, const PortTarget& target) {
  return usb_id_matches(port, target);
}

bool port_matches(const PortInfo& port, const PortTargets& targets) {
  for (const auto& t : targets) {
    if (port_matches(port, t)) return true;
  }
  return false;
}

// A zero or negative duration returns at once without calling sleep_for.
void real_sleep(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

void sleep_with_dots(std::chrono::milliseconds ms, const LogFn& log, const SleepFn& sleep) {
  std::string dots;
  // Only whole steps are slept: 1300 ms gives 2 steps, 1000 ms in all, and the remaining 300 ms is
  // dropped.
  const auto steps = ms / DOT_STEP;
  for (long long i = 0; i < steps; ++i) {
    sleep(DOT_STEP);
    dots += '.';
    // The dots cycle ".", "..", "...", and on the fourth step back to ".".
    if (dots.size() > 3) dots = ".";
    log("[WAIT] Waiting" + dots);
  }
}

namespace {

// The first listed port that matches `targets`, once there is one (see wait_for_port).
std::optional<PortInfo> wait_for_listed(const SerialLayer& layer, const PortTargets& targets,
                                        const LogFn& log, std::chrono::milliseconds timeout,
                                        std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + timeout;
  bool listing_failed = false;
  // The deadline is checked before each look, so a zero timeout makes no look at all and returns
  // nothing; a look that starts just before the deadline can still end up to one poll later.
  for (long long i = 0; Clock::now() < deadline; ++i) {
    // A listing that fails is a miss like any other: the port may be back at the next look.
    std::vector<PortInfo> ports;
    try {
      ports = layer.list();
      // Clearing the flag after a good listing lets a later run of failures log its own line, so a
      // flapping listing logs once per run of failures, not once in total.
      listing_failed = false;
    } catch (const std::exception& e) {
      if (!listing_failed)
        log(std::string("[WAIT] Port listing failed: ") + e.what() + " — still waiting");
      listing_failed = true;
    }
    for (const auto& port : ports) {
      if (port_matches(port, targets)) return port;
    }
    // Logs on the 1st, 5th, 9th… miss; (i / 4) % 3 + 1 gives one dot at i=0, two at i=4, three at
    // i=8, then one again at i=12.
    if (i % 4 == 0)
      log("[WAIT] Waiting" + std::string(static_cast<std::size_t>((i / 4) % 3 + 1), '.'));
    real_sleep(poll);
  }
  return std::nullopt;
}

// False only when the listing works and no longer shows `path`.
bool still_listed(const SerialLayer& layer, const std::string& path) {
  try {
    for (const auto& port : layer.list()) {
      if (port.path == path) return true;
    }
    return false;
  } catch (const std::exception&) {
    // When listing throws, the path counts as present, so trigger_bootloader touches it and the
    // touch's own error reports the trouble.
    return true;  // nothing to go by: the touch itself tells
  }
}

}  // namespace

std::optional<std::string> wait_for_port(const SerialLayer& layer, const PortTargets& targets,
                                         const LogFn& log, std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds poll) {
  auto found = wait_for_listed(layer, targets, log, timeout, poll);
  if (!found) return std::nullopt;
  return found->path;
}

std::string resolve_port(const StepContext& io, const PortTargets& targets, const LogFn& log,
                         const std::string& label, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds poll) {
  // The hook name depends only on the label: "passthrough" gets WAIT_PASSTHRU, and any other label
  // gets WAIT_APP.
  trigger_when(label == "passthrough" ? "WAIT_PASSTHRU" : "WAIT_APP");
  auto found = wait_for_port(io.serial, targets, log, timeout, poll);
  if (!found) throw std::runtime_error("[WAIT] " + label + " port not found after re-enumeration");
  return *found;
}

std::string trigger_bootloader(const StepContext& io, const std::string& port_path,
                               const LogFn& log, const BootTiming& timing) {
  log("[BOOT] Triggering bootloader...");
  std::string touched = port_path;
  // Re-discovery happens only when a working listing lacks port_path.
  if (!still_listed(io.serial, port_path)) {
    // The device left this path (a reset, a replug after a failed attempt) and comes back under
    // another one, possibly still in its bootloader: touching the old path could only fail.
    log("[BOOT] " + port_path + " is gone — looking for the device again...");
    // Every id in USB_IDENTITIES is a target, so the device is found in whichever mode it came
    // back.
    PortTargets any;
    for (const auto& identity : USB_IDENTITIES) any.push_back(identity.id);
    const auto found = wait_for_listed(io.serial, any, log, timing.timeout, timing.poll);
    if (!found) throw std::runtime_error("[BOOT] Device not found again after " + port_path);
    // A device that is already in its bootloader is returned untouched.
    if (port_matches(*found, BOOT_TARGETS)) {
      log("[BOOT] Bootloader port detected: " + found->path);
      return found->path;
    }
    log("[BOOT] Device found again at " + found->path);
    touched = found->path;
  }
  try {
    // The touch error is rewrapped with the path actually touched, which differs from port_path
    // after a re-discovery.
    touch_1200_baud(io.serial, touched, timing.hold);
  } catch (const std::exception& e) {
    throw std::runtime_error("[BOOT] Failed to open port " + touched + ": " + e.what());
  }
  log("[BOOT] Waiting for Bootloader...");
  trigger_when("WAIT_BOOT");
  // Waits with the same timeout and poll as the re-discovery, but only for the bootloader
  // identities.
  auto found = wait_for_port(io.serial, BOOT_TARGETS, log, timing.timeout, timing.poll);
  if (!found) throw std::runtime_error("[BOOT] Bootloader port not found after reset");
  log("[BOOT] Bootloader port detected: " + *found);
  return *found;
}

}  // namespace orvane
