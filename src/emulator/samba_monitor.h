#pragma once
// The SAMD21's bootloader as a SAM-BA monitor in USB binary mode, on a model of the chip: 256 KB
// of flash whose first 8 KB hold the bootloader (a known pattern, so that any write over it
// shows), 32 KB of SRAM, the NVM controller with its page buffer and row erase, the chip id
// registers and the reset request.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::emu {

inline constexpr std::uint32_t SAMD_FLASH_SIZE = 0x40000;
inline constexpr std::uint32_t SAMD_PAGE_SIZE = 64;
inline constexpr std::uint32_t SAMD_ROW_SIZE = 256;
inline constexpr std::uint32_t SAMD_APP_BASE = 0x2000;  // below it lives the bootloader
inline constexpr std::uint32_t SAMD_SRAM_BASE = 0x20000000;
inline constexpr std::uint32_t SAMD_SRAM_SIZE = 0x8000;
inline constexpr std::uint32_t SAMD21G18A_DID = 0x10010005;

// CRC-16/XMODEM (polynomial 0x1021, initial 0), the checksum of the monitor's Z command.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data);

// The flash, its bootloader region and the NVM controller's programming rules: a row erase sets
// 256 bytes to 0xFF, programming can only clear bits.
class SamdFlash {
 public:
  SamdFlash();
  static std::uint8_t bootloader_byte(std::uint32_t addr);  // the bootloader's known content
  bool bootloader_intact() const;
  std::span<const std::uint8_t> bytes() const { return mem_; }
  void erase_row(std::uint32_t addr);  // the row that holds addr
  void program(std::uint32_t addr, std::span<const std::uint8_t> data);
  // Erases the application area and programs `image` at SAMD_APP_BASE.
  void load_application(std::span<const std::uint8_t> image);
  // The application area as stored, trailing erased bytes excluded.
  std::vector<std::uint8_t> application() const;

 private:
  std::vector<std::uint8_t> mem_;
};

class SambaMonitor {
 public:
  using Send = std::function<void(std::string_view)>;
  // `send` carries the monitor's replies to the host; `reset` is called when the host asks the
  // chip to reset (the monitor then answers nothing more). `gate` is asked before each command
  // runs; false halts the monitor (the device has dropped off the bus).
  SambaMonitor(SamdFlash& flash, Send send, std::function<void()> reset,
               std::function<bool()> gate = {});

  // Bytes from the host, in any split.
  void feed(std::string_view bytes);
  // Commands executed so far (a fault can silence the monitor after a number of them).
  int commands() const { return commands_; }
  // Where the monitor tells what it could not model (an applet it cannot tell the purpose of).
  void set_note(std::function<void(const std::string&)> note) { note_ = std::move(note); }
  void set_silent(bool silent) { silent_ = silent; }
  // Off: a plain SAM-BA monitor, whose version text offers no "[Arduino:XYZ]" extensions and
  // which ignores X, Y and Z like any unknown command.
  void set_arduino_extensions(bool on) { extensions_ = on; }

 private:
  void execute();
  std::uint32_t read(std::uint32_t addr, int width);
  void write(std::uint32_t addr, std::uint32_t value, int width);
  void reply(std::string_view bytes);
  void nvm_command(std::uint32_t ctrla);
  void write_page_buffer(std::uint32_t addr, std::uint32_t value, int width);
  void commit_page_buffer(std::uint32_t page_addr);
  void run_applet(std::uint32_t mailbox);
  std::uint8_t byte_at(std::uint32_t addr);

  SamdFlash& flash_;
  Send send_;
  std::function<void()> reset_;
  std::function<bool()> gate_;
  std::function<void(const std::string&)> note_;

  // Parser state: the command letter, the running number and the pointer before a comma.
  char cmd_ = 0;
  std::uint32_t value_ = 0;
  std::uint32_t ptr_ = 0;
  // An S command's data still to come.
  std::uint32_t s_addr_ = 0;
  std::uint32_t s_left_ = 0;

  std::vector<std::uint8_t> sram_;
  std::uint32_t y_buffer_ = 0;

  // NVM controller.
  std::uint32_t ctrlb_ = 0x82;
  std::uint32_t addr_ = 0;
  std::uint16_t status_ = 0;
  std::uint8_t intflag_ = 0x01;  // READY
  std::vector<std::uint8_t> page_buffer_;
  bool page_buffer_dirty_ = false;

  int commands_ = 0;
  bool silent_ = false;
  bool extensions_ = true;
  bool reset_requested_ = false;  // also set when the gate halts the monitor
};

}  // namespace orvane::emu
