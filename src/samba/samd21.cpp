/*
 * Carries out the flash work on a SAMD21G18 through a SambaClient: it checks images before
 * writing, identifies the chip, reads its lock, security and user-row settings, checksums the
 * bootloader, and erases, writes and verifies the application area. Every operation that the
 * monitor's X, Y or Z extension can do checks the client's extensions() flags first, and falls
 * back to NVM controller register sequences when the flag is off. The register path relies on
 * wait_ready, which polls INTFLAG between commands. Write and verify both walk the image from
 * APP_BASE in CHUNK_SIZE pieces and report progress in pages.
 */
#include "samba/samd21.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace orvane::samba {

namespace {

// identify compares this with the part number in CPUID bits 15:4.
constexpr std::uint32_t CPUID_PART_M0PLUS = 0xC60;
constexpr std::uint32_t INTFLAG_READY = 1u << 0;
constexpr std::uint32_t INTFLAG_ERROR = 1u << 1;
// write sets this before the register path, so that stores into the page buffer wait for
// write_page_registers' WP command.
constexpr std::uint32_t CTRLB_MANW = 1u << 7;
constexpr std::uint16_t STATUS_SB = 1u << 8;
constexpr std::uint16_t STATUS_ERRORS = 0x1E;  // PROGE, LOCKE, NVME and LOAD
// A row erase or a page write takes milliseconds.
constexpr std::chrono::milliseconds NVM_BUSY_LIMIT{1000};

// Eight zero-padded lowercase digits, e.g. 0x2000 gives "00002000"; the buffer leaves room for the
// terminator.
std::string hex8(std::uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Assembles a little-endian word, e.g. bytes 01 02 03 04 give 0x04030201; the caller keeps at+3
// inside the span.
std::uint32_t word_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The image bytes of [off, off+len) padded with erased bytes to whole pages.
std::vector<std::uint8_t> padded(std::span<const std::uint8_t> image, std::size_t off,
                                 std::size_t len) {
  std::vector<std::uint8_t> out(image.begin() + static_cast<std::ptrdiff_t>(off),
                                image.begin() + static_cast<std::ptrdiff_t>(off + len));
  // 0xFF is the erased value. For example, len 100 gives pages_for(100) = 2, so 28 bytes of 0xFF
  // fill out 128.
  out.resize(pages_for(len) * PAGE_SIZE, 0xFF);
  return out;
}

}  // namespace

// Returns the first failing check in order: empty, then larger than MAX_IMAGE_SIZE (0x3E000
// bytes), then a low reset vector. Images shorter than 8 bytes skip the vector check.
std::optional<std::string> image_problem(std::span<const std::uint8_t> image) {
  if (image.empty()) return "the image is empty";
  if (image.size() > MAX_IMAGE_SIZE) {
    return "the image has " + std::to_string(image.size()) + " bytes, more than the " +
           std::to_string(MAX_IMAGE_SIZE) + " bytes from 0x2000 to the end of flash";
  }
  if (image.size() >= 8) {
    // The second word of a Cortex-M vector table is the reset handler's address. For example,
    // 0x000004C1 is refused, while 0x00002101 passes.
    const std::uint32_t reset = word_at(image, 4);
    if (reset < APP_BASE) {
      return "the image's reset vector 0x" + hex8(reset) +
             " lies below 0x2000 (an image linked for address 0, or with a bootloader in it)";
    }
  }
  return std::nullopt;
}

// Throws at the first mismatch, so DSU.DID is read only from a Cortex-M0+. It returns the whole
// DID, including the die and revision bits that DID_MASK ignores.
std::uint32_t Samd21::identify() {
  const std::uint32_t cpuid = c_.read_word(CPUID);
  if (((cpuid >> 4) & 0xFFF) != CPUID_PART_M0PLUS) {
    throw SambaError("Device unsupported: CPUID 0x" + hex8(cpuid) + " is not a Cortex-M0+");
  }
  const std::uint32_t did = c_.read_word(DSU_DID);
  if ((did & DID_MASK) != SAMD21G18A_DID) {
    throw SambaError("Device unsupported: DID 0x" + hex8(did) + " is not a SAMD21G18A");
  }
  return did;
}

ChipInfo Samd21::info() {
  ChipInfo i;
  i.did = identify();
  i.lock = c_.read_half(NVMCTRL_LOCK);
  i.security = (c_.read_half(NVMCTRL_STATUS) & STATUS_SB) != 0;
  const std::uint32_t fuses = c_.read_word(USER_ROW);
  // bod is user-row bit 14. bor is true only when the two-bit field at bits 16:15 is exactly 1.
  i.bod = (fuses >> 14) & 1;
  i.bor = ((fuses >> 15) & 3) == 1;  // BOD33 action: reset
  return i;
}

std::uint16_t Samd21::bootloader_checksum() {
  // Both paths give CRC-16/XMODEM of bytes 0 to 0x1FFF. Without Z, the 8 KB are read back and
  // checksummed here.
  if (c_.extensions().checksum) return c_.checksum(0, APP_BASE);
  return crc16(c_.read_memory(0, APP_BASE));
}

void Samd21::wait_ready() {
  // This limit counts from the call, on top of each read's own limit in the client. The loop polls
  // without pausing.
  const auto deadline = std::chrono::steady_clock::now() + NVM_BUSY_LIMIT;
  for (;;) {
    const std::uint32_t flags = c_.read_byte(NVMCTRL_INTFLAG);
    if (flags & INTFLAG_ERROR) {
      // The command was refused (a locked region, ...). The flash keeps what it had, which the
      // verify reports; clear the flags so the next command starts clean.
      c_.write_word(NVMCTRL_INTFLAG, INTFLAG_ERROR);
      c_.write_word(NVMCTRL_STATUS, STATUS_ERRORS);
    }
    // READY is checked after the error handling, so a failed command that leaves READY set returns
    // normally.
    if (flags & INTFLAG_READY) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw SambaError("the NVM controller stayed busy");
    }
  }
}

