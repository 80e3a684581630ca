#pragma once
// A SAM-BA monitor client in USB binary mode, over the program's serial layer: the monitor's
// commands with a time limit each, and the "[Arduino:XYZ]" extensions when the version offers
// them.
//
// Every request that could change the chip passes one guard first. It lets through only what
// rewriting the application area needs: SRAM stores, the NVM controller's erase-row, write-page
// and page-buffer-clear commands at or above APP_BASE, page-buffer stores at or above APP_BASE,
// the extensions' erase from exactly APP_BASE and their writes inside the application area, and
// the reset request. Anything else (the bootloader's flash, the user row, the lock and security
// commands, ...) is refused before a byte goes out.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/serial_port.h"

namespace orvane::samba {

// SAMD21G18: 256 KB of flash, the bootloader below 8 KB.
inline constexpr std::uint32_t FLASH_SIZE = 0x40000;
inline constexpr std::uint32_t APP_BASE = 0x2000;
inline constexpr std::uint32_t PAGE_SIZE = 64;
inline constexpr std::uint32_t ROW_SIZE = 256;
inline constexpr std::uint32_t SRAM_BASE = 0x20000000;
inline constexpr std::uint32_t SRAM_SIZE = 0x8000;

// Chip registers the client reads or writes.
inline constexpr std::uint32_t NVMCTRL_CTRLA = 0x41004000;
inline constexpr std::uint32_t NVMCTRL_CTRLB = 0x41004004;
inline constexpr std::uint32_t NVMCTRL_INTFLAG = 0x41004014;
inline constexpr std::uint32_t NVMCTRL_STATUS = 0x41004018;
inline constexpr std::uint32_t NVMCTRL_ADDR = 0x4100401C;
inline constexpr std::uint32_t NVMCTRL_LOCK = 0x41004020;
inline constexpr std::uint32_t DSU_DID = 0x41002018;
inline constexpr std::uint32_t CPUID = 0xE000ED00;
inline constexpr std::uint32_t AIRCR = 0xE000ED0C;
inline constexpr std::uint32_t AIRCR_RESET = 0x05FA0004;
inline constexpr std::uint32_t USER_ROW = 0x00804000;

// NVM controller commands, written to CTRLA with the key 0xA5 in bits 15:8.
inline constexpr std::uint32_t NVM_KEY = 0xA500;
inline constexpr std::uint32_t NVM_ER = 0x02;
inline constexpr std::uint32_t NVM_WP = 0x04;
inline constexpr std::uint32_t NVM_PBC = 0x44;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection), the checksum of the Z command.
std::uint16_t crc16(std::span<const std::uint8_t> data, std::uint16_t crc = 0);

// The monitor's "[Arduino:XYZ]" letters.
struct Extensions {
  bool erase = false;     // X: erase from an address to the end of flash
  bool program = false;   // Y: program flash from an SRAM buffer
  bool checksum = false;  // Z: CRC16 of a memory range
};
Extensions parse_extensions(std::string_view version);

// A failed exchange: a time limit ran out, the device went away or answered nonsense.
class SambaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A request the guard refused; nothing was sent.
class SambaRefused : public SambaError {
 public:
  using SambaError::SambaError;
};

using std::chrono::milliseconds;

// Longest wait for each kind of reply. A missed one fails the exchange.
struct SambaLimits {
  milliseconds settle{100};      // after opening, before the first command
  milliseconds handshake{1000};  // N#, per try
  int handshake_tries = 3;
  milliseconds reply{1000};     // V#, w, h, o
  milliseconds read{1000};      // R, plus 1 ms per KB asked
  milliseconds send{2000};      // all data of one S (the port's write limit)
  milliseconds program{5000};   // Y
  milliseconds checksum{5000};  // Z
  milliseconds erase{15000};    // X
  // Every limit multiplied by this (tests shorten them; never lengthened).
  void scale(double factor);
};

class SambaClient {
 public:
  SambaClient(std::unique_ptr<SerialPort> port, SambaLimits limits = {});
  ~SambaClient();
  SambaClient(const SambaClient&) = delete;
  SambaClient& operator=(const SambaClient&) = delete;

  // No exchange may end after this point (a whole run's limit); none when unset.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // Binary mode (N#, tried again on silence) and the version text (V#).
  void connect();
  const std::string& version() const { return version_; }
  const Extensions& extensions() const { return ext_; }

  std::uint32_t read_word(std::uint32_t addr);
  std::uint16_t read_half(std::uint32_t addr);
  std::uint8_t read_byte(std::uint32_t addr);
  void write_word(std::uint32_t addr, std::uint32_t value);
  // S: copies data to memory (SRAM only).
  void write_memory(std::uint32_t addr, std::span<const std::uint8_t> data);
  // R, in pieces whose length is never a multiple of 64 (some monitors' USB stacks lose those).
  std::vector<std::uint8_t> read_memory(std::uint32_t addr, std::uint32_t size);

  // The extensions. Each waits for the monitor's acknowledgement.
  void erase_from(std::uint32_t addr);                              // X
  void set_program_source(std::uint32_t sram_addr);                 // Y a,0
  void program_from_source(std::uint32_t dst, std::uint32_t size);  // Y d,n
  std::uint16_t checksum(std::uint32_t addr, std::uint32_t size);   // Z

  // Asks the chip to reset (AIRCR) and closes the port; the monitor answers nothing to it.
  void reset();
  void close();

 private:
  void guard(char cmd, std::uint32_t addr, std::uint32_t value) const;
  void send(char cmd, std::uint32_t addr, std::optional<std::uint32_t> value);
  void write_raw(std::string_view bytes);
  std::string read_exact(std::size_t n, milliseconds limit, const char* what);
  std::string read_line(milliseconds limit, const char* what);
  void expect(std::string_view reply, milliseconds limit, const char* what);
  std::chrono::steady_clock::time_point deadline_for(milliseconds limit) const;

  std::unique_ptr<SerialPort> port_;
  SambaLimits limits_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string version_;
  Extensions ext_;
  // NVMCTRL.ADDR as this client last set it (in half-words), for the guard of ER and WP.
  std::optional<std::uint32_t> nvm_addr_;
};

}  // namespace orvane::samba
