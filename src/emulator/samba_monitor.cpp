/*
 * Emulates a SAMD21 running its SAM-BA monitor: a flash model with a bootloader area and NVM
 * programming rules, plus a parser for the monitor's text commands. feed builds each command from
 * a letter, hex digits, an optional comma and a closing '#', and execute runs it. All memory
 * access goes through read/byte_at and write, which route by address to flash, SRAM, the user row,
 * NVM controller registers or fixed id values. Stores to flash addresses only fill page_buffer_.
 * Flash changes when the host issues a write-page command through NVMCTRL CTRLA, or when automatic
 * page write triggers.
 */
#include "emulator/samba_monitor.h"

#include <algorithm>
#include <cstdio>

namespace orvane::emu {
namespace {

constexpr std::uint32_t NVMCTRL = 0x41004000;
constexpr std::uint32_t NVMCTRL_END = NVMCTRL + 0x100;
constexpr std::uint32_t DSU_DID = 0x41002018;
constexpr std::uint32_t CPUID = 0xE000ED00;
constexpr std::uint32_t AIRCR = 0xE000ED0C;
constexpr std::uint32_t USER_ROW = 0x00804000;
constexpr std::uint32_t USER_ROW_END = USER_ROW + 0x100;
// The four words that byte_at answers with a made-up serial number.
constexpr std::uint32_t SERIAL_WORDS[] = {0x0080A00C, 0x0080A040, 0x0080A044, 0x0080A048};

constexpr std::uint16_t STATUS_PROGE = 1u << 2;
constexpr std::uint8_t INTFLAG_ERROR = 1u << 1;
constexpr std::uint32_t CTRLB_MANW = 1u << 7;

constexpr const char* VERSION = "v2.0 [Arduino:XYZ] Dec  1 2026 12:00:00\n\r";
constexpr const char* PLAIN_VERSION = "v1.1 Dec  1 2026 12:00:00\n\r";

// The bootloader's own first words: its initial stack pointer and reset handler.
constexpr std::uint32_t BOOT_SP = 0x20007FFC;
constexpr std::uint32_t BOOT_RESET = 0x000001C5;

// Returns -1 for any byte that is not a hex digit, which feed uses to tell numbers apart from
// command letters.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Works MSB first: each byte is XORed into the high byte, then shifted eight times with polynomial
// 0x1021. The standard check input "123456789" gives 0x31C3.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

SamdFlash::SamdFlash() : mem_(SAMD_FLASH_SIZE, 0xFF) {
  // The bootloader area is filled from bootloader_byte, so bootloader_intact can later compare
  // against the same function.
  for (std::uint32_t a = 0; a < SAMD_APP_BASE; ++a) mem_[a] = bootloader_byte(a);
}

std::uint8_t SamdFlash::bootloader_byte(std::uint32_t addr) {
  if (addr < 8) {
    // The first eight bytes are the two vector words, stored little-endian; for example, address 1
    // gives (0x20007FFC >> 8) & 0xFF = 0x7F.
    const std::uint32_t word = addr < 4 ? BOOT_SP : BOOT_RESET;
    return static_cast<std::uint8_t>(word >> (8 * (addr % 4)));
  }
  // Never 0xFF, so an erase shows as well as a write.
  return static_cast<std::uint8_t>((addr * 131u + (addr >> 8) * 7u + 0x3Du) % 0xFF);
}

bool SamdFlash::bootloader_intact() const {
  for (std::uint32_t a = 0; a < SAMD_APP_BASE; ++a) {
    if (mem_[a] != bootloader_byte(a)) return false;
  }
  return true;
}

void SamdFlash::erase_row(std::uint32_t addr) {
  if (addr >= SAMD_FLASH_SIZE) return;
  // Rounds down to the start of the row, so 0x2345 erases 0x2300 to 0x23FF.
  const std::uint32_t row = addr - addr % SAMD_ROW_SIZE;
  std::fill_n(mem_.begin() + row, SAMD_ROW_SIZE, 0xFF);
}

void SamdFlash::program(std::uint32_t addr, std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size() && addr + i < SAMD_FLASH_SIZE; ++i) {
    // AND models flash programming: a byte comes out as written only where its row was erased
    // first.
    mem_[addr + i] &= data[i];
  }
}

void SamdFlash::load_application(std::span<const std::uint8_t> image) {
  // Each row of the application area is erased first, so the AND in program leaves exactly the
  // image bytes.
  for (std::uint32_t a = SAMD_APP_BASE; a < SAMD_FLASH_SIZE; a += SAMD_ROW_SIZE) erase_row(a);
  program(SAMD_APP_BASE,
          image.subspan(0, std::min<std::size_t>(image.size(), SAMD_FLASH_SIZE - SAMD_APP_BASE)));
}

std::vector<std::uint8_t> SamdFlash::application() const {
  auto end = mem_.size();
  while (end > SAMD_APP_BASE && mem_[end - 1] == 0xFF) --end;
  return {mem_.begin() + SAMD_APP_BASE, mem_.begin() + static_cast<std::ptrdiff_t>(end)};
}

SambaMonitor::SambaMonitor(SamdFlash& flash, Send send, std::function<void()> reset,
                           std::function<bool()> gate)
    : flash_(flash),
      send_(std::move(send)),
      reset_(std::move(reset)),
      gate_(std::move(gate)),
      sram_(SAMD_SRAM_SIZE, 0),
      page_buffer_(SAMD_PAGE_SIZE, 0xFF) {}

void SambaMonitor::feed(std::string_view bytes) {
  for (char ch : bytes) {
    // Once a reset or gate halt has been requested, every remaining byte is ignored, including
    // those in later calls.
    if (reset_requested_) return;
    const auto b = static_cast<std::uint8_t>(ch);
    if (s_left_ > 0) {
      // Data of an S command lands in memory byte by byte.
      const std::uint32_t a = s_addr_++;
      --s_left_;
      if (a >= SAMD_SRAM_BASE && a - SAMD_SRAM_BASE < SAMD_SRAM_SIZE) sram_[a - SAMD_SRAM_BASE] = b;
      continue;
    }
    if (const int d = hex_digit(ch); d >= 0) {
      // Each digit shifts the running number left by four bits, so only the last eight digits
      // survive.
      value_ = (value_ << 4) | static_cast<std::uint32_t>(d);
    } else if (ch == ',') {
      // The comma moves the number into ptr_: "W20000000,12345678#" writes 0x12345678 to address
      // 0x20000000.
      ptr_ = value_;
      value_ = 0;
    } else if (ch == '#') {
      execute();
    } else if (b != 0xFF) {
      // Any other byte except 0xFF starts a new command and clears the number, but ptr_ keeps its
      // last value.
      cmd_ = ch;
      value_ = 0;
    }
  }
}

void SambaMonitor::reply(std::string_view bytes) {
  if (!silent_) send_(bytes);
}

void SambaMonitor::execute() {
  // The gate is asked before anything is counted; a false answer halts the monitor through the
  // same flag a reset sets.
  if (gate_ && !gate_()) {
    reset_requested_ = true;
    return;
  }
  ++commands_;
  char buf[32];
  // Without extensions, X, Y and Z still count in commands_ but do nothing and send no reply.
  if (!extensions_ && (cmd_ == 'X' || cmd_ == 'Y' || cmd_ == 'Z')) return;
  switch (cmd_) {
    case 'N':
      reply("\n\r");
      break;
    case 'T':
      reply("\n\r>");
      break;
    case 'V':
      reply(extensions_ ? VERSION : PLAIN_VERSION);
      break;
    case 'w':
    case 'h':
    case 'o': {
      const int width = cmd_ == 'w' ? 4 : cmd_ == 'h' ? 2 : 1;
      const std::uint32_t v = read(ptr_, width);
      std::string out;
      // Sends the value little-endian, low byte first.
      for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
      reply(out);
      break;
    }
    case 'W':
      write(ptr_, value_, 4);
      break;
    case 'H':
      write(ptr_, value_, 2);
      break;
    case 'O':
      write(ptr_, value_, 1);
      break;
    case 'S':
      // Only arms the raw-data phase; feed then stores the next value_ bytes from ptr_ onward.
      s_addr_ = ptr_;
      s_left_ = value_;
      break;
    case 'R': {
      std::string out;
      out.reserve(value_);
      for (std::uint32_t i = 0; i < value_; ++i) out += static_cast<char>(byte_at(ptr_ + i));
      reply(out);
      break;
    }
    case 'X':
      // Erases every row from the one holding value_ up to the end of flash, so a value below
      // SAMD_APP_BASE also erases the bootloader area.
      for (std::uint32_t a = value_ - value_ % SAMD_ROW_SIZE; a < SAMD_FLASH_SIZE;
           a += SAMD_ROW_SIZE) {
        flash_.erase_row(a);
      }
      reply("X\n\r");
      break;
    case 'Y':
      // A zero length only records the buffer address. A later Y with a length copies that many
      // bytes from the buffer to ptr_ straight into flash, bypassing the page buffer.
      if (value_ == 0) {
        y_buffer_ = ptr_;
      } else {
        std::vector<std::uint8_t> data;
        data.reserve(value_);
        for (std::uint32_t i = 0; i < value_; ++i) data.push_back(byte_at(y_buffer_ + i));
        flash_.program(ptr_, data);
      }
      reply("Y\n\r");
      break;
    case 'Z': {
      std::vector<std::uint8_t> data;
      data.reserve(value_);
      for (std::uint32_t i = 0; i < value_; ++i) data.push_back(byte_at(ptr_ + i));
      // The 16-bit CRC is printed as eight hex digits, so 0x31C3 becomes "Z000031C3#".
      std::snprintf(buf, sizeof buf, "Z%08X#\n\r", static_cast<unsigned>(crc16_xmodem(data)));
      reply(buf);
      break;
    }
    case 'G':
      run_applet(value_);  // no reply over USB
      break;
    default:
      break;  // unknown letters: no reply
  }
}

// No ARM code runs here, so an applet is recognised by its mailbox, the block that G points at:
// the stack pointer and the Thumb entry point the chip would load, then the word-copy applet's
// destination, source and word count. The copy is done as the applet's 32-bit stores would do
// it (into the NVM page buffer when the destination is flash); the host then commits the page
// with the NVM controller as usual.
void SambaMonitor::run_applet(std::uint32_t mailbox) {
  const auto in_sram = [](std::uint32_t a) {
    return a >= SAMD_SRAM_BASE && a - SAMD_SRAM_BASE < SAMD_SRAM_SIZE;
  };
  // The mailbox holds five words: stack pointer, entry, destination, source and word count.
  const std::uint32_t sp = read(mailbox, 4);
  const std::uint32_t entry = read(mailbox + 4, 4);
  const std::uint32_t dst = read(mailbox + 8, 4);
  const std::uint32_t src = read(mailbox + 12, 4);
  const std::uint32_t words = read(mailbox + 16, 4);
  // All 20 mailbox bytes must lie in SRAM. The entry needs the Thumb bit and must point into SRAM,
  // and the stack pointer may equal the top of SRAM. Both addresses must be word-aligned, and at
  // most 8192 words may be copied.
  const bool word_copy = in_sram(mailbox) && in_sram(mailbox + 19) && (entry & 1) &&
                         in_sram(entry - 1) && sp > SAMD_SRAM_BASE &&
                         sp <= SAMD_SRAM_BASE + SAMD_SRAM_SIZE && dst % 4 == 0 && src % 4 == 0 &&
                         words <= SAMD_SRAM_SIZE / 4;
  if (!word_copy) {
    if (note_) {
      char buf[128];
      std::snprintf(buf, sizeof buf,
                    "G%08X: not a word-copy applet (entry %08X, %u words), not run",
                    static_cast<unsigned>(mailbox), static_cast<unsigned>(entry),
                    static_cast<unsigned>(words));
      note_(buf);
    }
    return;
  }
  // Each word goes through write, so a flash destination fills the page buffer and may trigger
  // automatic page writes page by page.
  for (std::uint32_t i = 0; i < words; ++i) write(dst + 4 * i, read(src + 4 * i, 4), 4);
}

std::uint8_t SambaMonitor::byte_at(std::uint32_t addr) {
  // Flash reads see only committed contents, never the pending page buffer.
  if (addr < SAMD_FLASH_SIZE) return flash_.bytes()[addr];
  if (addr >= SAMD_SRAM_BASE && addr - SAMD_SRAM_BASE < SAMD_SRAM_SIZE) {
    return sram_[addr - SAMD_SRAM_BASE];
  }
  if (addr >= USER_ROW && addr < USER_ROW_END) {
    // Word 0: BOOTPROT 7 (no protection), BOD33 on; word 1 and the LOCK bytes all ones.
    static constexpr std::uint8_t word0[4] = {0xFF, 0xC7, 0xE0, 0xD8};
    static constexpr std::uint8_t word1[4] = {0x5D, 0xFC, 0xFF, 0xFF};
    const std::uint32_t off = addr - USER_ROW;
    if (off < 4) return word0[off];
    if (off < 8) return word1[off - 4];
    return 0xFF;
  }
  std::uint32_t reg = 0;
  // Registers are looked up by word, and the low address bits pick the byte lane: 0x41004019 reads
  // byte 1 of status_.
  const std::uint32_t base = addr & ~3u;
  if (base >= NVMCTRL && base < NVMCTRL_END) {
    switch (base - NVMCTRL) {
      case 0x04:
        reg = ctrlb_;
        break;
      case 0x08:
        reg = 0x00031000;  // 4096 pages of 64 bytes
        break;
      case 0x14:
        reg = intflag_;
        break;
      case 0x18:
        reg = status_;
        break;
      case 0x1C:
        reg = addr_;
        break;
      case 0x20:
        reg = 0xFFFF;  // every region unlocked
        break;
      default:
        break;
    }
  } else if (base == DSU_DID) {
    reg = SAMD21G18A_DID;
  } else if (base == CPUID) {
    reg = 0x410CC601;  // Cortex-M0+ r0p1
  } else if (base == AIRCR) {
    reg = 0xFA050000;
  } else {
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (base == SERIAL_WORDS[i]) reg = 0x4F524E00u + i;
    }
  }
  // Any address not matched above reads as zero.
  return static_cast<std::uint8_t>(reg >> (8 * (addr & 3u)));
}