void Samd21::erase_application() {
  if (c_.extensions().erase) {
    c_.erase_from(APP_BASE);
    return;
  }
  // Waits first so that no earlier command is still running. Then the loop erases 992 rows, from
  // 0x2000 to 0x3FF00, waiting after each; row 0x2000 is written as ADDR 0x1000.
  wait_ready();
  for (std::uint32_t row = APP_BASE; row < FLASH_SIZE; row += ROW_SIZE) {
    c_.write_word(NVMCTRL_ADDR, row / 2);  // ADDR counts half-words
    c_.write_word(NVMCTRL_CTRLA, NVM_KEY | NVM_ER);
    wait_ready();
  }
}

// The order matters: PBC empties the page buffer, sixteen word stores fill it, then ADDR is set
// before WP, because the client's guard judges ER and WP by the ADDR it last wrote. page must hold
// PAGE_SIZE bytes, which padded ensures.
void Samd21::write_page_registers(std::uint32_t addr, std::span<const std::uint8_t> page) {
  c_.write_word(NVMCTRL_CTRLA, NVM_KEY | NVM_PBC);
  for (std::uint32_t i = 0; i < PAGE_SIZE; i += 4) c_.write_word(addr + i, word_at(page, i));
  c_.write_word(NVMCTRL_ADDR, addr / 2);
  c_.write_word(NVMCTRL_CTRLA, NVM_KEY | NVM_WP);
  wait_ready();
}

void Samd21::write(std::span<const std::uint8_t> image, const Progress& progress) {
  // For example, a 5000-byte image gives 79 pages.
  const std::uint32_t total = pages_for(image.size());
  if (!c_.extensions().program) {
    // Manual page writes: the page buffer is committed by the write-page command only.
    const std::uint32_t ctrlb = c_.read_word(NVMCTRL_CTRLB);
    // Sets only MANW and keeps the other CTRLB bits; the write is skipped when MANW is already
    // set.
    if (!(ctrlb & CTRLB_MANW)) c_.write_word(NVMCTRL_CTRLB, ctrlb | CTRLB_MANW);
    wait_ready();
  }
  for (std::size_t off = 0; off < image.size(); off += CHUNK_SIZE) {
    progress(static_cast<std::uint32_t>(off / PAGE_SIZE), total);
    // For a 5000-byte image, the chunks are 4096 bytes at offset 0 and 904 bytes at 4096 (padded
    // to 960), with progress calls of 0 and then 64.
    const std::size_t len = std::min<std::size_t>(CHUNK_SIZE, image.size() - off);
    const auto data = padded(image, off, len);
    const auto dst = APP_BASE + static_cast<std::uint32_t>(off);
    if (c_.extensions().program) {
      // The SRAM source is set again for every chunk before Y programs the padded length at dst.
      c_.write_memory(SRAM_BUFFER, data);
      c_.set_program_source(SRAM_BUFFER);
      c_.program_from_source(dst, static_cast<std::uint32_t>(data.size()));
    } else {
      for (std::uint32_t p = 0; p < data.size(); p += PAGE_SIZE) {
        write_page_registers(dst + p, std::span(data).subspan(p, PAGE_SIZE));
      }
    }
  }
  progress(total, total);
}

VerifyResult Samd21::verify(std::span<const std::uint8_t> image, const Progress& progress) {
  const std::uint32_t total = pages_for(image.size());
  VerifyResult r;
  for (std::size_t off = 0; off < image.size(); off += CHUNK_SIZE) {
    progress(static_cast<std::uint32_t>(off / PAGE_SIZE), total);
    // Uses the unpadded length, so the 0xFF padding is never compared.
    const auto len =
        static_cast<std::uint32_t>(std::min<std::size_t>(CHUNK_SIZE, image.size() - off));
    const auto want = image.subspan(off, len);
    const auto addr = APP_BASE + static_cast<std::uint32_t>(off);
    // Each range's checksum starts afresh; a mismatch is read back to count what differs.
    if (c_.extensions().checksum && c_.checksum(addr, len) == crc16(want)) continue;
    const auto got = c_.read_memory(addr, len);
    // Compares page by page. min trims the last, partial page, and a page counts as bad when any
    // of its bytes differs.
    for (std::uint32_t p = 0; p < len; p += PAGE_SIZE) {
      std::uint32_t bad = 0;
      for (std::uint32_t i = p; i < std::min(len, p + PAGE_SIZE); ++i) bad += got[i] != want[i];
      r.byte_errors += bad;
      r.page_errors += bad > 0;
    }
  }
  progress(total, total);
  return r;
}

}  // namespace orvane::samba
