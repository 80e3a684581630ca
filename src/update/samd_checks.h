#pragma once
// The checks that run before bossac may erase the SAMD flash. The devices have no hardware
// protection of their bootloader: an image that is not an image, a bootloader that does not
// answer or a bossac build that writes below 0x2000 would leave a device that no longer starts.
// Every refusal throws before the erase, so the device stays recoverable.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/types.h"
#include "firmware/samd_image.h"
#include "platform/process_runner.h"
#include "platform/serial_port.h"
#include "platform/step_context.h"

namespace orvane {

// The only accepted flash base: the bootloader occupies 0x0 to 0x2000.
inline constexpr std::uint64_t EXPECTED_FLASH_ADDR = 0x2000;
inline constexpr std::chrono::milliseconds BOSSAC_INFO_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds BOSSAC_VERSION_TIMEOUT{5000};

// The flash base in a line of bossac's information output: "Address", blanks, a colon, blanks,
// then a number, hexadecimal with 0x and decimal otherwise, in any letter case and anywhere in
// the line. Found by plain search: the output is raw text from a tool.
std::optional<std::uint64_t> bossac_address(std::string_view line);

// The image check itself (firmware_looks_valid) lives with the firmware store, which applies
// it to downloads too.
// "<size> bytes sha256:<12 hex digits>", or "UNREADABLE (<error>)".
std::string firmware_fingerprint(const std::filesystem::path& path);
// "<path>=<vendor>:<product>, ..." of the listed ports, or "(none)".
std::string comport_snapshot(const SerialLayer& layer);
// The tool's "Version ..." line from its help text, asked once per program run.
std::string bossac_version(ProcessRunner& processes, const std::filesystem::path& tool,
                           std::chrono::milliseconds timeout = BOSSAC_VERSION_TIMEOUT);
// Forgets the cached version (tests only).
void reset_bossac_version_cache();

struct BossacInfo {
  bool answered = false;
  std::optional<std::uint64_t> flash_base;
};
// Read-only probe "bossac -p <port> -i". Never throws.
BossacInfo bossac_info(ProcessRunner& processes, const std::filesystem::path& tool,
                       const std::string& port_path, const std::string& label, const LogFn& log,
                       std::chrono::milliseconds timeout = BOSSAC_INFO_TIMEOUT);

struct SamdCheckOptions {
  std::chrono::milliseconds info_timeout = BOSSAC_INFO_TIMEOUT;
  std::chrono::milliseconds version_timeout = BOSSAC_VERSION_TIMEOUT;
};

// Context line, image check, bootloader probe and flash-base check, in that order. Throws
// "[<label>] ..." on the first refusal.
void run_pre_erase_checks(const StepContext& io, const std::filesystem::path& tool,
                          const std::string& port_path, const std::string& firmware_path,
                          const std::string& label, const LogFn& log,
                          const SamdCheckOptions& options = {});

// Lowercase hexadecimal without leading zeros ("2000", "0").
std::string hex_lower(std::uint64_t value);

}  // namespace orvane
