#pragma once
// The SAMD21G18's flash as the updater rewrites it: the application area from 0x2000 to the end
// of flash, erased, written and verified through the monitor's extensions where it offers them
// and through the NVM controller's registers where it does not. Nothing below 0x2000 (the
// bootloader) is ever addressed by a changing request.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "samba/samba_client.h"

namespace orvane::samba {

// The largest image: 0x2000 to the end of flash.
inline constexpr std::uint32_t MAX_IMAGE_SIZE = FLASH_SIZE - APP_BASE;
inline constexpr std::uint32_t SAMD21G18A_DID = 0x10010005;
// DSU.DID bits compared: processor, family, series and device; die and revision vary.
inline constexpr std::uint32_t DID_MASK = 0xFFFF00FF;
// Where image data waits in SRAM before it is programmed, and how much at a time.
inline constexpr std::uint32_t SRAM_BUFFER = 0x20004034;
inline constexpr std::uint32_t CHUNK_SIZE = 4096;

// Why `image` cannot be written at 0x2000, or nothing: empty, larger than the application area,
// or linked below 0x2000 (its reset vector points into the bootloader: an image for address 0,
// or one with a bootloader merged in).
std::optional<std::string> image_problem(std::span<const std::uint8_t> image);

// Pages of `size` bytes, the last one partial.
inline std::uint32_t pages_for(std::size_t size) {
  return static_cast<std::uint32_t>((size + PAGE_SIZE - 1) / PAGE_SIZE);
}

struct ChipInfo {
  std::uint32_t did = 0;
  std::uint16_t lock = 0xFFFF;  // one bit per 16 KB region, 1 = unlocked
  bool security = false;
  bool bod = false;
  bool bor = false;
};

struct VerifyResult {
  std::uint32_t page_errors = 0;
  std::uint32_t byte_errors = 0;
  bool ok() const { return byte_errors == 0; }
};

// Pages done of the total, called as the work goes on (first with 0, last with the total).
using Progress = std::function<void(std::uint32_t done, std::uint32_t total)>;

class Samd21 {
 public:
  explicit Samd21(SambaClient& client) : c_(client) {}

  // Checks that a Cortex-M0+ SAMD21G18 answers; throws SambaError otherwise.
  std::uint32_t identify();
  ChipInfo info();
  // CRC-16 of the bootloader region, to prove it unchanged after the run.
  std::uint16_t bootloader_checksum();
  void erase_application();
  void write(std::span<const std::uint8_t> image, const Progress& progress);
  // Compares the flash from 0x2000 with the image's bytes (not the padding of its last page).
  VerifyResult verify(std::span<const std::uint8_t> image, const Progress& progress);

 private:
  void wait_ready();
  void write_page_registers(std::uint32_t addr, std::span<const std::uint8_t> page);

  SambaClient& c_;
};

}  // namespace orvane::samba