std::uint32_t SambaMonitor::read(std::uint32_t addr, int width) {
  std::uint32_t v = 0;
  // Assembled byte by byte through byte_at, so a read may span two regions.
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(byte_at(addr + i)) << (8 * i);
  return v;
}

void SambaMonitor::write(std::uint32_t addr, std::uint32_t value, int width) {
  if (addr < SAMD_FLASH_SIZE) {
    // Only the offset within a page matters here; which page receives the data is decided when the
    // page is committed.
    write_page_buffer(addr, value, width);
  } else if (addr >= SAMD_SRAM_BASE && addr - SAMD_SRAM_BASE < SAMD_SRAM_SIZE) {
    // A store that runs past the end of SRAM is cut off at the end.
    for (int i = 0; i < width && addr - SAMD_SRAM_BASE + i < SAMD_SRAM_SIZE; ++i) {
      sram_[addr - SAMD_SRAM_BASE + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  } else if (addr >= NVMCTRL && addr < NVMCTRL_END) {
    switch (addr - NVMCTRL) {
      case 0x00:
        nvm_command(value);
        break;
      case 0x04:
        ctrlb_ = value;
        break;
      case 0x14:
        // Writing ones clears INTFLAG bits, but the ready bit always comes back set.
        intflag_ = static_cast<std::uint8_t>((intflag_ & ~value) | 0x01);
        break;
      case 0x18:
        // Writing ones clears the matching STATUS bits.
        status_ = static_cast<std::uint16_t>(status_ & ~value);
        break;
      case 0x1C:
        // ADDR holds a 22-bit halfword address.
        addr_ = value & 0x3FFFFF;
        break;
      default:
        break;
    }
  } else if (addr == AIRCR && (value >> 16) == 0x05FA && (value & 0x4)) {
    reset_requested_ = true;
    reset_();
  }
}

void SambaMonitor::nvm_command(std::uint32_t ctrla) {
  // The command key must sit in bits 8 to 15. A wrong key sets PROGE and the error flag and runs
  // nothing.
  if (((ctrla >> 8) & 0xFF) != 0xA5) {
    status_ |= STATUS_PROGE;
    intflag_ |= INTFLAG_ERROR;
    return;
  }
  // ADDR counts halfwords, so ADDR 0x1000 means byte 0x2000.
  const std::uint32_t byte_addr = addr_ * 2;
  switch (ctrla & 0x7F) {
    case 0x02:  // ER: erase row
      flash_.erase_row(byte_addr);
      break;
    case 0x04:  // WP: write page
      // Commits to the page that holds the address, so byte 0x2050 writes the page at 0x2040.
      commit_page_buffer(byte_addr - byte_addr % SAMD_PAGE_SIZE);
      break;
    case 0x44:  // PBC: page buffer clear
      std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
      page_buffer_dirty_ = false;
      break;
    default:
      break;  // user row, lock and security commands change nothing on this model
  }
}

void SambaMonitor::write_page_buffer(std::uint32_t addr, std::uint32_t value, int width) {
  // A byte-wide store is refused the same way as a bad command key.
  if (width == 1) {  // the page buffer takes 16- and 32-bit stores only
    status_ |= STATUS_PROGE;
    intflag_ |= INTFLAG_ERROR;
    return;
  }
  const std::uint32_t off = addr % SAMD_PAGE_SIZE;
  for (int i = 0; i < width && off + i < SAMD_PAGE_SIZE; ++i) {
    page_buffer_[off + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  page_buffer_dirty_ = true;
  // Records the store's halfword address, so a following write-page command without an ADDR write
  // targets this page.
  addr_ = addr / 2;
  // Automatic write happens only with MANW clear, when a store reaches the page end: a 4-byte
  // store at offset 60 ends at 64 and commits. ctrlb_ starts at 0x82 with MANW set, so the host
  // must clear MANW or send write-page commands.
  if (!(ctrlb_ & CTRLB_MANW) && off + static_cast<std::uint32_t>(width) >= SAMD_PAGE_SIZE) {
    commit_page_buffer(addr - off);
  }
}

void SambaMonitor::commit_page_buffer(std::uint32_t page_addr) {
  // A clean buffer programs nothing, but it is refilled with 0xFF either way.
  if (page_buffer_dirty_) flash_.program(page_addr, page_buffer_);
  std::fill(page_buffer_.begin(), page_buffer_.end(), 0xFF);
  page_buffer_dirty_ = false;
}

}  // namespace orvane::emu
